#include "client/tunnel/tunnel_mtu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/core/local_address.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/resources.h"
#include "client/net/route_library.h"
#include "client/net/routes.h"
#include "client/net/tap_adapter.h"
#include "client/net/tcp_mss.h"
#include "client/tunnel/packet_protection.h"
#include "platform/ip_helper.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "support/client_log.h"
#include "support/narrow_router.h"
#include "support/netns.h"
#include "support/temp_tree.h"

using testsupport::ClientLog;
using testsupport::RunIp;
using testsupport::TempTree;

namespace {

// The outer headers in front of the protected packet: IP of the gateway's family, UDP.
uint32_t OuterHeaders(int family) { return (family == AF_INET6 ? 40 : 20) + 8; }

// The length of the datagram the tunnel makes of a packet of this length, measured by
// protecting one.
uint32_t ProtectedLength(uint32_t packetLength) {
  TunnelSaInfo sa{};
  std::memset(&sa, 0x5a, sizeof sa);
  EXPECT_EQ(ipsec_init(sa.inSpi, sa.outSpi), 0);
  std::vector<uint8_t> buffer(kProtectedHeaderSize + packetLength + kProtectionTailroom, 0x45);
  uint32_t length = 0;
  EXPECT_EQ(EncryptTunnelPacket(buffer.data(), &length, buffer.data() + kProtectedHeaderSize, packetLength, 4), 0);
  ipsec_release();
  return length;
}

TEST(UdpTunnelAdapterMtu, LargestPacketWhoseDatagramFitsThePathAboveTheFloor) {
  struct Case {
    const char* name;
    int family;
    uint32_t pathMtu;
    bool carriesIpv6;
    uint32_t mtu;
    bool floored;  // the floor holds: the datagram of a packet this large does not fit
  } cases[] = {
      {"IPv4 gateway, 1500", AF_INET, 1500, false, 1422, false},
      {"IPv4 gateway, 1400", AF_INET, 1400, false, 1326, false},
      {"IPv4 gateway, 1280", AF_INET, 1280, false, 1214, false},
      {"IPv6 gateway, 1500", AF_INET6, 1500, false, 1406, false},
      {"IPv6 gateway, 1400", AF_INET6, 1400, false, 1310, false},
      {"IPv6 gateway, 1280", AF_INET6, 1280, false, 1182, false},
      {"IPv6 adapter over 1500 keeps the computed value", AF_INET, 1500, true, 1422, false},
      {"IPv6 adapter over 1280 stays at the IPv6 floor", AF_INET, 1280, true, 1280, true},
      {"IPv6 adapter, IPv6 gateway, 1280", AF_INET6, 1280, true, 1280, true},
      {"a path too small for any packet keeps the IPv4 floor", AF_INET, 100, false, 68, true},
      {"no path at all keeps the IPv4 floor", AF_INET, 0, false, 68, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t mtu = UdpTunnelAdapterMtu(c.family, c.pathMtu, c.carriesIpv6);
    EXPECT_EQ(mtu, c.mtu);
    if (c.floored) {
      EXPECT_GT(ProtectedLength(mtu) + OuterHeaders(c.family), c.pathMtu);
      continue;
    }
    // It fits, and one byte more would not.
    EXPECT_LE(ProtectedLength(mtu) + OuterHeaders(c.family), c.pathMtu);
    EXPECT_GT(ProtectedLength(mtu + 1) + OuterHeaders(c.family), c.pathMtu);
  }
}

TEST(UdpTunnelAdapterMtu, NeverAboveTheAdaptersDefault) {
  for (int family : {AF_INET, AF_INET6}) {
    for (uint32_t path : {1600u, 9000u, 65536u}) EXPECT_EQ(UdpTunnelAdapterMtu(family, path, false), 1500u);
  }
}

// A TUN interface plays the adapter, a veth end the physical network toward the gateway,
// in a namespace of the test's own.
class AdapterMtu : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_TRUE(testsupport::AddPhysicalNetwork(true));
    tun = std::make_unique<testsupport::TunInterface>("tap0");
    ASSERT_TRUE(tun->ok());
    ASSERT_EQ(RunIp("link set tap0 up"), 0);
    device = TapDevice{};
    device.interfaceIndex = tun->index();
    tapDevice = &device;
    std::strcpy(TunnelInfo.virtualIp, "10.8.0.2");
    TunnelInfo.resources = nullptr;
    TunnelInfo.resourceCount = 0;
    // Split tunnel unless a test says otherwise: no IPv6 pinned to the adapter.
    OnlyVPN = 0;
  }
  void TearDown() override {
    OnlyVPN = -1;
    tapDevice = nullptr;
    TunnelInfo.resources = nullptr;
    TunnelInfo.resourceCount = 0;
    std::memset(TunnelInfo.virtualIp, 0, sizeof TunnelInfo.virtualIp);
    std::memset(ClientSettings.gatewayAddress, 0, sizeof ClientSettings.gatewayAddress);
    std::memset(localAddress, 0, sizeof localAddress);
  }
  uint32_t AdapterMtuNow() {
    platform::MibIfRow row;
    row.dwIndex = device.interfaceIndex;
    EXPECT_EQ(platform::GetIfEntry(&row), platform::kIpErrorSuccess);
    return row.dwMtu;
  }
  std::unique_ptr<testsupport::TunInterface> tun;
  TapDevice device{};
  TempTree logs;
};

