/*
 * Converts tunnel address texts to bytes and back, and does prefix arithmetic on them. Texts are
 * parsed into AddressBytes, 4 or 16 bytes depending on whether they contain ':'. The bytes are
 * changed by masking or by raising a byte, then written back through FormatAddressText. Every
 * output therefore comes out in one textual form.
 */
#include "client/net/address_text.h"

#include <arpa/inet.h>

#include <cstring>

int GetAddressFamily(const char* text) {
  if (text == nullptr) return 0;
  // No validation is done: any text with a colon counts as IPv6.
  return std::strchr(text, ':') != nullptr ? kFamilyIpv6 : kFamilyIpv4;
}

uint8_t MaskToPrefixLength(const uint8_t mask[4]) {
  uint8_t length = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = mask[i];
    if (b == 255) {
      length += 8;
      continue;
    }
    if (b != 0) {
      int trailingZeros = 0;
      while ((b & 1u) == 0) {
        b >>= 1;
        ++trailingZeros;
      }
      length += static_cast<uint8_t>(8 - trailingZeros);
    }
    break;
  }
  return length;
}

AddressBytes ParseAddressText(const char* text) {
  AddressBytes a{};
  if (GetAddressFamily(text) == kFamilyIpv6) {
    a.length = 16;
    if (inet_pton(AF_INET6, text, a.bytes) != 1) std::memset(a.bytes, 0, sizeof a.bytes);
  } else {
    a.length = 4;
    // inet_addr yields INADDR_NONE for an invalid text, and a null text is given the same value.
    in_addr_t v = text != nullptr ? inet_addr(text) : INADDR_NONE;
    std::memcpy(a.bytes, &v, 4);
  }
  return a;
}

bool ParseAddressStrict(const char* text, AddressBytes* out) {
  if (text == nullptr) return false;
  AddressBytes a{};
  bool ok;
  if (GetAddressFamily(text) == kFamilyIpv6) {
    a.length = 16;
    ok = inet_pton(AF_INET6, text, a.bytes) == 1;
  } else {
    a.length = 4;
    // inet_pton accepts only full dotted quads, so short forms that inet_addr takes are rejected
    // here.
    ok = inet_pton(AF_INET, text, a.bytes) == 1;
  }
  // On failure out is left untouched.
  if (ok) *out = a;
  return ok;
}

// Dotted decimal without printf: this runs for every packet and resource.
static char* AppendDecimalByte(char* p, uint8_t v) {
  // Leading zeros are dropped: 7 gives "7", 42 gives "42" and 200 gives "200".
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + (v / 10) % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

void FormatAddressText(const uint8_t* bytes, size_t length, char* out) {
  if (length == 4) {
    char* p = out;
    for (int i = 0; i < 4; ++i) {
      if (i) *p++ = '.';
      p = AppendDecimalByte(p, bytes[i]);
    }
    *p = '\0';
    return;
  }
  // inet_ntop is given 65 bytes of room, which the caller's buffer must have.
  if (inet_ntop(AF_INET6, bytes, out, kAddressTextSize) == nullptr) out[0] = '\0';
}

void ApplyPrefix(uint8_t* bytes, size_t length, unsigned prefixLength) {
  if (prefixLength >= length * 8) return;
  size_t whole = prefixLength / 8;
  unsigned rest = prefixLength % 8;
  if (rest != 0) {
    // For /20 on four bytes, whole is 2 and rest is 4. Byte 2 is ANDed with 0xF0 and byte 3 is
    // zeroed below.
    bytes[whole] &= static_cast<uint8_t>(0xFFu << (8 - rest));
    ++whole;
  }
  std::memset(bytes + whole, 0, length - whole);
}

bool NetworksOverlap(const AddressBytes& a, unsigned aPrefix, const AddressBytes& b,
                     unsigned bPrefix) {
  if (a.length != b.length) return false;
  // Both networks are masked to the shorter prefix. Equality then means the wider network contains
  // the narrower one.
  unsigned p = aPrefix < bPrefix ? aPrefix : bPrefix;
  uint8_t x[16], y[16];
  std::memcpy(x, a.bytes, a.length);
  std::memcpy(y, b.bytes, b.length);
  ApplyPrefix(x, a.length, p);
  ApplyPrefix(y, b.length, p);
  return std::memcmp(x, y, a.length) == 0;
}

int GetNetworkAddress(const char* address, unsigned prefixLength, char* out) {
  if (address == nullptr) return 1;
  AddressBytes a = ParseAddressText(address);
  ApplyPrefix(a.bytes, a.length, prefixLength);
  FormatAddressText(a.bytes, a.length, out);
  return 1;
}

int IncrementAddress(const char* address, unsigned prefixLength, char* out) {
  AddressBytes a = ParseAddressText(address);
  size_t n = prefixLength / 8;
  if (n > a.length) n = a.length;
  int changed = 0;
  for (size_t i = n; i-- > 0;) {
    if (a.bytes[i] == 255) continue;
    ++a.bytes[i];
    changed = 1;
    break;
  }
  FormatAddressText(a.bytes, a.length, out);
  return changed;
}

void MergeNetworkAndHost(const char* host, unsigned prefixLength, const char* network,
                         char* out) {
  AddressBytes h = ParseAddressText(host);
  AddressBytes net = ParseAddressText(network);
  // n is also bounded by both lengths, so mixed families copy at most the shorter address.
  size_t n = prefixLength / 8;
  if (n > h.length) n = h.length;
  if (n > net.length) n = net.length;
  std::memcpy(h.bytes, net.bytes, n);
  FormatAddressText(h.bytes, h.length, out);
}
