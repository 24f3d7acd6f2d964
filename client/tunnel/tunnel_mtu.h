#pragma once
// The adapter's MTU for the data tunnel that opened. Over UDP every packet travels in
// one protected datagram: with the adapter at Linux's default 1500 a full-size packet
// becomes a datagram larger than a 1500-byte path and leaves as IP fragments, which
// many networks drop. So a UDP tunnel sizes the adapter from the route to the gateway;
// TLS has no such limit, and a TCP tunnel keeps 1500.
#include <cstdint>

#include "client/tunnel/vpn_tunnel.h"

// The adapter's MTU over TCP, and the most a UDP tunnel gives it: a path with room for
// more only keeps the adapter's usual 1500.
constexpr uint32_t kTcpTunnelAdapterMtu = 1500;
// Assumed when the route to the gateway cannot be asked.
constexpr uint32_t kDefaultPathMtu = 1500;
// The least the kernel accepts for an interface that carries IPv4; one that carries
// IPv6 needs 1280, or the kernel takes IPv6 off it.
constexpr uint32_t kIpv4MinimumMtu = 68;
constexpr uint32_t kIpv6MinimumMtu = 1280;

// The largest packet whose protected datagram (outer IP header of the gateway's family,
// UDP header, the tunnel's header and IV, the CBC-padded packet with its trailer, the
// MAC) fits pathMtu; raised to the floor of what the adapter carries, at most 1500.
// gatewayFamily is AF_INET or AF_INET6.
uint32_t UdpTunnelAdapterMtu(int gatewayFamily, uint32_t pathMtu, bool carriesIpv6);

// Sets the open adapter's MTU for the kind of the tunnel that opened and logs it: from
// the route to the gateway (gatewayAddress from localAddress) for UDP, 1500 for TCP.
// 1 set, 0 not (no adapter, or the system refused it; logged).
uint32_t SetAdapterMtuForTunnel(const VpnTunnel& tunnel);
