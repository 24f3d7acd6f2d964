// The route library's operations against the kernel's own tables, each test in a
// network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "routelib/merivel.h"
#include "support/netns.h"

using testsupport::IpOutput;
using testsupport::RunIp;
using testsupport::TunInterface;

namespace {

// One line per route of the interface in the main and local tables, reduced to
// "family table [type ]destination", e.g. "-4 main 10.1.2.0/24", "-4 local local
// 10.1.2.3", "-6 main default".
std::set<std::string> RoutesOf(const std::string& dev) {
  std::set<std::string> routes;
  for (const char* family : {"-4", "-6"}) {
    for (const char* table : {"main", "local"}) {
      const std::string tag = std::string(family) + " " + table + " ";
      std::istringstream lines(IpOutput(std::string(family) + " -o route show table " + table +
                                        " dev " + dev));
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first;
        if (first == "local" || first == "broadcast" || first == "multicast" ||
            first == "unicast") {
          words >> second;
          routes.insert(tag + first + " " + second);
        } else {
          routes.insert(tag + first);
        }
      }
    }
  }
  return routes;
}

// args may start with "-6" for the IPv6 table.
bool HasRoute(const std::string& args, const std::string& fragment) {
  const bool v6 = args.rfind("-6 ", 0) == 0;
  const std::string rest = v6 ? args.substr(3) : args;
  return IpOutput(std::string(v6 ? "-6 " : "") + "-o route show " + rest).find(fragment) !=
         std::string::npos;
}

// A veth pair stands in for the physical network: "phys" in the namespace, with an
// address and a default route through a router on its network.
class PhysicalNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_TRUE(testsupport::AddPhysicalNetwork(true));
    physIndex = testsupport::InterfaceIndex("phys");
    // Whatever an earlier test left in the library's saved route is let go.
    Set_route_vpn_to_server(0, "", "", 0);
  }
  unsigned physIndex = 0;
};

TEST_F(PhysicalNetwork, GatewayHostRouteGoesThroughThePhysicalRouterAndIsDeleted) {
  struct Case {
    const char* local;
    const char* gateway;
    const char* show;
    const char* via;
  } cases[] = {
      {"192.0.2.10", "198.51.100.7", "198.51.100.7/32", "via 192.0.2.1 dev phys"},
      {"2001:db8:1::10", "2001:db8:99::7", "-6 2001:db8:99::7/128", "via 2001:db8:1::1 dev phys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway);
    for (unsigned index : {0u, physIndex}) {
      ASSERT_FALSE(HasRoute(c.show, c.gateway));
      EXPECT_EQ(Set_route_vpn_to_server(index, c.local, c.gateway, 1), 0u);
      EXPECT_TRUE(HasRoute(c.show, c.via)) << IpOutput("-o route show table all");
      EXPECT_EQ(Set_route_vpn_to_server(index, c.local, c.gateway, 0), 0u);
      EXPECT_FALSE(HasRoute(c.show, c.gateway));
      // A second deletion has nothing left to delete.
      EXPECT_EQ(Set_route_vpn_to_server(index, c.local, c.gateway, 0), 0u);
    }
  }
  // The default routes through the router were never touched.
  EXPECT_TRUE(HasRoute("default", "via 192.0.2.1 dev phys"));
  EXPECT_TRUE(HasRoute("-6 default", "via 2001:db8:1::1 dev phys"));
}

// The route the gateway's traffic took had a limit of its own: the host route that
// takes its place keeps it, or the tunnel's datagrams would leave larger than it.
TEST_F(PhysicalNetwork, GatewayHostRouteKeepsTheMtuOfTheRouteItReplaces) {
  ASSERT_EQ(RunIp("route add 198.51.100.0/24 via 192.0.2.1 dev phys mtu 1300"), 0);
  ASSERT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 1), 0u);
  EXPECT_TRUE(HasRoute("198.51.100.7/32", "mtu 1300")) << IpOutput("-o route show");
  ASSERT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 0), 0u);
  ASSERT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "203.0.113.9", 1), 0u);
  EXPECT_FALSE(HasRoute("203.0.113.9/32", "mtu")) << IpOutput("-o route show");
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "203.0.113.9", 0), 0u);
}

