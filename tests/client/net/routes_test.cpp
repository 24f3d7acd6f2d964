/*
 * Tests how the client reshapes the network for the tunnel: the order of the TCP/IP Bind list, the
 * registry lookup of the TAP adapter, IPv4 routes through the open adapter, and the host route
 * that keeps the VPN server reachable over the physical network. The Bind tests run
 * ReorderBindValue on raw multi-string bytes, then run MoveTapFirstInBindOrder on a registry kept
 * under a temporary state root. The route tests run in a network namespace, where a TUN interface
 * stands in for the TAP adapter through tapDevice and a veth end named phys carries the default
 * route. Because later tests read globals such as tapDevice, routeMetric, legacyMode and the
 * reported version, these are reset between tests.
 */
#include "client/net/routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/core/settings.h"
#include "client/net/packet_mapping.h"
#include "client/net/route_library.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/gateway_connection.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/winver.h"
#include "support/client_log.h"
#include "support/netns.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::ClientLog;
using testsupport::IpOutput;
using testsupport::RunIp;
using testsupport::TempTree;

namespace {

const std::string kTapGuid = "{6C9E1A2B-3D4F-4A5B-8C7D-9E0F1A2B3C4D}";
const std::string kLanGuid = "{11111111-2222-3333-4444-555555555555}";
const std::string kWifiGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// Builds a multi-string byte image: each entry is followed by one zero, and one more zero ends the
// list, so an empty list gives a single zero byte.
std::vector<uint8_t> MultiString(const std::vector<std::string>& entries) {
  std::vector<uint8_t> v;
  for (const std::string& e : entries) {
    v.insert(v.end(), e.begin(), e.end());
    v.push_back(0);
  }
  v.push_back(0);
  return v;
}

std::string Dev(const std::string& guid) { return "\\Device\\" + guid; }

// When two entries hold the GUID, the later one moves to the front. A lower-case GUID, or an entry
// too short to hold a GUID, never matches.
TEST(BindOrder, TapEntryMovesFirstAndTheOthersKeepTheirOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
    std::vector<uint8_t> expected;  // empty: nothing is written
  } cases[] = {
      {"second of three", MultiString({Dev(kLanGuid), Dev(kTapGuid), Dev(kWifiGuid)}),
       MultiString({Dev(kTapGuid), Dev(kLanGuid), Dev(kWifiGuid)})},
      {"last, after a shorter last entry",
       MultiString({Dev(kLanGuid), "\\Device\\NdisWanIp", Dev(kTapGuid)}),
       MultiString({Dev(kTapGuid), Dev(kLanGuid), "\\Device\\NdisWanIp"})},
      {"the last of two matching entries counts",
       MultiString({Dev(kLanGuid), Dev(kTapGuid) + "x", Dev(kWifiGuid), Dev(kTapGuid)}),
       MultiString({Dev(kTapGuid), Dev(kLanGuid), Dev(kTapGuid) + "x", Dev(kWifiGuid)})},
      {"already first", MultiString({Dev(kTapGuid), Dev(kLanGuid)}), {}},
      {"not bound", MultiString({Dev(kLanGuid), Dev(kWifiGuid)}), {}},
      {"the GUID compares with case",
       MultiString({Dev(kLanGuid), "\\Device\\{6c9e1a2b-3d4f-4a5b-8c7d-9e0f1a2b3c4d}"}), {}},
      {"entries too short to hold a GUID", MultiString({"\\Device\\", "\\Device\\{6C9E"}), {}},
      {"empty value", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // When the TAP entry must move, the whole rewritten value comes back; when nothing is to be
    // written, an empty vector comes back. A rewrite only moves bytes, so its size equals the
    // input's.
    const std::vector<uint8_t> out = ReorderBindValue(c.value, kTapGuid);
    EXPECT_EQ(out, c.expected);
    if (!c.expected.empty()) {
      EXPECT_EQ(out.size(), c.value.size());
    }
  }
}

TEST(BindOrder, UnterminatedValueIsNeverReadOrWrittenPastItsEnd) {
  std::vector<uint8_t> value = MultiString({Dev(kLanGuid), Dev(kTapGuid)});
  value.resize(value.size() - 2);  // lost both final zeros
  // With both final zeros gone, the last entry ends at the buffer's end. The result still carries
  // both terminators, so it is two bytes longer than the shortened input.
  const std::vector<uint8_t> out = ReorderBindValue(value, kTapGuid);
  EXPECT_EQ(out, MultiString({Dev(kTapGuid), Dev(kLanGuid)}));
}

class RegistryStore : public ::testing::Test {
 protected:
  // Registry calls read and write under this fresh temporary root, so no test sees another test's
  // keys.
  void SetUp() override { SetStateRoot(state.path()); }
  // Seeds a PCI adapter before the TAP0901 one, so the lookup must pick the TAP adapter by its
  // ComponentId rather than take the first subkey.
  void SeedTapAdapter(const std::string& guid) {
    const std::string other = std::string(platform::kNetAdapterClassKey) + "\\0000";
    RegSetString(Hive::LocalMachine, other, "ComponentId", "PCI\\VEN_8086");
    RegSetString(Hive::LocalMachine, other, "NetCfgInstanceId", kLanGuid);
    const std::string tap = std::string(platform::kNetAdapterClassKey) + "\\0001";
    RegSetString(Hive::LocalMachine, tap, "ComponentId", "TAP0901");
    RegSetString(Hive::LocalMachine, tap, "NetCfgInstanceId", guid);
  }
  TempTree state;
  TempTree logs;
};

TEST_F(RegistryStore, BindValueIsRewrittenOnceWithTheTapAdapterFirst) {
  SeedTapAdapter(kTapGuid);
  const auto before = MultiString({Dev(kLanGuid), Dev(kTapGuid), Dev(kWifiGuid)});
  ASSERT_EQ(RegSetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue, REG_MULTI_SZ, before), 0);
  ClientLog log(logs);

