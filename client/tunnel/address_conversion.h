#pragma once
// Address text conversions of the tunnel code: through the route library's exports
// while it is bound, and the system's own conversions otherwise (legacy mode, or
// before start-up bound it). The exports hand their arguments to the system's
// conversions unchanged, so both give the same texts.
#include <cstddef>

// Binary address of `family` (AF_INET or AF_INET6) to text; out on success, null when
// the address does not fit or the family is unknown.
const char* AddressToText(int family, const void* address, char* out, size_t outSize);
// Text to binary address of `family`: 1 done, 0 not an address, -1 unknown family.
int TextToAddress(int family, const char* text, void* address);