TEST_F(PhysicalNetwork, ExistingRouteToTheGatewayIsLeftAlone) {
  ASSERT_EQ(RunIp("route add 198.51.100.7/32 via 192.0.2.2 dev phys"), 0);
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 1), 0u);
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 0), 0u);
  EXPECT_TRUE(HasRoute("198.51.100.7/32", "via 192.0.2.2 dev phys"));
}

// An add that makes no route (someone else's route reaches the gateway already) must
// not take that route over: the delete would remove it and leave the client's own.
TEST_F(PhysicalNetwork, AnAddThatMakesNothingKeepsTheRouteItMadeBefore) {
  ASSERT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 1), 0u);
  ASSERT_TRUE(HasRoute("198.51.100.7/32", "via 192.0.2.1 dev phys"));
  ASSERT_EQ(RunIp("route add 198.51.100.8/32 via 192.0.2.2 dev phys"), 0);
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.8", 1), 0u);
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.8", 0), 0u);
  EXPECT_TRUE(HasRoute("198.51.100.8/32", "via 192.0.2.2 dev phys")) << "someone else's route stays";
  EXPECT_FALSE(HasRoute("198.51.100.7/32", "198.51.100.7")) << "the client's own route does not leak";
}

// A client killed while connected leaves its gateway host route behind; the next
// client's session removes it, whichever gateway it goes to, and owns what it makes.
TEST_F(PhysicalNetwork, AGatewayRouteLeftByAKilledClientGoesWithTheNextSession) {
  struct Case {
    const char* name;
    const char* earlierGateway;
    const char* local;
    const char* gateway;
  } cases[] = {
      {"SameGateway", "198.51.100.7", "192.0.2.10", "198.51.100.7"},
      {"AnotherGateway", "198.51.100.9", "192.0.2.10", "198.51.100.7"},
      {"Ipv6", "2001:db8:99::7", "2001:db8:1::10", "2001:db8:99::7"},
  };
  for (const Case& c : cases) {
    const bool v6 = std::string(c.gateway).find(':') != std::string::npos;
    const std::string earlierLocal = v6 ? c.local : "192.0.2.10";
    pid_t earlier = ::fork();
    ASSERT_GE(earlier, 0);
    if (earlier == 0) ::_exit(Set_route_vpn_to_server(0, earlierLocal.c_str(), c.earlierGateway, 1) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    const std::string family = v6 ? "-6 " : "";
    ASSERT_NE(IpOutput(family + "-o route show proto 197"), "") << c.name << ": the route left behind";

    EXPECT_EQ(Set_route_vpn_to_server(0, c.local, c.gateway, 1), 0u) << c.name;
    EXPECT_TRUE(HasRoute(family + c.gateway, "dev phys")) << c.name;
    EXPECT_EQ(Set_route_vpn_to_server(0, c.local, c.gateway, 0), 0u) << c.name;
    EXPECT_EQ(IpOutput("-o route show proto 197") + IpOutput("-6 -o route show proto 197"), "")
        << c.name << ": nothing is left behind";
  }
}

TEST_F(PhysicalNetwork, UnparsableAddressTextsFailWithoutCreatingARoute) {
  const auto before = IpOutput("-o route show table all");
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "gateway.example", 1), 87u);
  EXPECT_EQ(Set_route_vpn_to_server(0, "", "198.51.100.7", 1), 87u);
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "2001:db8:::7", 1), 87u);
  EXPECT_EQ(IpOutput("-o route show table all"), before);
  EXPECT_EQ(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 0), 0u);
}

