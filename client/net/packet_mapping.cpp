#include "client/net/packet_mapping.h"

#include <cstring>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/checksum.h"
#include "client/net/ip_header.h"
#include "client/net/resources.h"

uint32_t physicalIfIndex = 0;
uint16_t physicalPrefixLength = 0;
char physicalNetwork[kAddressTextSize] = {};
std::atomic<uint64_t> malformedPacketCount{0};

namespace {

// Where the fields of one packet lie, every offset checked against the bytes that
// arrived and against the packet's own length fields.
struct IpPacketView {
  int version = 0;
  uint8_t protocol = 0;           // what the filter judges: for IPv6 the next header
  uint8_t transportProtocol = 0;  // whose checksum covers the addresses
  size_t headerLength = 0;
  size_t datagramLength = 0;   // bytes the length field covers; never more than arrived
  size_t addressLength = 0;    // 4 or 16
  size_t sourceOffset = 0;
  size_t destinationOffset = 0;
  size_t transportOffset = 0;
  size_t transportLength = 0;  // transport bytes in this packet
  bool hasTransportHeader = false;  // an IPv4 fragment after the first has none
  bool fragmented = false;          // the transport checksum covers more than this packet
};

bool LegacyMode() { return resourceHostOps.legacyMode != nullptr && resourceHostOps.legacyMode(); }

bool ViewPacket(std::span<const uint8_t> p, IpPacketView* v) {
  if (p.empty()) return false;
  int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < kIpv4MinHeader) return false;
    size_t ihl = size_t{p[0] & 0x0Fu} * 4;
    size_t total = ReadBe16(&p[2]);
    if (ihl < kIpv4MinHeader || total < ihl || total > p.size()) return false;
    uint16_t fragment = ReadBe16(&p[6]);
    v->version = 4;
    v->protocol = p[9];
    v->transportProtocol = p[9];
    v->headerLength = ihl;
    v->datagramLength = total;
    v->addressLength = 4;
    v->sourceOffset = 12;
    v->destinationOffset = 16;
    v->transportOffset = ihl;
    v->transportLength = total - ihl;
    v->hasTransportHeader = (fragment & kIpv4FragmentOffsetMask) == 0;
    v->fragmented = (fragment & (kIpv4MoreFragments | kIpv4FragmentOffsetMask)) != 0;
    return true;
  }
  if (version == 6 && !LegacyMode()) {
    if (p.size() < kIpv6Header) return false;
    size_t payload = ReadBe16(&p[4]);
    if (kIpv6Header + payload > p.size()) return false;
    v->version = 6;
    v->protocol = p[6];
    v->transportProtocol = p[6];
    v->headerLength = kIpv6Header;
    v->datagramLength = kIpv6Header + payload;
    v->addressLength = 16;
    v->sourceOffset = 8;
    v->destinationOffset = 24;
    v->transportOffset = kIpv6Header;
    v->transportLength = payload;
    // Extension headers are not walked: the next header is the protocol, and only
    // TCP, UDP and ICMPv6 directly after the fixed header are treated as such.
    v->hasTransportHeader = true;
    v->fragmented = false;
    // The one exception is a fragment header right after the fixed header: its first
    // fragment holds a transport checksum over the addresses, which a rewrite of
    // the address must keep right. Later fragments hold none.
    if (p[6] == kIpv6FragmentHeader && payload >= kIpv6FragmentHeaderLength) {
      v->transportProtocol = p[kIpv6Header];
      v->transportOffset = kIpv6Header + kIpv6FragmentHeaderLength;
      v->transportLength = payload - kIpv6FragmentHeaderLength;
      v->hasTransportHeader = (ReadBe16(&p[kIpv6Header + 2]) >> 3) == 0;
      v->fragmented = true;
    }
    return true;
  }
  return false;
}

// Offset of the transport checksum field, or 0 when the protocol has none that
// covers the addresses (ICMP for IPv4 has no pseudo-header).
size_t ChecksumFieldOffset(const IpPacketView& v) {
  switch (v.transportProtocol) {
    case kProtocolTcp: return 16;
    case kProtocolUdp: return 6;
    case kProtocolIcmpv6: return v.version == 6 ? 2 : 0;
    default: return 0;
  }
}