  // A return of 1 means the value was rewritten. The second call finds the TAP entry already
  // first, returns 0 and leaves the data as it was.
  EXPECT_EQ(MoveTapFirstInBindOrder(), 1);
  auto after = RegGetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->type, REG_MULTI_SZ);
  EXPECT_EQ(after->data, MultiString({Dev(kTapGuid), Dev(kLanGuid), Dev(kWifiGuid)}));
  EXPECT_TRUE(log.Contains("Set Bind value successed!"));

  EXPECT_EQ(MoveTapFirstInBindOrder(), 0) << "first already";
  EXPECT_EQ(RegGetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue)->data, after->data);
}

TEST_F(RegistryStore, BindOrderChangesNothingWithoutKeyValueOrAdapter) {
  ClientLog log(logs);
  SeedTapAdapter(kTapGuid);
  // A missing Linkage key ends the call quietly, while a key without the Bind value logs an open
  // error.
  EXPECT_EQ(MoveTapFirstInBindOrder(), 0) << "no Linkage key";
  EXPECT_EQ(log.Text(), "");

  ASSERT_EQ(RegCreateKey(Hive::LocalMachine, platform::kTcpipLinkageKey), 0);
  EXPECT_EQ(MoveTapFirstInBindOrder(), 0) << "no Bind value";
  EXPECT_TRUE(log.Contains("Open Bind key err:2"));

  // No TAP adapter in the registry: no entry can match.
  ASSERT_EQ(RegDeleteKey(Hive::LocalMachine, platform::kNetAdapterClassKey), 0);
  const auto value = MultiString({Dev(kLanGuid), Dev(kTapGuid)});
  RegSetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue, REG_MULTI_SZ, value);
  // With the adapter class key deleted, the TAP GUID cannot be learned, so even an entry holding
  // it is not moved.
  EXPECT_EQ(MoveTapFirstInBindOrder(), 0);
  EXPECT_EQ(RegGetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue)->data, value);
}

