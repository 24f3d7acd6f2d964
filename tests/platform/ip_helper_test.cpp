// Route MTUs and interface MTUs against the kernel's own tables, each test in a network
// namespace of its own.
#include "platform/ip_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "support/netns.h"

using namespace platform;
using testsupport::IpOutput;
using testsupport::RunIp;

namespace {

SockAddrInet Address(const char* text, uint16_t port = 0) {
  SockAddrInet a{};
  if (std::string(text).find(':') != std::string::npos) {
    a.Ipv6.sin6_family = AF_INET6;
    a.Ipv6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.Ipv6.sin6_addr);
  } else {
    a.Ipv4.sin_family = AF_INET;
    a.Ipv4.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.Ipv4.sin_addr);
  }
  return a;
}

class PathMtu : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_TRUE(testsupport::AddPhysicalNetwork(true));
    physIndex = testsupport::InterfaceIndex("phys");
  }
  unsigned physIndex = 0;
};

// The limit of the route to a destination: the route's own MTU where it has one, else
// its interface's, for either family, with or without a source address.
TEST_F(PathMtu, IsTheRoutesOwnMtuElseItsInterfaces) {
  ASSERT_EQ(RunIp("link set dev phys mtu 1400"), 0);
  ASSERT_EQ(RunIp("route add 198.51.100.0/24 via 192.0.2.1 dev phys mtu 1300"), 0);
  ASSERT_EQ(RunIp("-6 route add 2001:db8:77::/48 via 2001:db8:1::1 dev phys mtu 1350"), 0);
  struct Case {
    const char* source;
    const char* destination;
    uint32_t mtu;
  } cases[] = {
      {"0.0.0.0", "203.0.113.9", 1400},         // default route: the interface's
      {"192.0.2.10", "203.0.113.9", 1400},
      {"0.0.0.0", "198.51.100.7", 1300},        // a route with its own limit
      {"192.0.2.10", "198.51.100.7", 1300},
      {"::", "2001:db8:99::7", 1400},
      {"2001:db8:1::10", "2001:db8:77::1", 1350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    SockAddrInet source = Address(c.source), destination = Address(c.destination, 1701);
    uint32_t mtu = 0;
    EXPECT_EQ(GetPathMtu(&source, &destination, &mtu), kIpErrorSuccess);
    EXPECT_EQ(mtu, c.mtu);
  }
}

TEST_F(PathMtu, UnreachableDestinationsAndBadArgumentsFail) {
  ASSERT_EQ(RunIp("route add unreachable 198.51.100.0/24"), 0);
  SockAddrInet destination = Address("198.51.100.7", 1701), other = Address("2001:db8:1::10");
  uint32_t mtu = 7;
  EXPECT_EQ(GetPathMtu(nullptr, &destination, &mtu), kIpErrorNetworkUnreachable);
  EXPECT_EQ(GetPathMtu(&other, &destination, &mtu), kIpErrorInvalidParameter);
  SockAddrInet none{};
  EXPECT_EQ(GetPathMtu(nullptr, &none, &mtu), kIpErrorInvalidParameter);
  EXPECT_EQ(mtu, 7u);
}

TEST_F(PathMtu, InterfaceMtuIsSetWithinWhatTheKernelAccepts) {
  for (uint32_t mtu : {1422u, 1280u, 1500u, 576u}) {
    EXPECT_EQ(SetInterfaceMtu(physIndex, mtu), kIpErrorSuccess);
    MibIfRow row;
    row.dwIndex = physIndex;
    ASSERT_EQ(GetIfEntry(&row), kIpErrorSuccess);
    EXPECT_EQ(row.dwMtu, mtu);
  }
  // Below the smallest IPv4 MTU the kernel refuses, and the interface keeps its own.
  EXPECT_EQ(SetInterfaceMtu(physIndex, 67), kIpErrorInvalidParameter);
  EXPECT_NE(SetInterfaceMtu(testsupport::InterfaceIndex("phys") + 1000, 1400), kIpErrorSuccess);
  MibIfRow row;
  row.dwIndex = physIndex;
  ASSERT_EQ(GetIfEntry(&row), kIpErrorSuccess);
  EXPECT_EQ(row.dwMtu, 576u);
}

// A route's own MTU is part of its row, read and written: a route made from another's
// row (the gateway host route) keeps the limit.
TEST_F(PathMtu, RouteRowsCarryTheRoutesOwnMtu) {
  ASSERT_EQ(RunIp("route add 198.51.100.0/24 via 192.0.2.1 dev phys mtu 1300"), 0);
  SockAddrInet source = Address("192.0.2.10"), destination = Address("198.51.100.7"), chosen{};
  MibIpForwardRow2 best;
  ASSERT_EQ(GetBestRoute2(0, &source, &destination, &best, &chosen), kIpErrorSuccess);
  EXPECT_EQ(best.Mtu, 1300u);
  best.DestinationPrefix.Prefix = destination;
  best.DestinationPrefix.PrefixLength = 32;
  ASSERT_EQ(CreateIpForwardEntry2(&best), kIpErrorSuccess);
  EXPECT_NE(IpOutput("-o route show 198.51.100.7/32").find("mtu 1300"), std::string::npos)
      << IpOutput("-o route show");
  MibIpForwardRow2 plain;
  destination = Address("203.0.113.9");
  ASSERT_EQ(GetBestRoute2(0, &source, &destination, &plain, &chosen), kIpErrorSuccess);
  EXPECT_EQ(plain.Mtu, 0u);
}

}  // namespace
