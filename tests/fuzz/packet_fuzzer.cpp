// Fuzz target of the packet path (filter, mapping, checksum fix) over arbitrary
// bytes. Built with libFuzzer under clang, or with the standalone driver beside it.
#include <cstddef>
#include <cstdint>

#include "client/net/packet_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return packet_fuzz::RunOne(data, size);
}