TEST_F(RegistryStore, TapAdapterIsFoundByItsComponentId) {
  char guid[kAdapterGuidSize] = "unchanged";
  // Returns 0 before any adapter is seeded, and returns 1 with the GUID copied once the TAP0901
  // subkey exists.
  EXPECT_EQ(FindTapAdapterGuid(guid, kAdapterGuidSize), 0u);
  SeedTapAdapter(kTapGuid);
  EXPECT_EQ(FindTapAdapterGuid(guid, kAdapterGuidSize), 1u);
  EXPECT_EQ(std::string(guid), kTapGuid);
}

// inet_addr yields the address in network byte order, the form in which these tests pass addresses
// to SetIpv4Route.
uint32_t Ip(const char* text) { return inet_addr(text); }

// A TUN interface plays the open TAP adapter, in a namespace of the test's own.
class TapRoutes : public ::testing::Test {
 protected:
  // tapDevice points at a local TapDevice that holds the TUN index, so routes land on tap0.
  // routeMetric is reset because the XP test changes it and the value persists across calls.
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    tun = std::make_unique<testsupport::TunInterface>("tap0");
    ASSERT_TRUE(tun->ok());
    ASSERT_EQ(RunIp("link set tap0 up"), 0);
    ASSERT_EQ(RunIp("addr add 10.8.0.2/24 dev tap0"), 0);
    device = TapDevice{};
    device.interfaceIndex = tun->index();
    tapDevice = &device;
    SetReportedVersion({10, 0, 19045});
    routeMetric = kInitialRouteMetric;
  }
  void TearDown() override {
    tapDevice = nullptr;
    SetReportedVersion({10, 0, 19045});
    routeMetric = kInitialRouteMetric;
  }
  std::unique_ptr<testsupport::TunInterface> tun;
  TapDevice device{};
  TempTree logs;
};

TEST_F(TapRoutes, FullTunnelHalvesAreAddedAndDeletedThroughTheAdapter) {
  ClientLog log(logs);
  for (const char* dest : {"0.0.0.0", "128.0.0.0"}) {
    SCOPED_TRACE(dest);
    const std::string shown = std::string(dest) + "/1";
    EXPECT_EQ(SetIpv4Route(Ip(dest), Ip("128.0.0.0"), Ip("10.8.0.1"), 1), 1);
    const std::string route = IpOutput("-4 -o route show " + shown);
    EXPECT_NE(route.find("via 10.8.0.1 dev tap0"), std::string::npos) << route;
    EXPECT_NE(route.find("metric 9999"), std::string::npos) << route;
    // Adding an existing route and deleting a missing one both still return 1, logging
    // ALREADY_EXISTS or NOT_FOUND instead.
    EXPECT_EQ(SetIpv4Route(Ip(dest), Ip("128.0.0.0"), Ip("10.8.0.1"), 1), 1);
    EXPECT_EQ(SetIpv4Route(Ip(dest), Ip("128.0.0.0"), Ip("10.8.0.1"), 0), 1);
    EXPECT_EQ(IpOutput("-4 -o route show " + shown), "");
    EXPECT_EQ(SetIpv4Route(Ip(dest), Ip("128.0.0.0"), Ip("10.8.0.1"), 0), 1);
  }
  // Destination and mask as the unsigned numbers of their network-order bytes, each
  // followed by the letter the line's format puts after it.
  EXPECT_TRUE(log.Contains("!!!  ADD ROUTE: 0l:128l ALREADY_EXISTS")) << log.Text();
  EXPECT_TRUE(log.Contains("!!!  DEL ROUTE: 128l:128l NOT_FOUND")) << log.Text();
}

