#include "client/tunnel/tunnel_mtu.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "client/core/local_address.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/address_text.h"
#include "client/net/resources.h"
#include "client/net/route_library.h"
#include "client/net/routes.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/address_conversion.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/mtu_search.h"
#include "client/tunnel/packet_protection.h"
#include "platform/ip_helper.h"

namespace {

constexpr uint32_t kIpv4HeaderBytes = 20;
constexpr uint32_t kIpv6HeaderBytes = 40;
constexpr uint32_t kUdpHeaderBytes = 8;
// What follows the packet inside the ciphertext: the pad length and next header bytes.
constexpr uint32_t kTrailerBytes = 2;

const char* const kCauseNames[] = {"open", "ICMP", "probe", "raise"};

bool IsIpv6Text(const char* text) { return GetAddressFamily(text) == kFamilyIpv6; }

// The bytes around a packet in its datagram on the path.
uint32_t OutsideBytes(int gatewayFamily) {
  return (gatewayFamily == AF_INET6 ? kIpv6HeaderBytes : kIpv4HeaderBytes) + kUdpHeaderBytes +
         kProtectedHeaderSize + kTagSize;
}

// The socket address of an address text (the family by its ':'), port in host order.
bool ToSocketAddress(const char* text, uint16_t port, platform::SockAddrInet* out) {
  *out = {};
  if (IsIpv6Text(text)) {
    out->Ipv6.sin6_family = AF_INET6;
    out->Ipv6.sin6_port = htons(port);
    return TextToAddress(AF_INET6, text, &out->Ipv6.sin6_addr) == 1;
  }
  out->Ipv4.sin_family = AF_INET;
  out->Ipv4.sin_port = htons(port);
  return TextToAddress(AF_INET, text, &out->Ipv4.sin_addr) == 1;
}

// Gives the adapter mtu; the tunnel carries packets of up to `carried` bytes whole.
uint32_t ApplyAdapterMtu(uint32_t mtu, uint32_t carried) {
  if (tapDevice == nullptr || tapDevice->interfaceIndex == kUnknownInterfaceIndex) {
    LogError("Failed to set tap device MTU %u: no adapter", mtu);
    return 0;
  }
  const uint32_t status = platform::SetInterfaceMtu(tapDevice->interfaceIndex, mtu);
  if (status != platform::kIpErrorSuccess) {
    LogError("Failed to set tap device MTU %u: %u", mtu, status);
    return 0;
  }
  tapdevMtu.store(mtu, std::memory_order_relaxed);
  tunnelPacketLimit.store(std::min(mtu, carried), std::memory_order_relaxed);
  return 1;
}

}  // namespace

uint32_t UdpTunnelAdapterMtu(int gatewayFamily, uint32_t pathMtu, bool carriesIpv6) {
  const uint32_t outside = OutsideBytes(gatewayFamily);
  const uint32_t ciphertext = pathMtu > outside ? (pathMtu - outside) / kCipherBlock * kCipherBlock : 0;
  const uint32_t packet = ciphertext > kTrailerBytes ? ciphertext - kTrailerBytes : 0;
  const uint32_t floor = carriesIpv6 ? kIpv6MinimumMtu : kIpv4MinimumMtu;
  return std::max(std::min(packet, kTcpTunnelAdapterMtu), floor);
}