// Whole-segment recompute over the pseudo-header, as the stack that sent it would.
void RecomputeTransportChecksum(uint8_t* p, const IpPacketView& v, size_t field) {
  uint8_t* segment = p + v.transportOffset;
  size_t length = v.transportLength;
  WriteBe16(segment + field, 0);
  if (v.transportProtocol == kProtocolIcmpv6) {
    WriteBe16(segment + field,
              Icmpv6Checksum(segment, length, p + v.sourceOffset, p + v.destinationOffset));
    return;
  }
  uint64_t sum = SumBigEndianWords(p + v.sourceOffset, v.addressLength, 0);
  sum = SumBigEndianWords(p + v.destinationOffset, v.addressLength, sum);
  sum += v.transportProtocol;
  sum += length & 0xFFFF;
  sum = SumBigEndianWords(segment, length, sum);
  uint16_t checksum = static_cast<uint16_t>(~FoldChecksum(sum));
  if (checksum == 0 && v.transportProtocol == kProtocolUdp) checksum = 0xFFFF;
  WriteBe16(segment + field, checksum);
}

// Whether the address at addressOffset can be rewritten with the transport checksum
// kept right: the checksum field must lie within this packet when it has one.
bool CanRewrite(const IpPacketView& v) {
  size_t field = ChecksumFieldOffset(v);
  if (field == 0 || !v.hasTransportHeader) return true;
  return v.transportLength >= field + 2;
}

// Writes newAddress at addressOffset and repairs the checksums. A whole datagram
// has its transport checksum recomputed; the first fragment of a fragmented one
// cannot be summed here (its segment goes on in later fragments), so its checksum
// is updated by the address change alone; later fragments carry no checksum.
void RewriteAddress(uint8_t* p, const IpPacketView& v, size_t addressOffset,
                    const uint8_t* newAddress) {
  size_t field = ChecksumFieldOffset(v);
  if (field != 0 && v.hasTransportHeader && v.fragmented) {
    uint8_t* f = p + v.transportOffset + field;
    uint16_t old = ReadBe16(f);
    // An IPv4 UDP checksum of 0 means none was sent; it stays absent.
    bool udp = v.transportProtocol == kProtocolUdp;
    if (!(udp && old == 0)) {
      uint16_t updated = AdjustChecksum(old, p + addressOffset, newAddress, v.addressLength);
      if (updated == 0 && udp) updated = 0xFFFF;
      WriteBe16(f, updated);
    }
  }
  std::memcpy(p + addressOffset, newAddress, v.addressLength);
  if (field != 0 && v.hasTransportHeader && !v.fragmented) RecomputeTransportChecksum(p, v, field);
  if (v.version == 4) StoreIpv4HeaderChecksum(p, v.headerLength);
}

// The network text of one address under a prefix, remembered for the last prefix:
// resources mostly share a few prefix lengths.
class NetworkTextOf {
 public:
  NetworkTextOf(const uint8_t* address, size_t length) : address_(address), length_(length) {}
  const char* Under(unsigned prefixLength) {
    if (!valid_ || prefixLength != prefix_) {
      uint8_t bytes[16];
      std::memcpy(bytes, address_, length_);
      ApplyPrefix(bytes, length_, prefixLength);
      FormatAddressText(bytes, length_, text_);
      prefix_ = prefixLength;
      valid_ = true;
    }
    return text_;
  }

 private:
  const uint8_t* address_;
  size_t length_;
  unsigned prefix_ = 0;
  bool valid_ = false;
  char text_[kAddressTextSize];
};

bool SameText(const char* field, const char* text) {
  return std::strncmp(field, text, kAddressTextSize) == 0;
}