TEST_F(TapRoutes, WindowsXpRoutesUseMetricTwoAndKeepIt) {
  // A 5.1 report gives the route metric 2 and leaves routeMetric at kXpRouteMetric for later
  // routes.
  SetReportedVersion({5, 1, 2600});
  EXPECT_EQ(SetIpv4Route(Ip("172.20.0.0"), Ip("255.255.0.0"), Ip("10.8.0.1"), 1), 1);
  EXPECT_NE(IpOutput("-4 -o route show 172.20.0.0/16").find("metric 2 "), std::string::npos);
  EXPECT_EQ(routeMetric, kXpRouteMetric);
}

TEST_F(TapRoutes, RefusedRouteIsReportedAsAFailure) {
  ClientLog log(logs);
  // A next hop that is not on the adapter's network cannot carry the route: the
  // caller must learn that the traffic would stay outside the tunnel.
  EXPECT_EQ(SetIpv4Route(Ip("0.0.0.0"), Ip("128.0.0.0"), Ip("192.168.77.1"), 1), 0);
  EXPECT_EQ(IpOutput("-4 -o route show 0.0.0.0/1"), "");
  EXPECT_TRUE(log.Contains("CreateIpForwardEntry failed: "));
  // A mask that is no prefix is refused as well.
  EXPECT_EQ(SetIpv4Route(Ip("10.0.0.0"), Ip("255.0.255.0"), Ip("10.8.0.1"), 1), 0);
  // Without an open adapter there is nothing to route through.
  tapDevice = nullptr;
  EXPECT_EQ(SetIpv4Route(Ip("10.50.0.0"), Ip("255.255.0.0"), Ip("10.8.0.1"), 1), 0);
}

// The physical network: a veth end with an address and a default route.
class GatewayRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_TRUE(testsupport::AddPhysicalNetwork(false));
    std::strcpy(ClientSettings.gatewayAddress, "198.51.100.7");
    std::strcpy(localAddress, "192.0.2.10");
    // Both start at 0, so no interface index or route flag from an earlier test carries over.
    physicalIfIndex = 0;
    serverRouteAdded = 0;
    // The build's client directory holds the real library, which BindRouteLibraryAtStartup loads
    // when not in legacy mode.
    SetProgramFolder(CORVANE_BINARY_DIR "/client/");
  }
  void TearDown() override {
    UnloadRouteLibrary();
    legacyMode = 0;
    SetReportedVersion({10, 0, 19045});
  }
  // The /32 route to the VPN server, or an empty string when none exists.
  static std::string HostRoute() { return IpOutput("-4 -o route show 198.51.100.7/32"); }
  TempTree logs;
};

TEST_F(GatewayRoute, WindowsXpHostRouteIsMadeOnceAndDeletedOnce) {
  SetReportedVersion({5, 1, 2600});
  // A 5.1 report sets legacyMode, so the host route is made without the route library.
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  ASSERT_EQ(legacyMode, 1);
  ClientLog log(logs);
  // serverRouteAdded records that this call made the route. Deleting clears it, and a second
  // delete with nothing left still returns 1.
  EXPECT_EQ(SetVpnServerRoute(1), 1);
  EXPECT_NE(HostRoute().find("via 192.0.2.1 dev phys"), std::string::npos) << HostRoute();
  EXPECT_EQ(serverRouteAdded, 1);
  EXPECT_TRUE(log.Contains("SetVpnServerRoute: 198.51.100.7 success"));
  EXPECT_EQ(SetVpnServerRoute(0), 1);
  EXPECT_EQ(HostRoute(), "");
  EXPECT_TRUE(log.Contains("SetVpnServerRoute:Delete VPN server route successfully"));
  EXPECT_EQ(SetVpnServerRoute(0), 1) << "nothing left to delete";
  EXPECT_EQ(serverRouteAdded, 0);
}

