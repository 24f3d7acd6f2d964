# One static library per subsystem folder. Sources are picked up from the folder
# itself so that adding a component is adding its .h/.cpp pair.
function(corvane_module target dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
  else()
    add_library(${target} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()
