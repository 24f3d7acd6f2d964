/*
 * Each conversion calls the route library's export when its pointer is set, and the system's
 * inet_ntop or inet_pton otherwise, passing the arguments through.
 */
#include "client/tunnel/address_conversion.h"

#include <arpa/inet.h>

#include "client/net/route_library.h"

const char* AddressToText(int family, const void* address, char* out, size_t outSize) {
  if (routeLibrary.Inet_ntop != nullptr) return routeLibrary.Inet_ntop(family, address, out, outSize);
  return ::inet_ntop(family, address, out, static_cast<socklen_t>(outSize));
}

int TextToAddress(int family, const char* text, void* address) {
  if (routeLibrary.Inet_pton != nullptr) return routeLibrary.Inet_pton(family, text, address);
  return ::inet_pton(family, text, address);
}
