#pragma once
// Address text conversions of the tunnel code. The route library exports the same two
// conversions and hands its arguments to the system's unchanged, so until the session
// binds that library these call the system's directly; callers go through here so the
// bound exports can be put in one place.
#include <cstddef>

// Binary address of `family` (AF_INET or AF_INET6) to text; out on success, null when
// the address does not fit or the family is unknown.
const char* AddressToText(int family, const void* address, char* out, size_t outSize);
// Text to binary address of `family`: 1 done, 0 not an address, -1 unknown family.
int TextToAddress(int family, const char* text, void* address);
