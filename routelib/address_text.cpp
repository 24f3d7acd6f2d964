/*
 * Converts between address texts and socket addresses. The family is chosen by whether the text
 * contains ':'. IPv6 text is parsed with inet_pton and IPv4 with inet_aton, and addresses are
 * formatted with inet_ntop. PrefixAddressToText parses the text, masks the address word by word in
 * network byte order, and formats the result back through AddressToText.
 */
#include "routelib/address_text.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/text.h"

namespace merivel {

bool ParseAddressText(const char* text, platform::SockAddrInet* out) {
  if (!text || !out) return false;
  // Zeroing out first means a failed parse leaves no stale family or address behind.
  std::memset(out, 0, sizeof(*out));
  if (std::strchr(text, ':')) {
    out->Ipv6.sin6_family = AF_INET6;
    return inet_pton(AF_INET6, text, &out->Ipv6.sin6_addr) == 1;
  }
  out->Ipv4.sin_family = AF_INET;
  // inet_aton also takes short forms, so "10.1" reads as 10.0.0.1.
  return inet_aton(text, &out->Ipv4.sin_addr) != 0;
}

bool AddressToText(const platform::SockAddrInet& address, std::span<char> out) {
  if (out.empty()) return false;
  // Clearing out first leaves an empty text on every failure path below.
  out[0] = '\0';
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = address.si_family == AF_INET6
                          ? static_cast<const void*>(&address.Ipv6.sin6_addr)
                          : static_cast<const void*>(&address.Ipv4.sin_addr);
  // Only AF_INET and AF_INET6 reach inet_ntop; any other family gives false.
  if (address.si_family != AF_INET && address.si_family != AF_INET6) return false;
  if (!inet_ntop(address.si_family, bytes, text, sizeof(text))) return false;
  platform::CopyText(out, text);
  return true;
}

bool PrefixAddressToText(const char* address, unsigned prefixLength, std::span<char> out,
                         int mode) {
  if (!out.empty()) out[0] = '\0';
  platform::SockAddrInet parsed;
  if (!ParseAddressText(address, &parsed)) return false;
  const bool v6 = parsed.si_family == AF_INET6;
  const unsigned words = v6 ? 4 : 1;
  if (prefixLength > words * 32) return false;

  uint32_t in[4] = {}, result[4] = {};
  std::memcpy(in, v6 ? static_cast<const void*>(&parsed.Ipv6.sin6_addr)
                     : static_cast<const void*>(&parsed.Ipv4.sin_addr),
              words * 4);
  const unsigned w = prefixLength / 32;
  const unsigned r = prefixLength % 32;
  // Whole 32-bit words inside the prefix are copied unchanged. With prefix 32 on IPv4, w is 1 and
  // r is 0, so the address comes back as it is.
  for (unsigned i = 0; i < w; ++i) result[i] = in[i];
  if (r != 0) {
    // htonl puts the mask in the same byte order as the stored address words.
    const uint32_t mask = htonl(~((1u << (32 - r)) - 1));
    result[w] = mode == kPrefixBroadcast ? (in[w] | ~mask) : (in[w] & mask);
  }

  platform::SockAddrInet value{};
  value.si_family = parsed.si_family;
  std::memcpy(v6 ? static_cast<void*>(&value.Ipv6.sin6_addr) : static_cast<void*>(&value.Ipv4.sin_addr),
              result, words * 4);
  return AddressToText(value, out);
}

}  // namespace merivel