TEST_F(PhysicalNetwork, UnreachableGatewayReportsTheSystemStatus) {
  ASSERT_EQ(RunIp("route del default"), 0);
  EXPECT_NE(Set_route_vpn_to_server(0, "192.0.2.10", "198.51.100.7", 1), 0u);
  EXPECT_FALSE(HasRoute("table all", "198.51.100.7"));
}

class TunAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    tun = std::make_unique<TunInterface>("tun0");
    ASSERT_TRUE(tun->ok());
    // No link-local address of the kernel's own: it would come a moment after the link
    // is up, in the middle of a test that compares the tables.
    ASSERT_EQ(RunIp("link set tun0 addrgenmode none"), 0);
    ASSERT_EQ(RunIp("link set tun0 up"), 0);
    index = tun->index();
    ASSERT_NE(index, 0u);
  }
  std::unique_ptr<TunInterface> tun;
  unsigned index = 0;
};

TEST_F(TunAdapter, TapdevRoutesAreAddedAndDeletedAndRepeatsCountAsDone) {
  // Added twice (the second answers "exists") and deleted twice (the second answers
  // "not found"): every call is done.
  EXPECT_EQ(Set_tapdev_route(index, "10.8.0.0", 16, 1), 1);
  EXPECT_TRUE(HasRoute("10.8.0.0/16", "dev tun0"));
  EXPECT_TRUE(HasRoute("10.8.0.0/16", "metric 10"));
  EXPECT_FALSE(HasRoute("10.8.0.0/16", "via"));
  EXPECT_EQ(Set_tapdev_route(index, "10.8.0.0", 16, 1), 1);
  EXPECT_EQ(Set_tapdev_route(index, "10.8.0.0", 16, 0), 1);
  EXPECT_FALSE(HasRoute("10.8.0.0/16", "10.8.0.0"));
  EXPECT_EQ(Set_tapdev_route(index, "10.8.0.0", 16, 0), 1);

  EXPECT_EQ(Set_tapdev_route(index, "2001:db8:5::", 64, 1), 1);
  EXPECT_TRUE(HasRoute("-6 2001:db8:5::/64", "via fe80::8 dev tun0"));
  EXPECT_TRUE(HasRoute("-6 2001:db8:5::/64", "metric 10"));
  EXPECT_EQ(Set_tapdev_route(index, "2001:db8:5::", 64, 1), 1);
  EXPECT_EQ(Set_tapdev_route(index, "2001:db8:5::", 64, 0), 1);
  EXPECT_FALSE(HasRoute("-6 2001:db8:5::/64", "2001:db8:5::"));
  EXPECT_EQ(Set_tapdev_route(index, "2001:db8:5::", 64, 0), 1);
}

TEST_F(TunAdapter, TapdevRouteFailsForBadTextsAndUnknownInterfaces) {
  const auto before = IpOutput("-o route show table all");
  EXPECT_EQ(Set_tapdev_route(index, "10.8.0.256", 24, 1), 0);
  EXPECT_EQ(Set_tapdev_route(index, "", 24, 1), 0);
  EXPECT_EQ(Set_tapdev_route(index, "10.8.0.0", 40, 1), 0);
  EXPECT_EQ(Set_tapdev_route(index + 100, "10.8.0.0", 24, 1), 0);
  EXPECT_EQ(IpOutput("-o route show table all"), before);
}

