# `cmake --install`: the programs go where the client and the updater look for them,
# under the Program Files folder's default (platform/paths.h): the client with its route
# library, the driver's save dialog (run as the desktop user) and adapter tool in
# "Veyrolink/SSLVPN Client/", the updater in
# "Veyrolink/Update/". A polkit action lets pkexec start the installed client, and only
# that program, with the desktop's display (the autostart entry runs it so).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt CACHE PATH "The Program Files folder the programs are installed under" FORCE)
endif()
set(CORVANE_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions CACHE PATH "Where polkit reads its actions")

set(CORVANE_CLIENT_FOLDER "Veyrolink/SSLVPN Client")
set(CORVANE_UPDATER_FOLDER "Veyrolink/Update")
set(_program_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET corvane)
  install(TARGETS corvane corvane-chooser RUNTIME DESTINATION ${CORVANE_CLIENT_FOLDER})
  install(TARGETS merivel LIBRARY DESTINATION ${CORVANE_CLIENT_FOLDER})
  install(TARGETS tapinstall RUNTIME DESTINATION ${CORVANE_CLIENT_FOLDER}/driver)
  install(FILES ${CMAKE_SOURCE_DIR}/driver/OemWin2k.inf DESTINATION ${CORVANE_CLIENT_FOLDER}/driver)
  # The action names the client by its installed path, known only when installing
  # (`cmake --install --prefix` may move it).
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/resources/polkit/corvane.policy.in\" _policy)
    set(_client \"\${CMAKE_INSTALL_PREFIX}/${CORVANE_CLIENT_FOLDER}/corvane\")
    string(REPLACE \"&\" \"&amp;\" _client \"\${_client}\")
    string(REPLACE \"<\" \"&lt;\" _client \"\${_client}\")
    string(REPLACE \"@CLIENT_PATH@\" \"\${_client}\" _policy \"\${_policy}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/org.corvane.client.policy\" \"\${_policy}\")
  ")
  install(FILES ${CMAKE_BINARY_DIR}/org.corvane.client.policy DESTINATION ${CORVANE_POLKIT_ACTIONS_DIR})
endif()
if(TARGET Update)
  install(TARGETS Update RUNTIME DESTINATION ${CORVANE_UPDATER_FOLDER} PERMISSIONS ${_program_permissions})
endif()
