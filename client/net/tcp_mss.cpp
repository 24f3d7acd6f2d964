#include "client/net/tcp_mss.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "client/net/checksum.h"
#include "client/net/ip_header.h"
#include "client/net/packet_mapping.h"
#include "client/net/tap_adapter.h"

std::atomic<uint32_t> confirmedPacketSize{0};
std::atomic<uint32_t> confirmedBothWaysSize{0};

namespace {

constexpr uint32_t kIpv4AndTcpHeaders = 40;
constexpr uint32_t kIpv6AndTcpHeaders = 60;

// IPv6 headers walked on the way to TCP (and the fragment header); each is a multiple
// of 8 bytes long.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kExtensionUnit = 8;
// A chain longer than any a stack sends is not followed to its end.
constexpr int kMaxExtensionHeaders = 8;

constexpr size_t kTcpMinHeader = 20;
constexpr size_t kTcpDataOffset = 12;
constexpr size_t kTcpFlags = 13;
constexpr size_t kTcpChecksum = 16;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionMss = 2;
constexpr size_t kOptionMssLength = 4;

// The bytes of the TCP segment that this packet holds: from offset to the end of what
// the IP length fields give.
struct Segment {
  size_t offset = 0;
  size_t length = 0;
};

bool FindIpv4Tcp(std::span<const uint8_t> p, Segment* tcp) {
  if (p.size() < kIpv4MinHeader || p[9] != kProtocolTcp) return false;
  const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  const size_t total = ReadBe16(&p[2]);
  if (ihl < kIpv4MinHeader || total < ihl || total > p.size()) return false;
  // A later fragment holds no TCP header.
  if ((ReadBe16(&p[6]) & kIpv4FragmentOffsetMask) != 0) return false;
  *tcp = {ihl, total - ihl};
  return true;
}

bool FindIpv6Tcp(std::span<const uint8_t> p, Segment* tcp) {
  if (p.size() < kIpv6Header) return false;
  const size_t end = kIpv6Header + ReadBe16(&p[4]);
  if (end > p.size()) return false;
  uint8_t next = p[6];
  size_t at = kIpv6Header;
  for (int walked = 0; next != kProtocolTcp; ++walked) {
    if (walked == kMaxExtensionHeaders || at + kExtensionUnit > end) return false;
    size_t length = kExtensionUnit;
    switch (next) {
      case kHopByHop:
      case kRouting:
      case kDestinationOptions:
        length = (size_t{p[at + 1]} + 1) * kExtensionUnit;
        break;
      case kIpv6FragmentHeader:
        // A later fragment holds no TCP header.
        if ((ReadBe16(&p[at + 2]) >> 3) != 0) return false;
        length = kIpv6FragmentHeaderLength;
        break;
      default:
        // Authentication (changing a byte would fail it), ESP, or no TCP at all.
        return false;
    }
    next = p[at];
    at += length;
  }
  if (at > end) return false;
  *tcp = {at, end - at};
  return true;
}

// Writes the new MSS at t + at and updates the checksum. The checksum sums 16-bit
// words from the start of the segment: an option behind a single NOP has its value
// across two words, so the update covers the whole words the value touches.
void WriteMss(uint8_t* t, size_t at, uint16_t mss) {
  const size_t from = at & ~size_t{1};
  const size_t length = at == from ? 2 : 4;
  uint8_t before[4];
  std::memcpy(before, t + from, length);
  WriteBe16(t + at, mss);
  WriteBe16(t + kTcpChecksum, AdjustChecksum(ReadBe16(t + kTcpChecksum), before, t + from, length));
}

}  // namespace

uint32_t TcpMssForMtu(uint32_t mtu, bool ipv6) {
  const uint32_t headers = ipv6 ? kIpv6AndTcpHeaders : kIpv4AndTcpHeaders;
  return mtu > headers ? mtu - headers : 0;
}

namespace {

// ClampTcpMss with the MTU asked for only once the packet is known to be a SYN: the
// adapter's limits are atomics the packet path need not read for every other packet.
template <typename MtuOf>
int ClampSyn(std::span<uint8_t> packet, MtuOf mtuOf) {
  if (packet.empty()) return 0;
  const int version = packet[0] >> 4;
  Segment tcp;
  if (version == 4) {
    if (!FindIpv4Tcp(packet, &tcp)) return 0;
  } else if (version != 6 || !FindIpv6Tcp(packet, &tcp)) {
    return 0;
  }
  if (tcp.length < kTcpMinHeader) return 0;
  uint8_t* t = packet.data() + tcp.offset;
  if ((t[kTcpFlags] & kTcpSyn) == 0) return 0;
  // The whole header with its options must be here: a first fragment cut inside it, or
  // a data offset past the segment, is left alone.
  const size_t headerLength = (size_t{t[kTcpDataOffset]} >> 4) * 4;
  if (headerLength < kTcpMinHeader || headerLength > tcp.length) return 0;
  const uint32_t limit = TcpMssForMtu(mtuOf(), version == 6);
  if (limit == 0) return 0;
  for (size_t i = kTcpMinHeader; i < headerLength;) {
    const uint8_t kind = t[i];
    if (kind == kOptionEnd) return 0;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 1 >= headerLength) return 0;
    const size_t length = t[i + 1];
    if (length < 2 || i + length > headerLength) return 0;
    if (kind == kOptionMss) {
      if (length != kOptionMssLength || ReadBe16(t + i + 2) <= limit) return 0;
      WriteMss(t, i + 2, static_cast<uint16_t>(limit));
      return 1;
    }
    i += length;
  }
  return 0;
}

}  // namespace

int ClampTcpMss(std::span<uint8_t> packet, uint32_t mtu) {
  return ClampSyn(packet, [mtu] { return mtu; });
}

int ClampTcpMssToAdapter(std::span<uint8_t> packet, SynWay way) {
  return ClampSyn(packet, [way] {
    const uint32_t mtu =
        std::min(tapdevMtu.load(std::memory_order_relaxed), tunnelPacketLimit.load(std::memory_order_relaxed));
    const std::atomic<uint32_t>& shown = way == SynWay::kUp ? confirmedPacketSize : confirmedBothWaysSize;
    const uint32_t confirmed = shown.load(std::memory_order_relaxed);
    return confirmed != 0 ? std::min(mtu, confirmed) : mtu;
  });
}