TEST_F(GatewayRoute, WindowsXpLeavesAnExistingGatewayRouteAlone) {
  SetReportedVersion({5, 1, 2600});
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  ASSERT_EQ(RunIp("route add 198.51.100.7/32 via 192.0.2.2 dev phys"), 0);
  ClientLog log(logs);
  // A host route already present via another gateway is logged as ALREADY_EXISTS and survives the
  // later delete.
  EXPECT_EQ(SetVpnServerRoute(1), 1);
  EXPECT_TRUE(log.Contains("SetVpnServerRoute: 198.51.100.7 ALREADY_EXISTS"));
  EXPECT_EQ(SetVpnServerRoute(0), 1);
  EXPECT_NE(HostRoute().find("via 192.0.2.2"), std::string::npos);
}

TEST_F(GatewayRoute, WindowsXpUnparsableGatewayFailsWithoutARoute) {
  SetReportedVersion({5, 1, 2600});
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  std::strcpy(ClientSettings.gatewayAddress, "gateway.example");
  const std::string before = IpOutput("-4 -o route show table all");
  // A gateway that is not a dotted address fails with 0 and leaves every routing table as it was.
  EXPECT_EQ(SetVpnServerRoute(1), 0);
  EXPECT_EQ(IpOutput("-4 -o route show table all"), before);
}

TEST_F(GatewayRoute, RouteLibraryMakesAndDeletesTheHostRoute) {
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  ASSERT_EQ(legacyMode, 0);
  ClientLog log(logs);
  EXPECT_EQ(SetVpnServerRoute(1), 1);
  EXPECT_NE(HostRoute().find("via 192.0.2.1 dev phys"), std::string::npos) << HostRoute();
  EXPECT_TRUE(log.Contains("SetVpnServerRoute: 198.51.100.7 success"));
  EXPECT_EQ(SetVpnServerRoute(0), 1);
  EXPECT_EQ(HostRoute(), "");
  // The physical interface known from an earlier session narrows the lookup.
  physicalIfIndex = testsupport::InterfaceIndex("phys");
  EXPECT_EQ(SetVpnServerRoute(1), 1);
  EXPECT_NE(HostRoute().find("dev phys"), std::string::npos);
  EXPECT_EQ(SetVpnServerRoute(0), 1);
  EXPECT_EQ(HostRoute(), "");
}

// The physical interface of an earlier session may be gone or lead elsewhere by the
// next one: the route follows the interface that holds the local address now.
TEST_F(GatewayRoute, AnEarlierSessionsPhysicalInterfaceDoesNotMisleadTheLookup) {
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  ASSERT_EQ(RunIp("link add other type veth peer name otherpeer"), 0);
  ASSERT_EQ(RunIp("link set other up"), 0);
  const uint32_t other = testsupport::InterfaceIndex("other");
  struct Case {
    const char* name;
    uint32_t earlierIndex;
  } cases[] = {{"AnInterfaceWithoutAWayToTheGateway", other}, {"AnInterfaceThatIsGone", 4000000}};
  for (const Case& c : cases) {
    // Whatever index the earlier session left, the route goes via phys and physicalIfIndex is
    // rewritten to phys's index.
    physicalIfIndex = c.earlierIndex;
    EXPECT_EQ(SetVpnServerRoute(1), 1) << c.name;
    EXPECT_NE(HostRoute().find("via 192.0.2.1 dev phys"), std::string::npos) << c.name << ": " << HostRoute();
    EXPECT_EQ(physicalIfIndex, static_cast<uint32_t>(testsupport::InterfaceIndex("phys"))) << c.name;
    EXPECT_EQ(SetVpnServerRoute(0), 1) << c.name;
    EXPECT_EQ(HostRoute(), "") << c.name;
  }
}

TEST_F(GatewayRoute, RouteLibraryFailureIsLoggedAndReported) {
  ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
  // Without a default route there is no way to the gateway, so the library call fails, the failure
  // is logged and 0 is returned.
  ASSERT_EQ(RunIp("route del default"), 0);
  ClientLog log(logs);
  EXPECT_EQ(SetVpnServerRoute(1), 0);
  EXPECT_TRUE(log.Contains("SetVpnServerRoute failed: "));
  EXPECT_EQ(HostRoute(), "");
}

}  // namespace
