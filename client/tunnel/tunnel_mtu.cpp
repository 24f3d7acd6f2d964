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
#include "client/net/tap_adapter.h"
#include "client/tunnel/address_conversion.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/packet_protection.h"
#include "platform/ip_helper.h"

namespace {

constexpr uint32_t kIpv4HeaderBytes = 20;
constexpr uint32_t kIpv6HeaderBytes = 40;
constexpr uint32_t kUdpHeaderBytes = 8;
// What follows the packet inside the ciphertext: the pad length and next header bytes.
constexpr uint32_t kTrailerBytes = 2;

bool IsIpv6Text(const char* text) { return GetAddressFamily(text) == kFamilyIpv6; }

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

// Whether the session puts IPv6 on the adapter: its own address, or a resource the
// adapter routes (the legacy path routes no IPv6 at all).
bool AdapterCarriesIpv6() {
  if (legacyMode) return false;
  if (IsIpv6Text(TunnelInfo.virtualIp)) return true;
  for (int32_t i = 0; TunnelInfo.resources != nullptr && i < TunnelInfo.resourceCount; ++i)
    if (IsIpv6Text(TunnelInfo.resources[i].network)) return true;
  return false;
}

// The MTU of the route the tunnel's datagrams take, or kDefaultPathMtu (logged) when
// the system cannot tell.
uint32_t PathMtuToGateway(int* family) {
  platform::SockAddrInet gateway{}, source{};
  *family = IsIpv6Text(ClientSettings.gatewayAddress) ? AF_INET6 : AF_INET;
  uint32_t mtu = 0;
  uint32_t status = platform::kIpErrorInvalidParameter;
  if (ToSocketAddress(ClientSettings.gatewayAddress, udpDataPort, &gateway)) {
    const bool withSource = localAddress[0] != '\0' && ToSocketAddress(localAddress, 0, &source) &&
                            source.si_family == gateway.si_family;
    status = platform::GetPathMtu(withSource ? &source : nullptr, &gateway, &mtu);
  }
  if (status != platform::kIpErrorSuccess) {
    LogError("Failed to get the path MTU to %s: %u", ClientSettings.gatewayAddress, status);
    return kDefaultPathMtu;
  }
  return mtu;
}

uint32_t ApplyAdapterMtu(uint32_t mtu) {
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
  return 1;
}

}  // namespace

uint32_t UdpTunnelAdapterMtu(int gatewayFamily, uint32_t pathMtu, bool carriesIpv6) {
  const uint32_t outside = (gatewayFamily == AF_INET6 ? kIpv6HeaderBytes : kIpv4HeaderBytes) +
                           kUdpHeaderBytes + kProtectedHeaderSize + kTagSize;
  const uint32_t ciphertext = pathMtu > outside ? (pathMtu - outside) / kCipherBlock * kCipherBlock : 0;
  const uint32_t packet = ciphertext > kTrailerBytes ? ciphertext - kTrailerBytes : 0;
  const uint32_t floor = carriesIpv6 ? kIpv6MinimumMtu : kIpv4MinimumMtu;
  return std::max(std::min(packet, kTcpTunnelAdapterMtu), floor);
}

uint32_t SetAdapterMtuForTunnel(const VpnTunnel& tunnel) {
  if (tunnel.ops == nullptr) return 0;
  if (tunnel.ops->type != TUNNEL_TYPE_UDP) {
    if (!ApplyAdapterMtu(kTcpTunnelAdapterMtu)) return 0;
    LogInfo("Tap device MTU is %u for %s", kTcpTunnelAdapterMtu, tunnel.ops->name);
    return 1;
  }
  int family = AF_INET;
  const uint32_t pathMtu = PathMtuToGateway(&family);
  const uint32_t mtu = UdpTunnelAdapterMtu(family, pathMtu, AdapterCarriesIpv6());
  if (!ApplyAdapterMtu(mtu)) return 0;
  LogInfo("Tap device MTU is %u for %s, path MTU to %s is %u", mtu, tunnel.ops->name,
          ClientSettings.gatewayAddress, pathMtu);
  return 1;
}