// The first prefixLength/8 bytes of networkText over address, in address's family.
// False when the network is of another family than the packet.
bool MergeInto(const uint8_t* address, size_t length, unsigned prefixLength,
               const char* networkText, uint8_t* out) {
  AddressBytes network = ParseAddressText(networkText);
  if (network.length != length) return false;
  size_t n = prefixLength / 8;
  if (n > length) n = length;
  std::memcpy(out, network.bytes, n);
  std::memcpy(out + n, address + n, length - n);
  return true;
}

int32_t ClampCount(int32_t count, int32_t max) {
  if (count < 0) return 0;
  return count > max ? max : count;
}

bool PortInRanges(const PortRange* ranges, int32_t count, uint16_t port) {
  for (int32_t k = 0; k < count; ++k)
    if (ranges[k].min <= port && port <= ranges[k].max) return true;
  return false;
}

bool ProtocolInRanges(const ProtocolRange* ranges, int32_t count, uint8_t protocol) {
  for (int32_t k = 0; k < count; ++k)
    if (ranges[k].min <= protocol && protocol <= ranges[k].max) return true;
  return false;
}

enum class Direction { Outgoing, Incoming };

void MapPacket(std::span<uint8_t> packet, Direction direction) {
  if (TunnelInfo.overlapFound != 1) return;
  const ResourceRoute* routes = TunnelInfo.resourceRoutes;
  const ResourceEntry* entries = TunnelInfo.resources;
  if (routes == nullptr || entries == nullptr) return;
  IpPacketView v;
  if (!ViewPacket(packet, &v) || !CanRewrite(v)) {
    malformedPacketCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint8_t* p = packet.data();
  size_t offset = direction == Direction::Outgoing ? v.destinationOffset : v.sourceOffset;
  uint8_t original[16];
  std::memcpy(original, p + offset, v.addressLength);
  NetworkTextOf networkText(original, v.addressLength);
  uint8_t target[16];
  bool matched = false;
  // Every entry is judged against the address as it arrived; the last match wins.
  for (int32_t i = 0; i < TunnelInfo.resourceCount; ++i) {
    ResourceRoute& route = TunnelInfo.resourceRoutes[i];
    if (!route.overlaps || route.mappedNetwork[0] == '\0') continue;
    unsigned prefix = entries[i].prefixLength;
    std::atomic_ref<int32_t> used(route.used);
    const char* from;
    const char* to;
    if (direction == Direction::Outgoing) {
      from = route.mappedNetwork;
      to = route.network;
    } else {
      if (used.load(std::memory_order_relaxed) != 1) continue;
      from = route.network;
      to = route.mappedNetwork;
    }
    if (!SameText(from, networkText.Under(prefix))) continue;
    if (!MergeInto(original, v.addressLength, prefix, to, target)) continue;
    if (direction == Direction::Outgoing) used.store(1, std::memory_order_relaxed);
    matched = true;
  }
  if (matched) RewriteAddress(p, v, offset, target);
}

}  // namespace

int MapOutgoingPacketAddress(std::span<uint8_t> packet) {
  MapPacket(packet, Direction::Outgoing);
  return 0;
}

int UnmapIncomingPacketAddress(std::span<uint8_t> packet) {
  MapPacket(packet, Direction::Incoming);
  return 0;
}