// One adapter through a run of sessions: each sets the MTU for the kind that opened,
// whatever an earlier session left, from the route to its gateway as it is now.
TEST_F(AdapterMtu, EachOpenedTunnelSetsItsKindsMtuFromTheRouteToTheGateway) {
  ClientLog log(logs);
  ResourceEntry ipv6Resource{};
  std::strcpy(ipv6Resource.network, "2001:db8:5::");
  struct Case {
    const char* name;
    const char* setUp;  // an "ip" command before the session, or null
    const TunnelOps* kind;
    const char* gateway;
    const char* local;
    const char* virtualIp;
    bool ipv6Resource;
    uint32_t mtu;
    const char* line;
  } cases[] = {
      {"UDP over a 1500 link", nullptr, &vpnTunnelUdp, "198.51.100.7", "192.0.2.10", "10.8.0.2", false, 1422,
       "Tap device MTU is 1422 for vpn_tunnel_udp, path MTU to 198.51.100.7 is 1500"},
      {"a fall-back to TCP gives 1500 back", nullptr, &vpnTunnelTcp, "198.51.100.7", "192.0.2.10", "10.8.0.2",
       false, 1500, "Tap device MTU is 1500 for vpn_tunnel_tcp"},
      {"UDP over a 1400 link", "link set dev phys mtu 1400", &vpnTunnelUdp, "198.51.100.7", "192.0.2.10",
       "10.8.0.2", false, 1326, "path MTU to 198.51.100.7 is 1400"},
      {"a route's own MTU wins over its link's", "route add 198.51.100.0/24 via 192.0.2.1 dev phys mtu 1300",
       &vpnTunnelUdp, "198.51.100.7", "192.0.2.10", "10.8.0.2", false, 1230, "path MTU to 198.51.100.7 is 1300"},
      {"IPv6 gateway", "link set dev phys mtu 1500", &vpnTunnelUdp, "2001:db8:99::7", "2001:db8:1::10",
       "10.8.0.2", false, 1406, "path MTU to 2001:db8:99::7 is 1500"},
      {"IPv4 only over a 1280 link", "link set dev phys mtu 1280", &vpnTunnelUdp, "203.0.113.9", "192.0.2.10",
       "10.8.0.2", false, 1214, "Tap device MTU is 1214"},
      {"an IPv6 session keeps the IPv6 floor", nullptr, &vpnTunnelUdp, "203.0.113.9", "192.0.2.10",
       "fd00:8::2", false, 1280, "Tap device MTU is 1280"},
      {"so does an IPv6 resource", nullptr, &vpnTunnelUdp, "203.0.113.9", "192.0.2.10", "10.8.0.2", true, 1280,
       "Tap device MTU is 1280"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) {
      ASSERT_EQ(RunIp(c.setUp), 0);
    }
    std::strcpy(ClientSettings.gatewayAddress, c.gateway);
    std::strcpy(localAddress, c.local);
    std::strcpy(TunnelInfo.virtualIp, c.virtualIp);
    TunnelInfo.resources = c.ipv6Resource ? &ipv6Resource : nullptr;
    TunnelInfo.resourceCount = c.ipv6Resource ? 1 : 0;
    VpnTunnel tunnel;
    tunnel.ops = c.kind;
    SessionAdapterMtu adapter;
    EXPECT_EQ(adapter.Open(tunnel, ReadGatewayPath()), 1u);
    EXPECT_EQ(AdapterMtuNow(), c.mtu);
    EXPECT_EQ(tapdevMtu.load(), c.mtu) << "TCP through the adapter is sized for another MTU";
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
}

TEST_F(AdapterMtu, WithoutAnAdapterNothingIsSetAndTheFailureIsLogged) {
  ClientLog log(logs);
  std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
  tapDevice = nullptr;
  VpnTunnel tunnel;
  tunnel.ops = &vpnTunnelUdp;
  SessionAdapterMtu adapter;
  EXPECT_EQ(adapter.Open(tunnel, ReadGatewayPath()), 0u);
  EXPECT_EQ(AdapterMtuNow(), 1500u);
  EXPECT_TRUE(log.Contains("Failed to set tap device MTU 1422")) << log.Text();
}


TEST(PlanAdapterMtu, WhileIpv6GoesToTheAdapterItKeeps1280OrVpnOnlyRefusesIpv6) {
  struct Case {
    const char* name;
    uint32_t size;
    Ipv6Use use;
    uint32_t mtu;
    bool refuseIpv6;
  } cases[] = {
      {"no IPv6: the size the path takes", 1214, Ipv6Use::kNone, 1214, false},
      {"no IPv6: never below IPv4's least", 40, Ipv6Use::kNone, 68, false},
      {"never above the adapter's usual", 1600, Ipv6Use::kNone, 1500, false},
      {"IPv6 of the session: held at IPv6's least", 1214, Ipv6Use::kRequired, 1280, false},
      {"IPv6 of the session, room enough", 1422, Ipv6Use::kRequired, 1422, false},
      {"VPN-only with room for IPv6", 1280, Ipv6Use::kPinned, 1280, false},
      {"VPN-only without room: IPv6 refused", 1230, Ipv6Use::kPinned, 1230, true},
      {"VPN-only on a tiny path: refused, IPv4's least", 40, Ipv6Use::kPinned, 68, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdapterMtuPlan plan = PlanAdapterMtu(c.size, c.use);
    EXPECT_EQ(plan.mtu, c.mtu);
    EXPECT_EQ(plan.refuseIpv6, c.refuseIpv6);
  }
}

TEST(UdpTunnelPathMtu, IsThePathTheDatagramOfAPacketNeeds) {
  for (int family : {AF_INET, AF_INET6}) {
    for (uint32_t size : {68u, 1182u, 1214u, 1230u, 1231u, 1422u, 1500u}) {
      SCOPED_TRACE(std::to_string(family) + "/" + std::to_string(size));
      EXPECT_EQ(UdpTunnelPathMtu(family, size), ProtectedLength(size) + OuterHeaders(family));
    }
  }
}

// The adapter through a session: what the kernel reports only ever lowers it, probes
// move it either way, and each change is logged with its cause.
TEST_F(AdapterMtu, ReportsLowerTheAdapterAndProbesMoveItEitherWayEachLoggedWithItsCause) {
  ClientLog log(logs);
  std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
  std::strcpy(localAddress, "192.0.2.10");
  VpnTunnel tunnel;
  tunnel.ops = &vpnTunnelUdp;
  SessionAdapterMtu adapter;
  ASSERT_EQ(adapter.Open(tunnel, ReadGatewayPath()), 1u);
  ASSERT_EQ(AdapterMtuNow(), 1422u);
  struct Step {
    const char* name;
    bool probe;        // a probe's size, else a path MTU the kernel reported
    uint32_t value;
    bool changes;
    uint32_t mtu;
    const char* line;  // logged with the change
  } steps[] = {
      {"a report of a narrower path", false, 1400, true, 1326,
       "Tap device MTU changed to 1326 for vpn_tunnel_udp, path MTU to 198.51.100.7 is 1400 (ICMP)"},
      {"a report of a wider path changes nothing", false, 1500, false, 1326, nullptr},
      {"the same report again changes nothing", false, 1400, false, 1326, nullptr},
      {"a probe finds less", true, 1214, true, 1214,
       "Tap device MTU changed to 1214 for vpn_tunnel_udp, path MTU to 198.51.100.7 is 1280 (probe)"},
      {"a probe finds more again", true, 1422, true, 1422,
       "Tap device MTU changed to 1422 for vpn_tunnel_udp, path MTU to 198.51.100.7 is 1488 (probe)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.probe ? adapter.SetSize(s.value, MtuCause::kProbe) : adapter.LowerToPath(s.value), s.changes);
    EXPECT_EQ(AdapterMtuNow(), s.mtu);
    EXPECT_EQ(tapdevMtu.load(), s.mtu);
    EXPECT_EQ(adapter.size(), s.mtu);
    if (s.line) {
      EXPECT_TRUE(log.Contains(s.line)) << log.Text();
    }
  }
}

// The MSS a SYN of that IP version announces once it has crossed the adapter that way:
// it leaves announcing 1460.
uint16_t MssThroughAdapter(int version, SynWay way) {
  const size_t ip = version == 6 ? 40 : 20;
  std::vector<uint8_t> packet(ip + 24, 0);
  if (version == 6) {
    packet[0] = 0x60;
    packet[5] = 24;  // payload length
    packet[6] = 6;   // TCP
  } else {
    packet[0] = 0x45;
    packet[3] = static_cast<uint8_t>(packet.size());
    packet[9] = 6;
  }
  uint8_t* tcp = packet.data() + ip;
  tcp[12] = 6 << 4;  // 24 bytes: one MSS option
  tcp[13] = 0x02;    // SYN
  const uint8_t mss[] = {2, 4, 1460 >> 8, 1460 & 0xFF};
  std::memcpy(tcp + 20, mss, sizeof mss);
  ClampTcpMssToAdapter(packet, way);
  return static_cast<uint16_t>((tcp[22] << 8) | tcp[23]);
}

// An IPv6 session holds the adapter at IPv6's 1280 over a path that carries less: TCP
// through it is still sized for what the path carries, or its full-size segments would
// never arrive.
TEST_F(AdapterMtu, TcpThroughAnAdapterHeldAtIpv6sFloorIsSizedForWhatThePathCarries) {
  ASSERT_EQ(RunIp("link set dev phys mtu 1280"), 0);
  std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
  std::strcpy(localAddress, "192.0.2.10");
  std::strcpy(TunnelInfo.virtualIp, "fd00:8::2");
  VpnTunnel tunnel;
  tunnel.ops = &vpnTunnelUdp;
  SessionAdapterMtu adapter;
  ASSERT_EQ(adapter.Open(tunnel, ReadGatewayPath()), 1u);
  struct Step {
    const char* name;
    uint32_t probed;   // a size the probes found, or 0 for the open
    uint32_t pathMtu;  // what the path carries then
  } steps[] = {{"the open over a 1280 link", 0, 1280}, {"a probe finds a wider path", 1422, 1500}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.probed != 0) {
      ASSERT_TRUE(adapter.SetSize(s.probed, MtuCause::kProbe));
    }
    EXPECT_GE(AdapterMtuNow(), 1280u) << "the adapter no longer carries IPv6";
    for (SynWay way : {SynWay::kUp, SynWay::kDown}) {
      SCOPED_TRACE(way == SynWay::kUp ? "going up" : "coming down");
      for (int version : {4, 6}) {
        const uint32_t segment = MssThroughAdapter(version, way) + (version == 6 ? 60u : 40u);
        EXPECT_LE(segment, AdapterMtuNow()) << version;
        EXPECT_LE(ProtectedLength(segment) + OuterHeaders(AF_INET), s.pathMtu)
            << "a full-size IPv" << version << " segment does not fit the path";
        // Where the adapter carries all it takes, segments are as large as it takes.
        if (AdapterMtuNow() == adapter.size()) {
          EXPECT_EQ(segment, AdapterMtuNow()) << version;
        }
      }
    }
  }
}

// VPN-only pins IPv6 to the adapter. Where the path cannot carry IPv6's 1280, the
// kernel takes IPv6 off the adapter, and with it the pinned route: IPv6 must then be
// refused, not sent out over the physical network, until the adapter carries it again.
TEST_F(AdapterMtu, VpnOnlyOverAPathTooNarrowForIpv6RefusesIpv6UntilTheAdapterCarriesItAgain) {
  platform::SetProgramFolder(CORVANE_BINARY_DIR "/client/");
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  ClientLog log(logs);
  OnlyVPN = 1;
  std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
  std::strcpy(localAddress, "192.0.2.10");
  ASSERT_EQ(routeLibrary.Set_tapdev_route(device.interfaceIndex, "::", 0, 1), 1);
  const std::string outside = "-6 route get 2001:db8:99::7";
  ASSERT_NE(testsupport::IpOutput(outside).find("dev tap0"), std::string::npos) << testsupport::IpOutput(outside);
  ASSERT_EQ(RunIp("link set dev phys mtu 1300"), 0);

  VpnTunnel tunnel;
  tunnel.ops = &vpnTunnelUdp;
  SessionAdapterMtu adapter;
  ASSERT_EQ(adapter.Open(tunnel, ReadGatewayPath()), 1u);
  EXPECT_EQ(AdapterMtuNow(), 1230u);
  std::string route;
  EXPECT_NE(RunIp(outside, &route), 0) << "IPv6 leaves over " << route;
  EXPECT_TRUE(log.Contains("IPv6 refused")) << log.Text();

  EXPECT_TRUE(adapter.SetSize(1406, MtuCause::kProbe));
  EXPECT_EQ(AdapterMtuNow(), 1406u);
  EXPECT_NE(testsupport::IpOutput(outside).find("dev tap0"), std::string::npos) << testsupport::IpOutput(outside);
  EXPECT_TRUE(log.Contains("IPv6 goes to the tap device again")) << log.Text();

  EXPECT_TRUE(adapter.LowerToPath(1300));
  EXPECT_NE(RunIp(outside, &route), 0) << "IPv6 leaves over " << route;
  adapter.Close();
  EXPECT_EQ(testsupport::IpOutput("-6 route show default").find("unreachable"), std::string::npos)
      << "the refusal outlives the session";

  // A client killed while it refuses IPv6 leaves the refusal behind: the next session
  // takes it away with its first routes.
  SessionAdapterMtu killed;
  ASSERT_EQ(killed.Open(tunnel, ReadGatewayPath()), 1u);
  ASSERT_NE(testsupport::IpOutput("-6 route show default").find("unreachable"), std::string::npos);
  ReadPathAndRouteGateway();
  EXPECT_EQ(testsupport::IpOutput("-6 route show default").find("unreachable"), std::string::npos)
      << "the next session keeps a killed client's refusal";
  SetVpnServerRoute(0);
  UnloadRouteLibrary();
}

// Sends a datagram with DF too large for the router's narrow link toward the gateway
// until its "fragmentation needed" has taught the kernel the path's MTU (its route then
// shows `learnt`, "mtu N").
bool TeachTheKernelThePath(const std::string& learnt) {
  platform::UniqueFd learner(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int doNotFragment = IP_PMTUDISC_DO;
  if (::setsockopt(learner.get(), IPPROTO_IP, IP_MTU_DISCOVER, &doNotFragment, sizeof doNotFragment) != 0)
    return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  if (::connect(learner.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  std::vector<uint8_t> large(1450, 0x42);
  for (int i = 0; i < 50; ++i) {
    ::send(learner.get(), large.data(), large.size(), 0);
    platform::SleepMs(100);
    if (testsupport::IpOutput("-4 route get 198.51.100.7").find(learnt) != std::string::npos) return true;
  }
  return false;
}

// The host route to the gateway that the session adds is a route of its own, without
// what the kernel had learnt of the path on the route it takes over from: the path MTU
// is read first and carried into the session.
TEST_F(AdapterMtu, APathMtuTheKernelLearntBeforeTheSessionSurvivesTheSessionsHostRoute) {
  testsupport::NarrowRouter router(1400, true);
  ASSERT_TRUE(router.ok());
  platform::SetProgramFolder(CORVANE_BINARY_DIR "/client/");
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  ClientLog log(logs);
  std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
  std::strcpy(localAddress, "192.0.2.10");
  ASSERT_TRUE(TeachTheKernelThePath("mtu 1400")) << testsupport::IpOutput("-4 route get 198.51.100.7");

  const GatewayPath path = ReadPathAndRouteGateway();
  EXPECT_EQ(path.mtu, 1400u);
  EXPECT_EQ(path.linkMtu, 1500u);
  EXPECT_NE(testsupport::IpOutput("-4 -o route show 198.51.100.7/32").find("proto 197"), std::string::npos);
  // What the kernel tells about the path now, along the host route, is the first
  // link's MTU again: only the value read before it knows better.
  EXPECT_EQ(ReadGatewayPath().mtu, 1500u);
  VpnTunnel tunnel;
  tunnel.ops = &vpnTunnelUdp;
  SessionAdapterMtu adapter;
  ASSERT_EQ(adapter.Open(tunnel, path), 1u);
  EXPECT_EQ(AdapterMtuNow(), 1326u);
  EXPECT_TRUE(log.Contains("Tap device MTU is 1326 for vpn_tunnel_udp, path MTU to 198.51.100.7 is 1400"))
      << log.Text();
  SetVpnServerRoute(0);
  UnloadRouteLibrary();
}

// What the kernel learnt of the path is anyone's word (it takes any ICMP that names the
// socket): below a 1280-byte path the open does not follow it. The path MTU search
// finds a narrower path with probes.
TEST_F(AdapterMtu, APathMtuTheKernelLearntBelow1280OpensTheAdapterAt1280sSize) {
  testsupport::NarrowRouter router(1400, true);
  ASSERT_TRUE(router.ok());
  // Too narrow for IPv6, which the router made its link with.
  ASSERT_EQ(router.Ip("link set narrow mtu 576"), 0);
  ClientLog log(logs);
  std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
  std::strcpy(localAddress, "192.0.2.10");
  ASSERT_TRUE(TeachTheKernelThePath("mtu 576")) << testsupport::IpOutput("-4 route get 198.51.100.7");
  const GatewayPath path = ReadGatewayPath();
  EXPECT_EQ(path.mtu, 576u);
  VpnTunnel tunnel;
  tunnel.ops = &vpnTunnelUdp;
  SessionAdapterMtu adapter;
  ASSERT_EQ(adapter.Open(tunnel, path), 1u);
  EXPECT_EQ(AdapterMtuNow(), 1214u);
  EXPECT_TRUE(log.Contains("Tap device MTU is 1214 for vpn_tunnel_udp, path MTU to 198.51.100.7 is 1280"))
      << log.Text();
}

}  // namespace
