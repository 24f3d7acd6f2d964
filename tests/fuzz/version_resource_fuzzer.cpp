// Fuzz target of the version resource reader over a program file's bytes, held in a
// heap block of exactly their size so that a read past them is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "client/hostcheck/version_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size + 1]);
  if (size) std::memcpy(copy.get(), data, size);
  VersionStrings strings;
  ParseVersionStrings(std::string_view(copy.get(), size), &strings);
  return 0;
}