// Only the main table's routes of the adapter address's own family are the adapter's
// to clean: the kernel's local table (its own addresses, link-local ones included)
// and the other family's routes stay, so link-local traffic keeps working.
TEST_F(TunAdapter, NonnativeRoutesOfTheAddressFamilyGoAndTheKeepRuleRoutesStay) {
  ASSERT_EQ(RunIp("addr add 10.1.2.3/24 dev tun0"), 0);
  ASSERT_EQ(RunIp("-6 addr add 2001:db8:1::5/64 dev tun0 nodad"), 0);
  ASSERT_EQ(RunIp("-6 addr add fe80::1/64 dev tun0 nodad"), 0);
  for (const char* r : {"-4 route add default dev tun0", "-4 route add 172.16.0.0/12 dev tun0",
                        "-4 route add 10.9.9.9 dev tun0", "-4 route add 224.0.0.0/4 dev tun0",
                        "-4 route add 255.255.255.255/32 dev tun0", "-4 route add 10.1.2.0/25 dev tun0",
                        "-6 route add 2001:db8:2::/64 dev tun0", "-6 route add default dev tun0"})
    ASSERT_EQ(RunIp(r), 0) << r;
  // Another interface's routes are not this adapter's business.
  TunInterface other("tun1");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(RunIp("link set tun1 up"), 0);
  ASSERT_EQ(RunIp("route add 172.16.0.0/12 dev tun1 metric 5"), 0);
  ASSERT_EQ(RunIp("route add 10.77.0.0/16 dev tun1"), 0);
  const auto otherBefore = RoutesOf("tun1");
  const auto before = RoutesOf("tun0");
  ASSERT_TRUE(before.count("-6 local local fe80::1")) << "the link-local address has its local route";

  struct Case {
    const char* address;
    uint16_t prefix;
    std::set<std::string> deleted;
  } cases[] = {
      {"10.1.2.3", 24, {"-4 main default", "-4 main 172.16.0.0/12", "-4 main 10.9.9.9", "-4 main 10.1.2.0/25"}},
      {"2001:db8:1::5", 64, {"-6 main 2001:db8:2::/64", "-6 main default"}},
  };
  for (const Case& c : cases) {
    for (const std::string& r : c.deleted) ASSERT_TRUE(before.count(r)) << c.address << ": set up " << r;
    Delete_nonnative_route(index, c.address, c.prefix);
    std::set<std::string> expected = before;
    for (const std::string& r : c.deleted) expected.erase(r);
    EXPECT_EQ(RoutesOf("tun0"), expected) << c.address;
    EXPECT_EQ(RoutesOf("tun1"), otherBefore) << c.address;
    // The next case starts from the same table.
    for (const std::string& r : c.deleted) {
      const std::string family = r.substr(0, 2);
      const std::string destination = r.substr(r.rfind(' ') + 1);
      ASSERT_EQ(RunIp(family + " route add " + destination + " dev tun0"), 0) << r;
    }
  }
}

TEST_F(TunAdapter, NonnativeRoutesWithAnUnparsableAddressDeleteNothing) {
  ASSERT_EQ(RunIp("route add 172.16.0.0/12 dev tun0"), 0);
  const auto before = RoutesOf("tun0");
  Delete_nonnative_route(index, "10.1.2.x", 24);
  Delete_nonnative_route(index, "10.1.2.3", 33);
  EXPECT_EQ(RoutesOf("tun0"), before);
}

TEST_F(TunAdapter, AdapterIpv6AddressesGoButLinkLocalAndIpv4Stay) {
  ASSERT_EQ(RunIp("addr add 10.0.0.1/24 dev tun0"), 0);
  for (const char* a : {"fe80::1/64", "FE80::2:3/64", "2001:db8::1/64", "fd00::1/64", "2001:db8:7::9/128"})
    ASSERT_EQ(RunIp(std::string("-6 addr add ") + a + " dev tun0 nodad"), 0) << a;
  TunInterface other("tun1");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(RunIp("-6 addr add 2001:db8:3::1/64 dev tun1 nodad"), 0);

  Delete_adapter_ip(index);

  const std::string v6 = IpOutput("-6 -o addr show dev tun0");
  EXPECT_NE(v6.find("fe80::1/64"), std::string::npos);
  EXPECT_NE(v6.find("fe80::2:3/64"), std::string::npos);
  for (const char* gone : {"2001:db8::1", "fd00::1", "2001:db8:7::9"})
    EXPECT_EQ(v6.find(gone), std::string::npos) << gone;
  EXPECT_NE(IpOutput("-4 -o addr show dev tun0").find("10.0.0.1/24"), std::string::npos);
  EXPECT_NE(IpOutput("-6 -o addr show dev tun1").find("2001:db8:3::1/64"), std::string::npos);
}

