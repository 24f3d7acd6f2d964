#pragma once
// Address texts of the route library: a text holding ':' is IPv6, any other IPv4.
#include <cstddef>
#include <span>

#include "platform/ip_helper.h"

namespace merivel {

constexpr size_t kAddressTextSize = 65;

enum PrefixTextMode { kPrefixNetwork = 0, kPrefixBroadcast = 1 };

// Parses text into a socket address of its family. IPv4 takes the classic
// dotted-decimal forms. A text that is no address gives false (never a made-up
// 255.255.255.255 or ::).
bool ParseAddressText(const char* text, platform::SockAddrInet* out);

// Writes the address as text into out (65 bytes); false when it cannot.
bool AddressToText(const platform::SockAddrInet& address, std::span<char> out);

// Writes the address with its prefix applied: mode 0 the network address, mode 1 the
// broadcast address. False (and an empty text) when the address does not parse or the
// prefix is longer than the family's address.
bool PrefixAddressToText(const char* address, unsigned prefixLength, std::span<char> out,
                         int mode);

}  // namespace merivel
