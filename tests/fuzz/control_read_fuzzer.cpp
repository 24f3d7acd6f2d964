// Fuzz target of the control channel (control read): built with libFuzzer under clang, or
// with the standalone driver beside it.
#include <cstddef>
#include <cstdint>

#include "client/tunnel/control_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (control_fuzz::RunReadPacket(data, size) != 0) __builtin_trap();
  return 0;
}
