#pragma once
// The adapter's MTU for the data tunnel that opened. Over UDP every packet travels in
// one protected datagram that carries DF: with the adapter at Linux's default 1500 a
// full-size packet becomes a datagram larger than a 1500-byte path, which the path
// refuses. So a UDP tunnel sizes the adapter from the path to the gateway, at the open
// and again whenever the path turns out narrower (the kernel's reports, the probes);
// TLS has no such limit, and a TCP tunnel keeps 1500.
#include <cstdint>

#include "client/net/ip_header.h"

#include "client/tunnel/vpn_tunnel.h"

// The adapter's MTU over TCP, and the most a UDP tunnel gives it: a path with room for
// more only keeps the adapter's usual 1500. Every adapter starts a session with it.
constexpr uint32_t kTcpTunnelAdapterMtu = 1500;
// Assumed when the route to the gateway cannot be asked.
constexpr uint32_t kDefaultPathMtu = 1500;
// The least the kernel accepts for an interface that carries IPv4; one that carries
// IPv6 needs kIpv6MinimumMtu, or the kernel takes IPv6 off it.
constexpr uint32_t kIpv4MinimumMtu = 68;

// The largest packet whose protected datagram (outer IP header of the gateway's family,
// UDP header, the tunnel's header and IV, the CBC-padded packet with its trailer, the
// MAC) fits pathMtu; raised to the floor of what the adapter carries, at most 1500.
// gatewayFamily is AF_INET or AF_INET6.
uint32_t UdpTunnelAdapterMtu(int gatewayFamily, uint32_t pathMtu, bool carriesIpv6);
// The other way round: the path MTU the datagram of a packet of this size needs.
uint32_t UdpTunnelPathMtu(int gatewayFamily, uint32_t packetSize);

// How the session's IPv6 goes to the adapter.
enum class Ipv6Use {
  kNone,      // not at all
  kPinned,    // VPN-only pins ::/0 of an IPv4 session to it: IPv6 may be refused instead
  kRequired,  // the session's own address or a resource: the adapter must carry IPv6
};
// What the set-up gave the adapter: from the session's address, VPN-only and the
// resources (the legacy path routes no IPv6 at all).
Ipv6Use SessionIpv6Use();

// The adapter's MTU for packets of up to packetSize bytes, and whether IPv6 is refused
// for it: while IPv6 goes to the adapter its MTU is at least 1280; where VPN-only pinned
// IPv6 there and the path cannot carry that, IPv6 is refused and the adapter takes the
// smaller size.
struct AdapterMtuPlan {
  uint32_t mtu;
  bool refuseIpv6;
};
AdapterMtuPlan PlanAdapterMtu(uint32_t packetSize, Ipv6Use use);

// What the session read of the path to the gateway.
struct GatewayPath {
  int family;    // AF_INET or AF_INET6
  uint32_t mtu;  // kDefaultPathMtu when the system could not tell (logged)
  // The MTU of the first link toward it, the most any datagram leaves with; 0 when the
  // system could not tell.
  uint32_t linkMtu = 0;
};
GatewayPath ReadGatewayPath();
// The session's routes outside the adapter: reads the path to the gateway, then adds
// the session's host route to the gateway (SetVpnServerRoute). What the kernel has
// learnt of the path belongs to the route that the host route takes over from, and goes
// with it: it is read first and carried into the session. A refusal of IPv6 left by a
// client that ended without its teardown goes before.
GatewayPath ReadPathAndRouteGateway();

// Gives a freshly opened adapter the MTU every session starts with, whatever an earlier
// session (or run) left on it, before routes are added to it: 1 set or already so, 0
// not (logged).
uint32_t ResetAdapterMtuAtOpen();

// Why the adapter's MTU changed.
enum class MtuCause { kOpen, kIcmp, kProbe, kRaise };

// The adapter's MTU through one session, from the tunnel's open to the teardown. Every
// change goes through one place, which sets the adapter, refuses IPv6 where the size
// calls for it (and gives it back) and logs the change with its cause.
class SessionAdapterMtu {
 public:
  // Sets the MTU for the kind of the tunnel that opened and logs it: from the path read
  // before the session's routes for UDP (what the kernel learnt of the path is a hint:
  // taken down to a 1280-byte path, further only where the first link is narrower), 1500
  // for TCP. 1 set, 0 not (no adapter, or the
  // system refused it; logged).
  uint32_t Open(const VpnTunnel& tunnel, const GatewayPath& path);
  // The kernel reports a path of pathMtu: the adapter comes down to what fits it. True
  // when it changed.
  bool LowerToPath(uint32_t pathMtu);
  // A probe showed packets of packetSize crossing the path (kProbe), or the kernel's
  // path MTU rose to carry them (kRaise): the adapter takes that size, up or down. True
  // when it changed.
  bool SetSize(uint32_t packetSize, MtuCause cause);
  // The packet size the adapter is set for now (before the floor), 0 before Open.
  uint32_t size() const { return size_; }
  int family() const { return family_; }
  // The packet size a path of pathMtu carries (the gateway's family).
  uint32_t SizeForPath(uint32_t pathMtu) const;
  // The session ends: the refusal of IPv6 goes.
  void Close();

 private:
  bool Change(uint32_t packetSize, uint32_t pathMtu, MtuCause cause);

  const char* tunnelName_ = "";
  int family_ = 0;
  Ipv6Use ipv6_ = Ipv6Use::kNone;
  uint32_t size_ = 0;
  bool ipv6Refused_ = false;
};