int CheckPacketAllowed(std::span<const uint8_t> packet) {
  IpPacketView v;
  if (!ViewPacket(packet, &v)) {
    // IPv6 in legacy mode has no addresses here: dropped, but not malformed.
    if (packet.empty() || packet[0] >> 4 != 6 || !LegacyMode())
      malformedPacketCount.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  if (fullTunnel) return 0;
  const uint8_t* p = packet.data();
  bool ported = v.protocol == kProtocolTcp || v.protocol == kProtocolUdp;
  uint16_t port = 0;
  bool portKnown = false;
  if (ported && v.hasTransportHeader) {
    // A first fragment or whole datagram too short to hold the port is refused.
    if (v.transportLength < 4) {
      malformedPacketCount.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
    port = ReadBe16(p + v.transportOffset + 2);
    portKnown = true;
  }
  NetworkTextOf destination(p + v.destinationOffset, v.addressLength);
  const ResourceEntry* entries = TunnelInfo.resources;
  int32_t count = entries != nullptr ? TunnelInfo.resourceCount : 0;
  for (int32_t i = 0; i < count; ++i) {
    const ResourceEntry& e = entries[i];
    if (!SameText(e.network, destination.Under(e.prefixLength))) continue;
    if (e.accessControl == 0) return 0;
    int32_t tcpCount = ClampCount(e.tcpCount, kMaxTcpRanges);
    int32_t udpCount = ClampCount(e.udpCount, kMaxUdpRanges);
    if (v.protocol == kProtocolTcp) {
      // A later fragment has no port: it passes when TCP is granted to the
      // resource at all; its first fragment was judged by the port.
      if (portKnown ? PortInRanges(e.tcpRanges, tcpCount, port) : tcpCount > 0) return 0;
    } else if (v.protocol == kProtocolUdp) {
      if (portKnown ? PortInRanges(e.udpRanges, udpCount, port) : udpCount > 0) return 0;
    }
    if (ProtocolInRanges(e.protocolRanges, ClampCount(e.protocolCount, kMaxProtocolRanges),
                         v.protocol))
      return 0;
  }
  if (SameText(TunnelInfo.virtualIp, destination.Under(v.addressLength * 8))) return 0;
  return -1;
}

int ParseIpHeaderAddresses(std::span<const uint8_t> packet, char* sourceText,
                           char* destinationText, uint16_t* destinationPort,
                           uint8_t* protocol, uint16_t* length, uint8_t* version) {
  if (version != nullptr && !packet.empty()) *version = static_cast<uint8_t>(packet[0] >> 4);
  IpPacketView v;
  if (!ViewPacket(packet, &v)) return 0;
  const uint8_t* p = packet.data();
  if (protocol != nullptr) *protocol = v.protocol;
  if (sourceText != nullptr) FormatAddressText(p + v.sourceOffset, v.addressLength, sourceText);
  if (destinationText != nullptr)
    FormatAddressText(p + v.destinationOffset, v.addressLength, destinationText);
  if (destinationPort != nullptr) {
    // Bytes 2-3 after the header as it stands (the extension headers of IPv6 are
    // not walked here); an IPv4 fragment after the first has no port.
    size_t at = v.headerLength;
    bool present = v.version == 6 || v.hasTransportHeader;
    *destinationPort = present && v.datagramLength >= at + 4 ? ReadBe16(p + at + 2) : 0;
  }
  if (length != nullptr) *length = ReadBe16(p + (v.version == 4 ? 2 : 4));
  return 1;
}

int FixTransportChecksum(std::span<uint8_t> packet) {
  IpPacketView v;
  if (!ViewPacket(packet, &v) || v.fragmented) return 0;
  size_t field = ChecksumFieldOffset(v);
  if (field == 0 || v.transportLength < field + 2) return 0;
  RecomputeTransportChecksum(packet.data(), v, field);
  return 1;
}

int QueryPhysicalAdapter() {
  const char* local = resourceHostOps.localAddress != nullptr ? resourceHostOps.localAddress() : "";
  if (local == nullptr) local = "";
  if (!LegacyMode()) {
    uint16_t prefix = physicalPrefixLength;
    uint32_t index = physicalIfIndex;
    if (resourceHostOps.getPhysicalAdapterInfo == nullptr ||
        resourceHostOps.getPhysicalAdapterInfo(local, &prefix, &index) != 1) {
      LogError("Get_physical_adapter_info error!");
      return 0;
    }
    physicalPrefixLength = prefix;
    physicalIfIndex = index;
  } else {
    uint8_t mask[4];
    int32_t found = resourceHostOps.getIpv4AddressMask != nullptr
                        ? resourceHostOps.getIpv4AddressMask(local, mask)
                        : -1;
    if (found < 0) {
      LogError("Call to GetIpAddrTable failed.");
      return 0;
    }
    if (found == 1) physicalPrefixLength = MaskToPrefixLength(mask);
  }
  GetNetworkAddress(local, physicalPrefixLength, physicalNetwork);
  return 1;
}
