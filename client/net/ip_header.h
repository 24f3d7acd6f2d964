#pragma once
// Fixed sizes and fields of IP headers that the packet operations read, and 16-bit
// header fields in network byte order.
#include <cstddef>
#include <cstdint>

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
// Bytes 6-7 of an IPv4 header: the fragment's offset in 8-byte units (13 bits).
constexpr uint16_t kIpv4FragmentOffsetMask = 0x1FFF;
// And its flags: don't fragment, more fragments.
constexpr uint16_t kIpv4DontFragment = 0x4000;
constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint8_t kIpv6FragmentHeader = 44;
constexpr size_t kIpv6FragmentHeaderLength = 8;
// The least MTU of an IPv6 link, so the least every IPv6 path carries; the kernel takes
// IPv6 off an interface whose MTU is set below it.
constexpr uint32_t kIpv6MinimumMtu = 1280;

inline uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
