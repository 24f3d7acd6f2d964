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
#include "client/net/tap_adapter.h"
#include "client/tunnel/packet_protection.h"
#include "platform/ip_helper.h"
#include "support/client_log.h"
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
  }
  void TearDown() override {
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
    EXPECT_EQ(SetAdapterMtuForTunnel(tunnel), 1u);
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
  EXPECT_EQ(SetAdapterMtuForTunnel(tunnel), 0u);
  EXPECT_EQ(AdapterMtuNow(), 1500u);
  EXPECT_TRUE(log.Contains("Failed to set tap device MTU 1422")) << log.Text();
}

}  // namespace
