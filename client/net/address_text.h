#pragma once
// Address texts of the tunnel side: numeric texts of at most 64 characters in
// 65-byte buffers, IPv6 when the text holds ':'. Resource networks are matched
// against packet addresses by comparing such texts, so every helper here writes
// the one canonical form (dotted decimal, or the system's IPv6 presentation form).
#include <cstddef>
#include <cstdint>

constexpr size_t kAddressTextSize = 65;
constexpr int kFamilyIpv4 = 2;
constexpr int kFamilyIpv6 = 23;

// 23 when the text contains ':', 2 otherwise, 0 for a null text.
int GetAddressFamily(const char* text);

// Prefix length of a four-byte mask: each leading 255 adds 8, the first other
// byte adds 8 minus its trailing zero bits and ends the count.
uint8_t MaskToPrefixLength(const uint8_t mask[4]);

// Writes the network address of `address` under `prefixLength` into out (65 bytes).
// A prefix longer than the address keeps the whole address. A null address leaves
// out unchanged. Returns 1.
int GetNetworkAddress(const char* address, unsigned prefixLength, char* out);

// Raises the last of the first prefixLength/8 bytes that is not 255 by one; later
// bytes and 255 bytes are left alone. Returns 1 when the address changed, 0 when it
// could not (no whole byte within the prefix, or all of them 255; out then holds the
// address unchanged).
int IncrementAddress(const char* address, unsigned prefixLength, char* out);

// The first prefixLength/8 bytes from network, the rest from host, in host's family.
void MergeNetworkAndHost(const char* host, unsigned prefixLength, const char* network,
                         char* out);

// Binary form of an address text as the helpers above read it: IPv4 through the
// classic dotted-decimal parser (an invalid text reads as 255.255.255.255), IPv6
// through the presentation parser (an invalid text reads as all zero).
struct AddressBytes {
  uint8_t bytes[16];
  uint8_t length;  // 4 or 16
};
AddressBytes ParseAddressText(const char* text);
// Strict parse: false when the text is not a numeric address of its family.
bool ParseAddressStrict(const char* text, AddressBytes* out);
// Canonical text of 4 or 16 address bytes into out (65 bytes). No allocation.
void FormatAddressText(const uint8_t* bytes, size_t length, char* out);
// Clears every bit after the first prefixLength bits (prefix beyond the length keeps all).
void ApplyPrefix(uint8_t* bytes, size_t length, unsigned prefixLength);
// True when the two networks share an address (one contains the other). Both
// must be of one family; different families never overlap.
bool NetworksOverlap(const AddressBytes& a, unsigned aPrefix, const AddressBytes& b,
                     unsigned bPrefix);
