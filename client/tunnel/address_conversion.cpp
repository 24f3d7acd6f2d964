#include "client/tunnel/address_conversion.h"

#include <arpa/inet.h>

const char* AddressToText(int family, const void* address, char* out, size_t outSize) {
  return ::inet_ntop(family, address, out, static_cast<socklen_t>(outSize));
}

int TextToAddress(int family, const char* text, void* address) {
  return ::inet_pton(family, text, address);
}
