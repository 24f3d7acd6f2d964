#pragma once
// One run of the packet path over arbitrary bytes: the filter, the header parser,
// both mappings, the checksum fix, the MSS clamp and what becomes of a packet larger
// than the tunnel carries (the reply, the fragments), against a fixed set of granted
// resources. The first byte of the input chooses the session's flags and the adapter's
// MTU; the rest is the packet, held in a heap block of exactly its size so that any
// read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/core/tunnel_info.h"
#include "client/net/ipv4_too_big.h"
#include "client/net/packet_mapping.h"
#include "client/net/resources.h"
#include "client/net/tcp_mss.h"

namespace packet_fuzz {

inline int32_t LegacyOn() { return 1; }
inline int32_t LegacyOff() { return 0; }

inline void GrantResources() {
  struct Grant {
    const char* network;
    uint16_t prefix;
    const char* mapped;
    int32_t access;
  };
  static const Grant grants[] = {
      {"192.168.1.0", 24, "192.168.2.0", 0}, {"10.0.0.0", 8, nullptr, 1},
      {"172.16.0.0", 12, "172.32.0.0", 1},   {"2001:db8:1::", 48, "2001:db8:2::", 0},
      {"fd00:1::", 64, nullptr, 1},          {"0.0.0.0", 0, nullptr, 0},
      {"10.0.0.5", 8, nullptr, 0},
  };
  constexpr int32_t n = sizeof grants / sizeof grants[0];
  AllocateResourceTables(n);
  for (int32_t i = 0; i < n; ++i) {
    ResourceEntry& e = TunnelInfo.resources[i];
    ResourceRoute& r = TunnelInfo.resourceRoutes[i];
    std::strcpy(e.network, grants[i].network);
    e.prefixLength = grants[i].prefix;
    e.accessControl = grants[i].access;
    e.tcpCount = 2;
    e.tcpRanges[0] = {80, 80};
    e.tcpRanges[1] = {1000, 2000};
    e.udpCount = 1;
    e.udpRanges[0] = {53, 53};
    e.protocolCount = 1;
    e.protocolRanges[0] = {1, 1};
    std::strcpy(r.network, grants[i].network);
    r.prefixLength = grants[i].prefix;
    std::strcpy(r.mappedNetwork, grants[i].mapped ? grants[i].mapped : grants[i].network);
    r.overlaps = grants[i].mapped != nullptr;
  }
  TunnelInfo.resourceCount = n;
  std::strcpy(TunnelInfo.virtualIp, "10.8.0.2");
}

inline int RunOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (TunnelInfo.resources == nullptr) GrantResources();
  uint8_t flags = data[0];
  int32_t (*savedLegacyMode)() = resourceHostOps.legacyMode;
  TunnelInfo.overlapFound = (flags & 1) ? 0 : 1;
  fullTunnel = (flags & 2) ? 1 : 0;
  resourceHostOps.legacyMode = (flags & 4) ? LegacyOn : LegacyOff;
  for (int32_t i = 0; i < TunnelInfo.resourceCount; ++i)
    TunnelInfo.resourceRoutes[i].used = (flags & 8) ? 1 : 0;

  size_t length = size - 1;
  std::unique_ptr<uint8_t[]> packet(new uint8_t[length ? length : 1]);
  std::memcpy(packet.get(), data + 1, length);
  std::span<uint8_t> bytes(packet.get(), length);

  CheckPacketAllowed(bytes);
  char source[kAddressTextSize], destination[kAddressTextSize];
  uint16_t port = 0, lengthField = 0;
  uint8_t protocol = 0, version = 0;
  int parsed = ParseIpHeaderAddresses(bytes, source, destination, &port, &protocol,
                                      &lengthField, &version);
  MapOutgoingPacketAddress(bytes);
  // A packet whose addresses cannot be read is never rewritten.
  if (!parsed && std::memcmp(packet.get(), data + 1, length) != 0) std::abort();
  CheckPacketAllowed(bytes);
  UnmapIncomingPacketAddress(bytes);
  FixTransportChecksum(bytes);
  if (!parsed && std::memcmp(packet.get(), data + 1, length) != 0) std::abort();

  // The clamp changes the packet only when it says so, then only the option's two
  // bytes and the checksum's two, and leaves nothing for a second clamp to the same
  // MTU to do.
  const uint32_t mtu = (flags & 16) ? 1280 : 1400;
  std::unique_ptr<uint8_t[]> before(new uint8_t[length ? length : 1]);
  std::memcpy(before.get(), packet.get(), length);
  const int clamped = ClampTcpMss(bytes, mtu);
  size_t changed = 0;
  for (size_t i = 0; i < length; ++i) changed += packet[i] != before[i];
  if (clamped == 0 ? changed != 0 : changed > 4) std::abort();
  if (ClampTcpMss(bytes, mtu) != 0) std::abort();

  // A packet larger than the tunnel carries: the reply and each fragment stay within
  // buffers of exactly their room, and no fragment is larger than the limit. The first
  // fragment is made last, over the packet.
  const uint32_t limit = (flags & 32) ? 68 : 576;
  std::unique_ptr<uint8_t[]> reply(new uint8_t[kFragmentationNeededMaxBytes]);
  BuildFragmentationNeeded(bytes, 926, std::span<uint8_t>(reply.get(), kFragmentationNeededMaxBytes));
  const Ipv4FragmentPlan plan = PlanIpv4Fragments(bytes, limit);
  for (uint32_t k = plan.count; k-- > 0;) {
    std::unique_ptr<uint8_t[]> fragment(new uint8_t[limit]);
    const uint32_t made =
        WriteIpv4Fragment(bytes, plan, k, k == 0 ? bytes : std::span<uint8_t>(fragment.get(), limit));
    if (made == 0 || made > limit) std::abort();
  }
  resourceHostOps.legacyMode = savedLegacyMode;
  return 0;
}

}  // namespace packet_fuzz