TEST_F(TunAdapter, PhysicalAdapterIsTheOneHoldingTheAddress) {
  TunInterface other("tun1");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(RunIp("addr add 10.0.0.1/24 dev tun0"), 0);
  ASSERT_EQ(RunIp("addr add 192.168.5.9/20 dev tun1"), 0);
  ASSERT_EQ(RunIp("-6 addr add 2001:db8:44::9/48 dev tun1 nodad"), 0);
  struct Case {
    const char* address;
    unsigned index;
    uint16_t prefix;
  } cases[] = {
      {"192.168.5.9", other.index(), 20},
      {"10.0.0.1", index, 24},
      {"2001:db8:44::9", other.index(), 48},
      {"127.0.0.1", testsupport::InterfaceIndex("lo"), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    uint16_t prefix = 0;
    uint32_t ifIndex = 0;
    EXPECT_EQ(Get_physical_adapter_info(c.address, &prefix, &ifIndex), 1);
    EXPECT_EQ(ifIndex, c.index);
    EXPECT_EQ(prefix, c.prefix);
  }
  uint16_t prefix = 77;
  uint32_t ifIndex = 88;
  EXPECT_EQ(Get_physical_adapter_info("10.0.0.2", &prefix, &ifIndex), 0);
  EXPECT_EQ(Get_physical_adapter_info("2001:DB8:44::9", &prefix, &ifIndex), 0) << "texts compare exactly";
  EXPECT_EQ(prefix, 77);
  EXPECT_EQ(ifIndex, 88u);
}

TEST_F(TunAdapter, StaticIpv4AddressIsInEffectAtOnce) {
  platform::SockAddrInet a{};
  a.Ipv4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.3.0.7", &a.Ipv4.sin_addr), 1);
  EXPECT_EQ(Set_static_ip(index, &a, 16), 0);
  EXPECT_NE(IpOutput("-4 -o addr show dev tun0").find("10.3.0.7/16"), std::string::npos);
  EXPECT_EQ(Set_static_ip(index, &a, 16), 5010) << "the address exists already";
}

// Duplicate-address detection needs a link that answers: a veth pair.
class DadLink : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_EQ(RunIp("link add a0 type veth peer name b0"), 0);
    ASSERT_EQ(RunIp("link set a0 up"), 0);
    ASSERT_EQ(RunIp("link set b0 up"), 0);
    index = testsupport::InterfaceIndex("a0");
  }
  static platform::SockAddrInet V6(const char* text) {
    platform::SockAddrInet a{};
    a.Ipv6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.Ipv6.sin6_addr), 1);
    return a;
  }
  unsigned index = 0;
};

TEST_F(DadLink, StaticIpv6AddressWaitsOutDuplicateDetection) {
  const auto a = V6("2001:db8:7::2");
  EXPECT_EQ(Set_static_ip(index, &a, 64), 0);
  // Only the line of this address counts (the link-local one may still be checking).
  const std::string shown = IpOutput("-6 -o addr show dev a0 to 2001:db8:7::2/128");
  EXPECT_NE(shown.find("2001:db8:7::2/64"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("tentative"), std::string::npos) << shown;
}

TEST_F(DadLink, StaticIpv6AddressHeldByTheOtherSideIsDuplicate) {
  ASSERT_EQ(RunIp("-6 addr add 2001:db8:7::5/64 dev b0 nodad"), 0);
  const auto a = V6("2001:db8:7::5");
  EXPECT_EQ(Set_static_ip(index, &a, 64), -1002);
}

TEST_F(DadLink, StaticIpv6AddressStillTentativeTimesOut) {
  // A link that is down never finishes the detection.
  ASSERT_EQ(RunIp("link set a0 down"), 0);
  const auto a = V6("2001:db8:7::3");
  EXPECT_EQ(Set_static_ip(index, &a, 64), 1460);
}

}  // namespace