uint32_t UdpTunnelPathMtu(int gatewayFamily, uint32_t packetSize) {
  const uint32_t ciphertext = (packetSize + kTrailerBytes + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
  return ciphertext + OutsideBytes(gatewayFamily);
}

Ipv6Use SessionIpv6Use() {
  if (legacyMode) return Ipv6Use::kNone;
  if (IsIpv6Text(TunnelInfo.virtualIp)) return Ipv6Use::kRequired;
  // The set-up pins ::/0 to the adapter under this very condition.
  if (OnlyVPN != 0) return Ipv6Use::kPinned;
  for (int32_t i = 0; TunnelInfo.resources != nullptr && i < TunnelInfo.resourceCount; ++i)
    if (IsIpv6Text(TunnelInfo.resources[i].network)) return Ipv6Use::kRequired;
  return Ipv6Use::kNone;
}

AdapterMtuPlan PlanAdapterMtu(uint32_t packetSize, Ipv6Use use) {
  const uint32_t size = std::min(packetSize, kTcpTunnelAdapterMtu);
  switch (use) {
    case Ipv6Use::kRequired:
      return {std::max(size, kIpv6MinimumMtu), false};
    case Ipv6Use::kPinned:
      return {std::max(size, kIpv4MinimumMtu), size < kIpv6MinimumMtu};
    case Ipv6Use::kNone:
    default:
      return {std::max(size, kIpv4MinimumMtu), false};
  }
}

GatewayPath ReadGatewayPath() {
  GatewayPath path{IsIpv6Text(ClientSettings.gatewayAddress) ? AF_INET6 : AF_INET, 0};
  platform::SockAddrInet gateway{}, source{};
  uint32_t status = platform::kIpErrorInvalidParameter;
  if (ToSocketAddress(ClientSettings.gatewayAddress, udpDataPort, &gateway)) {
    const bool withSource = localAddress[0] != '\0' && ToSocketAddress(localAddress, 0, &source) &&
                            source.si_family == gateway.si_family;
    status = platform::GetPathMtu(withSource ? &source : nullptr, &gateway, &path.mtu);
    platform::MibIpForwardRow2 route;
    platform::SockAddrInet chosen{};
    platform::MibIfRow link;
    if (platform::GetBestRoute2(0, withSource ? &source : nullptr, &gateway, &route, &chosen) ==
            platform::kIpErrorSuccess &&
        (link.dwIndex = route.InterfaceIndex) != 0 && platform::GetIfEntry(&link) == platform::kIpErrorSuccess)
      path.linkMtu = link.dwMtu;
  }
  if (status != platform::kIpErrorSuccess) {
    LogError("Failed to get the path MTU to %s: %u", ClientSettings.gatewayAddress, status);
    path.mtu = kDefaultPathMtu;
  }
  return path;
}

GatewayPath ReadPathAndRouteGateway() {
  // A refusal of IPv6 that a client which ended without its teardown left goes first.
  DeleteIpv6Refusal();
  const GatewayPath path = ReadGatewayPath();
  SetVpnServerRoute(1);
  return path;
}

uint32_t ResetAdapterMtuAtOpen() {
  if (tapDevice == nullptr || tapDevice->interfaceIndex == kUnknownInterfaceIndex) return 0;
  platform::MibIfRow row;
  row.dwIndex = tapDevice->interfaceIndex;
  if (platform::GetIfEntry(&row) == platform::kIpErrorSuccess && row.dwMtu == kTcpTunnelAdapterMtu) {
    tapdevMtu.store(row.dwMtu, std::memory_order_relaxed);
    tunnelPacketLimit.store(row.dwMtu, std::memory_order_relaxed);
    return 1;
  }
  if (!ApplyAdapterMtu(kTcpTunnelAdapterMtu, kTcpTunnelAdapterMtu)) return 0;
  LogInfo("Tap device MTU set back to %u at its open (it was %u)", kTcpTunnelAdapterMtu, row.dwMtu);
  return 1;
}

uint32_t SessionAdapterMtu::Open(const VpnTunnel& tunnel, const GatewayPath& path) {
  if (tunnel.ops == nullptr) return 0;
  tunnelName_ = tunnel.ops->name;
  family_ = path.family;
  if (tunnel.ops->type != TUNNEL_TYPE_UDP) {
    if (!ApplyAdapterMtu(kTcpTunnelAdapterMtu, kTcpTunnelAdapterMtu)) return 0;
    size_ = kTcpTunnelAdapterMtu;
    LogInfo("Tap device MTU is %u for %s", kTcpTunnelAdapterMtu, tunnel.ops->name);
    return 1;
  }
  ipv6_ = SessionIpv6Use();
  // The kernel takes a path MTU from any ICMP that names the socket: a forged one must
  // not shrink the session below the path every network is meant to carry.
  const uint32_t linkMtu = path.linkMtu != 0 ? path.linkMtu : path.mtu;
  const uint32_t pathMtu = std::max(path.mtu, std::min(kBasePathMtu, linkMtu));
  return Change(SizeForPath(pathMtu), pathMtu, MtuCause::kOpen) ? 1 : 0;
}

uint32_t SessionAdapterMtu::SizeForPath(uint32_t pathMtu) const { return UdpTunnelAdapterMtu(family_, pathMtu, false); }

bool SessionAdapterMtu::LowerToPath(uint32_t pathMtu) {
  const uint32_t size = SizeForPath(pathMtu);
  if (size_ == 0 || size >= size_) return false;
  return Change(size, pathMtu, MtuCause::kIcmp);
}

bool SessionAdapterMtu::SetSize(uint32_t packetSize, MtuCause cause) {
  if (size_ == 0 || packetSize == size_) return false;
  return Change(packetSize, UdpTunnelPathMtu(family_, packetSize), cause);
}

bool SessionAdapterMtu::Change(uint32_t packetSize, uint32_t pathMtu, MtuCause cause) {
  AdapterMtuPlan plan = PlanAdapterMtu(packetSize, ipv6_);
  // IPv6 is refused before the adapter drops it, so that not one packet leaves outside;
  // where it cannot be refused, the adapter keeps carrying it.
  if (plan.refuseIpv6 && !ipv6Refused_) {
    ipv6Refused_ = AddIpv6Refusal() == 1;
    if (ipv6Refused_)
      LogInfo("IPv6 refused: a tap device MTU of %u cannot carry it", plan.mtu);
    else
      plan.mtu = std::max(plan.mtu, kIpv6MinimumMtu);
  }
  // Held at IPv6's floor, the adapter takes packets the path cannot carry: TCP through
  // it is sized for what the path carries.
  if (!ApplyAdapterMtu(plan.mtu, packetSize)) return false;
  size_ = packetSize;
  const char* gateway = ClientSettings.gatewayAddress;
  if (cause == MtuCause::kOpen)
    LogInfo("Tap device MTU is %u for %s, path MTU to %s is %u", plan.mtu, tunnelName_, gateway, pathMtu);
  else
    LogInfo("Tap device MTU changed to %u for %s, path MTU to %s is %u (%s)", plan.mtu, tunnelName_, gateway,
            pathMtu, kCauseNames[static_cast<int>(cause)]);
  // The kernel gave the adapter IPv6 back with the size, without the route VPN-only put
  // there: the route comes back before the refusal goes.
  if (ipv6Refused_ && plan.mtu >= kIpv6MinimumMtu && routeLibrary.Set_tapdev_route && tapDevice &&
      routeLibrary.Set_tapdev_route(tapDevice->interfaceIndex, "::", 0, 1)) {
    DeleteIpv6Refusal();
    ipv6Refused_ = false;
    LogInfo("IPv6 goes to the tap device again");
  }
  return true;
}

void SessionAdapterMtu::Close() {
  if (ipv6Refused_) DeleteIpv6Refusal();
  ipv6Refused_ = false;
  size_ = 0;
}
