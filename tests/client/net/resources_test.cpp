/*
 * Tests how the UserResource reply's resource groups become table entries and then host routes.
 * FillFromGroups allocates once for every item and then runs the IP and ShortCut processors per
 * group; the ResourceReply tests check the parsed entries, range caps and skipped items.
 * FakeRouteHost swaps resourceHostOps for fakes that log each add and delete into routeLog, so the
 * ResourceRoutes and UserResourceReply tables can compare exact call sequences, the replacement
 * networks chosen for resources overlapping the physical network, and the fullTunnel and
 * overlapFound flags. KernelResourceRoutes runs the real route library on a private namespace's
 * tables. resourceHostOps, OnlyVPN, fullTunnel and TunnelInfo are shared globals, so every fixture
 * saves or resets them.
 */
#include "client/net/resources.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/core/json_items.h"
#include "client/core/local_address.h"
#include "client/core/tunnel_info.h"
#include "client/net/packet_mapping.h"
#include "client/net/route_library.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/setup_replies.h"
#include "platform/paths.h"
#include "support/netns.h"
#include "support/test_names.h"

namespace {

// ---- Filling the tables from the reply's groups --------------------------------

using Json = JsonDocument;

// The JsonDocument owns the parsed tree; text that is not JSON gives a null document, since
// cJSON_Parse returns null on failure.
Json Parse(const char* text) { return Json(cJSON_Parse(text)); }

// Fills the tables as the reply parser does: one allocation for every item of every
// group, then the "IP" items and the "ShortCut" items of each group in turn.
void FillFromGroups(const char* groupsJson) {
  // cJSON_GetObjectItem matches keys whatever their case and cJSON_GetArraySize gives 0 for a
  // missing array, so a group with "ip" or with no ShortCut is counted correctly.
  Json groups = Parse(groupsJson);
  ASSERT_TRUE(cJSON_IsArray(groups.get()));
  int count = 0;
  const cJSON* g = nullptr;
  cJSON_ArrayForEach(g, groups.get()) {
    count += cJSON_GetArraySize(cJSON_GetObjectItem(g, "IP"));
    count += cJSON_GetArraySize(cJSON_GetObjectItem(g, "ShortCut"));
  }
  // The tables are sized to the total count before any processor runs, because the processors only
  // fill slots already allocated.
  ASSERT_EQ(AllocateResourceTables(count), 1);
  cJSON_ArrayForEach(g, groups.get()) {
    ProcessIpResource(g);
    ProcessShortCutResource(g);
  }
}

class ResourceReply : public testing::Test {
 protected:
  void TearDown() override { ReleaseResourceTables(); }
  const ResourceEntry& At(int i) { return TunnelInfo.resources[i]; }
};

TEST_F(ResourceReply, IpItemsComeBeforeShortCutsOfTheirGroup) {
  FillFromGroups(R"([{"ShortCut":[{"Host":"10.2.2.2","URLPort":80,"URLProtocol":6}],
                      "IP":[{"Net":"10.0.0.0","Mask":"255.0.0.0","access_contrl":0},
                            {"Net":"2001:db8::","Mask":32,"access_contrl":0}]},
                     {"ip":[{"net":"172.16.0.0","mask":"255.255.240.0","ACCESS_CONTRL":0}]}])");
  ASSERT_EQ(TunnelInfo.resourceCount, 4);
  EXPECT_STREQ(At(0).network, "10.0.0.0");
  EXPECT_STREQ(At(0).mask, "255.0.0.0");
  EXPECT_EQ(At(0).prefixLength, 8);
  EXPECT_STREQ(At(1).network, "2001:db8::");
  EXPECT_STREQ(At(1).mask, "");
  EXPECT_EQ(At(1).prefixLength, 32);
  EXPECT_STREQ(At(2).network, "10.2.2.2");
  // Keys are matched whatever their case.
  EXPECT_STREQ(At(3).network, "172.16.0.0");
  EXPECT_EQ(At(3).prefixLength, 20);
}

// With access_contrl 0 the TCP ranges are not read, so tcpCount stays 0 even though the item lists
// three.
TEST_F(ResourceReply, RangesAreReadOnlyUnderAccessControl) {
  FillFromGroups(R"([{"IP":[{"Net":"10.0.0.0","Mask":"255.0.0.0","access_contrl":0,
                             "TCP":{"Number":3,"Range":[{"Min":1,"Max":2},{"Min":3,"Max":4},{"Min":5,"Max":6}]}}]}])");
  ASSERT_EQ(TunnelInfo.resourceCount, 1);
  EXPECT_EQ(At(0).accessControl, 0);
  EXPECT_EQ(At(0).tcpCount, 0);
}

// Range k runs from 1000 + k to 2000 + k; for example, Ranges(2) gives
// [{"Min":1000,"Max":2000},{"Min":1001,"Max":2001}].
std::string Ranges(int n) {
  std::string s = "[";
  for (int k = 0; k < n; ++k) {
    if (k) s += ",";
    s += "{\"Min\":" + std::to_string(1000 + k) + ",\"Max\":" + std::to_string(2000 + k) + "}";
  }
  return s + "]";
}

struct CapCase {
  const char* key;
  int number;
  int elements;
  int expected;
};

class RangeCaps : public ResourceReply, public testing::WithParamInterface<CapCase> {};

// Builds one IP item under access control with "Number" and a "Range" array of the given sizes
// under the case's key.
TEST_P(RangeCaps, TakeNoMoreThanTheTableTheNumberOrTheRangeArray) {
  const CapCase& c = GetParam();
  std::string reply = std::string(R"([{"IP":[{"Net":"10.0.0.0","Mask":"255.0.0.0","access_contrl":1,")") +
                      c.key + R"(":{"Number":)" + std::to_string(c.number) +
                      R"(,"Range":)" + Ranges(c.elements) + "}}]}]";
  FillFromGroups(reply.c_str());
  ASSERT_EQ(TunnelInfo.resourceCount, 1);
  const ResourceEntry& e = At(0);
  int32_t got = std::strcmp(c.key, "TCP") == 0 ? e.tcpCount
                : std::strcmp(c.key, "UDP") == 0 ? e.udpCount
                                                 : e.protocolCount;
  EXPECT_EQ(got, c.expected);
  if (std::strcmp(c.key, "TCP") == 0 && got > 0) {
    // The last kept range is element got - 1 of the array, showing ranges are taken in order from
    // the front.
    EXPECT_EQ(e.tcpRanges[got - 1].min, 1000 + got - 1);
    EXPECT_EQ(e.tcpRanges[got - 1].max, 2000 + got - 1);
  }
  if (std::strcmp(c.key, "Protocol") == 0 && got > 0) {
    // Protocol numbers are cut to 8 bits.
    EXPECT_EQ(e.protocolRanges[0].min, 1000 % 256);
  }
}

// The kept count is the smallest of Number, the array length and the table size, with a negative
// Number giving 0. For example, TCP 12/12 keeps 9, UDP 12/12 keeps 8, Protocol 10/10 keeps 8, TCP
// 5/3 keeps 3 and UDP 2/5 keeps 2.
INSTANTIATE_TEST_SUITE_P(Table, RangeCaps,
                         testing::Values(CapCase{"TCP", 12, 12, 9}, CapCase{"TCP", 5, 3, 3},
                                         CapCase{"TCP", 9, 9, 9}, CapCase{"UDP", 12, 12, 8},
                                         CapCase{"UDP", 2, 5, 2}, CapCase{"Protocol", 10, 10, 8},
                                         CapCase{"Protocol", -3, 4, 0}),
                         [](const auto& info) {
                           return testsupport::CaseName({info.param.key, "Number", std::to_string(info.param.number),
                                                         "Ranges", std::to_string(info.param.elements)});
                         });

TEST_F(ResourceReply, ShortCutRangesOnlyForUrlProtocolTcp) {
  FillFromGroups(R"([{"ShortCut":[
      {"Host":"10.2.2.2","URLPort":443,"URLProtocol":6,
       "Port":{"Number":2,"Range":[{"Min":8000,"Max":8010},{"Min":9000,"Max":9000}]}},
      {"Host":"10.3.3.3","URLPort":53,"URLProtocol":17,
       "Port":{"Number":1,"Range":[{"Min":1,"Max":2}]}},
      {"Host":"fd00::7","URLPort":80,"URLProtocol":6,"Port":{"Number":20,"Range":[]}}]}])");
  ASSERT_EQ(TunnelInfo.resourceCount, 3);
  EXPECT_EQ(At(0).accessControl, 1);
  EXPECT_STREQ(At(0).mask, "255.255.255.255");
  EXPECT_EQ(At(0).prefixLength, 32);
  ASSERT_EQ(At(0).tcpCount, 3);
  EXPECT_EQ(At(0).tcpRanges[0].min, 443);
  EXPECT_EQ(At(0).tcpRanges[0].max, 443);
  EXPECT_EQ(At(0).tcpRanges[2].min, 9000);
  EXPECT_EQ(At(1).accessControl, 1);
  EXPECT_EQ(At(1).tcpCount + At(1).udpCount + At(1).protocolCount, 0);
  EXPECT_EQ(At(2).prefixLength, 128);
  EXPECT_STREQ(At(2).mask, "");
  EXPECT_EQ(At(2).tcpCount, 1);
}

// URLPort takes the first of the nine slots, so only 8 of the 12 Port ranges fit and slot 8 holds
// the eighth, with Min 1000 + 7.
TEST_F(ResourceReply, ShortCutPortsFillAtMostNineTcpRanges) {
  std::string reply = R"([{"ShortCut":[{"Host":"10.2.2.2","URLPort":1,"URLProtocol":6,"Port":{"Number":12,"Range":)" +
                      Ranges(12) + "}}]}]";
  FillFromGroups(reply.c_str());
  ASSERT_EQ(TunnelInfo.resourceCount, 1);
  EXPECT_EQ(At(0).tcpCount, 9);
  EXPECT_EQ(At(0).tcpRanges[8].min, 1007);
}

// Each skipped item lacks a part or has the wrong type: no mask, a numeric Net, an IPv4 mask given
// as a number, an unparsable or overlong Net, no access_contrl, an IPv6 mask given as text, and
// shortcuts without Host, without URLPort or not an object. In the kept item, the non-object range
// element is skipped, so one TCP range remains.
TEST_F(ResourceReply, MalformedItemsAreSkipped) {
  FillFromGroups(R"([{"IP":[{"Net":"10.0.0.0","access_contrl":0},
                            {"Net":5,"Mask":"255.0.0.0","access_contrl":0},
                            {"Net":"10.0.0.0","Mask":24,"access_contrl":0},
                            {"Net":"not an address","Mask":"255.0.0.0","access_contrl":0},
                            {"Net":"10.0.0.0","Mask":"255.0.0.0"},
                            {"Net":"2001:db8::","Mask":"64","access_contrl":0},
                            {"Net":"1234567890123456789012345678901234567890123456789012345678901234567890","Mask":"255.0.0.0","access_contrl":0},
                            {"Net":"11.0.0.0","Mask":"255.0.0.0","access_contrl":1,"TCP":{"Number":2,"Range":[{"Min":1,"Max":2},"x"]}}],
                      "ShortCut":[{"URLPort":1,"URLProtocol":6},{"Host":"10.1.1.1","URLProtocol":6},7]}])");
  ASSERT_EQ(TunnelInfo.resourceCount, 1);
  EXPECT_STREQ(At(0).network, "11.0.0.0");
  EXPECT_EQ(At(0).tcpCount, 1);
}

// With a table of one, the second IP item must not be written past it.
TEST_F(ResourceReply, ItemsBeyondTheAllocatedTablesAreNotWritten) {
  ASSERT_EQ(AllocateResourceTables(1), 1);
  Json group = Parse(R"({"IP":[{"Net":"10.0.0.0","Mask":"255.0.0.0","access_contrl":0},
                               {"Net":"11.0.0.0","Mask":"255.0.0.0","access_contrl":0}]})");
  ProcessIpResource(group.get());
  ProcessShortCutResource(group.get());
  EXPECT_EQ(TunnelInfo.resourceCount, 1);
}

// ---- Routes ---------------------------------------------------------------------

struct RouteLog {
  std::vector<std::string> calls;
  std::set<std::string> installed;
};
// The fakes are plain functions stored in resourceHostOps, so the only state they can reach is
// these globals.
RouteLog routeLog;
// Read by the legacyMode lambda, which has no capture so it can be stored as a plain function.
int32_t legacy = 0;

// inet_ntoa formats into a buffer of its own, which is copied into the returned string at once.
std::string V4(uint32_t networkOrder) {
  in_addr a{networkOrder};
  return inet_ntoa(a);
}

// Logs "add" or "del" with the route as "destination/prefix ifINDEX" and always reports success.
int32_t FakeTapdevRoute(uint32_t index, const char* destination, uint8_t prefix, int32_t add) {
  std::string route = std::string(destination) + "/" + std::to_string(prefix) + " if" +
                      std::to_string(index);
  routeLog.calls.push_back((add ? "add " : "del ") + route);
  if (add) routeLog.installed.insert(route);
  else routeLog.installed.erase(route);
  return 1;
}

// Logs the IPv4 route as "destination mask M via G", formatting each address from network byte
// order.
uint32_t FakeIpv4Route(uint32_t destination, uint32_t mask, uint32_t nextHop, int32_t add) {
  std::string route = V4(destination) + " mask " + V4(mask) + " via " + V4(nextHop);
  routeLog.calls.push_back((add ? "add " : "del ") + route);
  if (add) routeLog.installed.insert(route);
  else routeLog.installed.erase(route);
  return 1;
}

struct Grant {
  const char* network;
  const char* mask;  // IPv4 mask text, or null for IPv6
  uint16_t prefix;   // used for IPv6
};

// A route case: the physical network and prefix, the grants loaded as entries, OnlyVPN and legacy
// mode, and the expected calls, mapped networks and flags.
struct RouteCase {
  const char* name;
  const char* local;
  uint16_t localPrefix;
  std::vector<Grant> grants;
  int32_t onlyVpn;
  int32_t legacyMode;
  std::vector<std::string> expectedCalls;
  std::vector<const char*> expectedMapped;  // "" for no route
  int32_t expectedFullTunnel;
  int32_t expectedOverlap;
};

// The host's route operations replaced by the fakes above.
class FakeRouteHost : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = resourceHostOps;
    savedOnlyVpn_ = OnlyVPN;
    routeLog = {};
    resourceHostOps.setTapdevRoute = FakeTapdevRoute;
    resourceHostOps.setIpv4Route = FakeIpv4Route;
    resourceHostOps.tapInterfaceIndex = [] { return uint32_t{5}; };
    resourceHostOps.legacyMode = [] { return legacy; };
    std::strcpy(TunnelInfo.routeGateway, "10.8.0.2");
    TunnelInfo.overlapFound = 0;
  }
  // Everything SetUp changed, and the flags the route step sets, go back so later tests start from
  // the same globals.
  void TearDown() override {
    ReleaseResourceTables();
    resourceHostOps = saved_;
    OnlyVPN = savedOnlyVpn_;
    legacy = 0;
    fullTunnel = 0;
    TunnelInfo.overlapFound = 0;
  }
  ResourceHostOps saved_{};
  int32_t savedOnlyVpn_ = -1;
};

class ResourceRoutes : public FakeRouteHost, public testing::WithParamInterface<RouteCase> {
 protected:
  // Entries are written straight into the tables without the reply parser; an IPv4 mask text is
  // turned into a prefix length from its bytes, and an IPv6 grant gives its prefix directly.
  void Load(const RouteCase& c) {
    std::strcpy(physicalNetwork, c.local);
    physicalPrefixLength = c.localPrefix;
    OnlyVPN = c.onlyVpn;
    legacy = c.legacyMode;
    ASSERT_EQ(AllocateResourceTables(static_cast<int32_t>(c.grants.size())), 1);
    for (const Grant& g : c.grants) {
      ResourceEntry& e = TunnelInfo.resources[TunnelInfo.resourceCount++];
      std::strcpy(e.network, g.network);
      if (g.mask) {
        std::strcpy(e.mask, g.mask);
        in_addr m{};
        inet_pton(AF_INET, g.mask, &m);
        e.prefixLength = MaskToPrefixLength(reinterpret_cast<const uint8_t*>(&m));
      } else {
        e.prefixLength = g.prefix;
      }
    }
  }
};

TEST_P(ResourceRoutes, BecomeTheRightRoutesAndReplacements) {
  const RouteCase& c = GetParam();
  Load(c);
  // Both flags must be recomputed by the route step, so a stale value here shows when a case fails
  // to clear fullTunnel.
  fullTunnel = 1;  // left over from an earlier session
  EXPECT_EQ(SetIpResourceRoutes(), 0);
  EXPECT_EQ(routeLog.calls, c.expectedCalls);
  ASSERT_EQ(c.expectedMapped.size(), c.grants.size());
  for (size_t i = 0; i < c.grants.size(); ++i) {
    EXPECT_STREQ(TunnelInfo.resourceRoutes[i].mappedNetwork, c.expectedMapped[i]) << "entry " << i;
  }
  EXPECT_EQ(fullTunnel, c.expectedFullTunnel);
  EXPECT_EQ(TunnelInfo.overlapFound, c.expectedOverlap);

  // The teardown removes exactly what was added, the full-tunnel halves excepted
  // (the session teardown deletes those).
  std::set<std::string> fullTunnelRoutes;
  for (const std::string& r : routeLog.installed)
    if (r.find(" mask 128.0.0.0 ") != std::string::npos || r.rfind("::/0", 0) == 0)
      fullTunnelRoutes.insert(r);
  EXPECT_EQ(DeleteIpResourceRoute(), 1);
  EXPECT_EQ(routeLog.installed, fullTunnelRoutes);
}

const RouteCase kRouteCases[] = {
    {"FullTunnel", "192.168.1.0", 24, {{"0.0.0.0", "0.0.0.0", 0}}, 0, 0,
     {"add 0.0.0.0 mask 128.0.0.0 via 10.8.0.2", "add 128.0.0.0 mask 128.0.0.0 via 10.8.0.2"},
     {""}, 1, 0},
    {"FullTunnelAlreadyThereWithOnlyVpn", "192.168.1.0", 24, {{"0.0.0.0", "0.0.0.0", 0}}, 1, 0,
     {}, {""}, 0, 0},
    {"Ipv6FullTunnel", "192.168.1.0", 24, {{"::", nullptr, 0}}, 0, 0, {"add ::/0 if5"}, {""}, 1, 0},
    {"Ipv6FullTunnelNotInLegacyMode", "192.168.1.0", 24, {{"::", nullptr, 0}}, 0, 1, {}, {""}, 0, 0},
    {"OtherSpecialNetworksGetNoRoute", "192.168.1.0", 24,
     {{"0.0.0.0", "255.0.0.0", 0}, {"255.255.255.255", "255.255.255.255", 0}, {"ff00::", nullptr, 8}},
     0, 0, {}, {"", "", ""}, 0, 0},
    {"SingleHostInsideLocalNetworkIsRoutedUnchanged", "192.168.1.0", 24,
     {{"192.168.1.10", "255.255.255.255", 0}, {"2001:db8::1", nullptr, 128}}, 0, 0,
     {"add 192.168.1.10/32 if5", "add 2001:db8::1/128 if5"}, {"192.168.1.10", "2001:db8::1"}, 0, 0},
    {"NetworksOutsideTheLocalOne", "192.168.1.0", 24,
     {{"10.0.0.0", "255.0.0.0", 0}, {"2001:db8:7::", nullptr, 48}}, 0, 0,
     {"add 10.0.0.0/8 if5", "add 2001:db8:7::/48 if5"}, {"10.0.0.0", "2001:db8:7::"}, 0, 0},
    {"ResourceInsideTheLocalNetwork", "192.168.1.0", 24, {{"192.168.1.0", "255.255.255.0", 0}}, 0, 0,
     {"add 192.168.2.0/24 if5"}, {"192.168.2.0"}, 0, 1},
    {"LocalNetworkInsideTheResource", "192.168.1.0", 24, {{"192.168.0.0", "255.255.0.0", 0}}, 0, 0,
     {"add 192.169.0.0/16 if5"}, {"192.169.0.0"}, 0, 1},
    {"SmallerResourceInALargeLocalNetwork", "10.0.0.0", 8, {{"10.1.0.0", "255.255.0.0", 0}}, 0, 0,
     {"add 11.1.0.0/16 if5"}, {"11.1.0.0"}, 0, 1},
    {"Ipv6PrefixOverlap", "2001:db8:1::", 48, {{"2001:db8:1::", nullptr, 48}, {"2001:db8::", nullptr, 32}},
     0, 0, {"add 2001:db8:2::/48 if5", "add 2001:db9::/32 if5"}, {"2001:db8:2::", "2001:db9::"}, 0, 1},
    {"CandidatesSkipEarlierResources", "192.168.1.0", 24,
     {{"192.168.3.0", "255.255.255.0", 0}, {"192.168.2.0", "255.255.255.0", 0},
      {"192.168.1.0", "255.255.255.0", 0}},
     0, 0, {"add 192.168.3.0/24 if5", "add 192.168.2.0/24 if5", "add 192.168.4.0/24 if5"},
     {"192.168.3.0", "192.168.2.0", "192.168.4.0"}, 0, 1},
    // A later resource's network is never handed out as a replacement.
    {"CandidatesSkipLaterResources", "192.168.1.0", 24,
     {{"192.168.1.0", "255.255.255.0", 0}, {"192.168.2.0", "255.255.255.0", 0}}, 0, 0,
     {"add 192.168.3.0/24 if5", "add 192.168.2.0/24 if5"}, {"192.168.3.0", "192.168.2.0"}, 0, 1},
    // Nor one that a host resource lies in, nor one another replacement took.
    {"CandidatesSkipHostsAndEarlierReplacements", "192.168.1.0", 24,
     {{"192.168.1.0", "255.255.255.0", 0}, {"192.168.1.0", "255.255.255.128", 0},
      {"192.168.3.7", "255.255.255.255", 0}},
     0, 0, {"add 192.168.2.0/24 if5", "add 192.168.4.0/25 if5", "add 192.168.3.7/32 if5"},
     {"192.168.2.0", "192.168.4.0", "192.168.3.7"}, 0, 1},
    {"SeveralResourcesOverlapTheLocalNetwork", "10.20.0.0", 16,
     {{"10.0.0.0", "255.0.0.0", 0}, {"10.20.30.0", "255.255.255.0", 0}, {"10.20.0.0", "255.255.0.0", 0}},
     0, 0, {"add 11.0.0.0/8 if5", "add 10.21.30.0/24 if5", "add 10.22.0.0/16 if5"},
     {"11.0.0.0", "10.21.30.0", "10.22.0.0"}, 0, 1},
    // No byte of the prefix can be raised: the resource gets no route.
    {"NoReplacementPossible", "255.255.255.0", 24,
     {{"255.255.255.0", "255.255.255.0", 0}, {"10.0.0.0", "255.0.0.0", 0}}, 0, 0,
     {"add 10.0.0.0/8 if5"}, {"", "10.0.0.0"}, 0, 1},
    {"PrefixBelowOneByte", "10.0.0.0", 8, {{"0.0.0.0", "254.0.0.0", 0}, {"8.0.0.0", "248.0.0.0", 0}}, 0, 0,
     {}, {"", ""}, 0, 1},
    {"LegacyModeUsesTheIpv4RouteTable", "192.168.1.0", 24,
     {{"192.168.1.0", "255.255.255.0", 0}, {"10.0.0.0", "255.0.0.0", 0}, {"2001:db8::", nullptr, 32}},
     0, 1,
     {"add 192.168.2.0 mask 255.255.255.0 via 10.8.0.2", "add 10.0.0.0 mask 255.0.0.0 via 10.8.0.2"},
     {"192.168.2.0", "10.0.0.0", "2001:db8::"}, 0, 1},
};

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Table, ResourceRoutes, testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For every overlapping resource that got a replacement, checks the replacement is clear of the
// local network and of every other mapped network, whatever the case's inputs.
TEST_P(ResourceRoutes, ReplacementsAreUniqueAndClearOfTheLocalNetwork) {
  const RouteCase& c = GetParam();
  Load(c);
  SetIpResourceRoutes();
  AddressBytes local = ParseAddressText(physicalNetwork);
  for (int32_t i = 0; i < TunnelInfo.resourceCount; ++i) {
    const ResourceRoute& r = TunnelInfo.resourceRoutes[i];
    // A resource that does not overlap keeps its own network, which may lie inside the local one,
    // so only replacements are checked.
    if (!r.overlaps || r.mappedNetwork[0] == '\0') continue;
    AddressBytes mine = ParseAddressText(r.mappedNetwork);
    EXPECT_FALSE(NetworksOverlap(mine, r.prefixLength, local, physicalPrefixLength));
    for (int32_t j = 0; j < TunnelInfo.resourceCount; ++j) {
      const ResourceRoute& other = TunnelInfo.resourceRoutes[j];
      if (j == i || other.mappedNetwork[0] == '\0') continue;
      EXPECT_FALSE(NetworksOverlap(mine, r.prefixLength, ParseAddressText(other.mappedNetwork),
                                   other.prefixLength))
          << r.mappedNetwork << " and " << other.mappedNetwork;
    }
  }
}

// The overlapping example end to end: the route step decides the replacement and
// the packet path then uses it.
TEST(ResourceRoutesAndMapping, ASessionWithoutAFullTunnelResourceClearsTheFlag) {
  // With no fixture here, resourceHostOps and OnlyVPN are saved and restored by hand at the end.
  ResourceHostOps saved = resourceHostOps;
  resourceHostOps.setIpv4Route = FakeIpv4Route;
  resourceHostOps.setTapdevRoute = FakeTapdevRoute;
  int32_t savedOnlyVpn = OnlyVPN;
  OnlyVPN = 0;
  ASSERT_EQ(AllocateResourceTables(1), 1);
  TunnelInfo.resourceCount = 1;
  // Only the network is set, leaving the prefix length at whatever the allocation left it.
  std::strcpy(TunnelInfo.resources[0].network, "0.0.0.0");
  SetIpResourceRoutes();
  EXPECT_EQ(fullTunnel, 1);
  ASSERT_EQ(AllocateResourceTables(1), 1);
  TunnelInfo.resourceCount = 1;
  std::strcpy(TunnelInfo.resources[0].network, "10.0.0.0");
  TunnelInfo.resources[0].prefixLength = 8;
  SetIpResourceRoutes();
  EXPECT_EQ(fullTunnel, 0);
  ReleaseResourceTables();
  resourceHostOps = saved;
  OnlyVPN = savedOnlyVpn;
}

// ---- The whole reply -----------------------------------------------------------

std::string Reply(const std::string& body) {
  // Wraps the body in an HTTP response head whose Content-Length matches the body's size.
  return "HTTP/1.1 200 action/UserResource\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct ReplyCase {
  const char* name;
  const char* body;
  const char* local;
  uint16_t localPrefix;
  int32_t expectedResult;
  std::vector<std::string> expectedCalls;
  int32_t expectedCount;
  int32_t expectedFullTunnel;
};

class UserResourceReply : public FakeRouteHost,
                          public testing::WithParamInterface<ReplyCase> {};

TEST_P(UserResourceReply, BecomesTheRoutesOfItsResources) {
  const ReplyCase& c = GetParam();
  std::strcpy(physicalNetwork, c.local);
  physicalPrefixLength = c.localPrefix;
  OnlyVPN = 0;
  // Both flags start stale so each case shows what ProcessResource sets them to.
  fullTunnel = 1;  // left over from an earlier session
  TunnelInfo.overlapFound = 1;
  std::string reply = Reply(c.body);
  EXPECT_EQ(ProcessResource(reply.c_str()), c.expectedResult);
  EXPECT_EQ(routeLog.calls, c.expectedCalls);
  EXPECT_EQ(TunnelInfo.resourceCount, c.expectedCount);
  EXPECT_EQ(fullTunnel, c.expectedFullTunnel);
}

// Result -1 gives -4 and Result -2 gives -5, with no entries or routes even when groups are
// present; text that is not JSON gives -1; a reply without Result is handled as success. The
// overlap row gets the same replacements as the route table's cases.
const ReplyCase kReplies[] = {
    {"FullTunnel", R"({"ResourceGroups":[{"IP":[{"Net":"0.0.0.0","Mask":"0.0.0.0","access_contrl":0}]}]})",
     "192.168.1.0", 24, 0,
     {"add 0.0.0.0 mask 128.0.0.0 via 10.8.0.2", "add 128.0.0.0 mask 128.0.0.0 via 10.8.0.2"}, 1, 1},
    {"HostsAndNetworks",
     R"({"Result":0,"ResourceGroups":[{"IP":[{"Net":"10.0.0.0","Mask":"255.0.0.0","access_contrl":0}],
        "ShortCut":[{"Host":"172.16.2.2","URLPort":443,"URLProtocol":6},{"Host":"172.16.2.3","URLPort":53,"URLProtocol":17}]}]})",
     "192.168.1.0", 24, 0, {"add 10.0.0.0/8 if5", "add 172.16.2.2/32 if5", "add 172.16.2.3/32 if5"}, 3, 0},
    {"Ipv6Prefixes",
     R"({"ResourceGroups":[{"IP":[{"Net":"2001:db8:1::","Mask":48,"access_contrl":0}],"ShortCut":[{"Host":"fd00::7","URLPort":80,"URLProtocol":6}]},
                           {"IP":[{"Net":"::","Mask":0,"access_contrl":0}]}]})",
     "192.168.1.0", 24, 0, {"add 2001:db8:1::/48 if5", "add fd00::7/128 if5", "add ::/0 if5"}, 3, 1},
    {"OverlapsTheLocalNetwork",
     R"({"ResourceGroups":[{"IP":[{"Net":"192.168.1.0","Mask":"255.255.255.0","access_contrl":0},
                                  {"Net":"192.168.0.0","Mask":"255.255.0.0","access_contrl":0},
                                  {"Net":"192.168.1.10","Mask":"255.255.255.255","access_contrl":0}]}]})",
     "192.168.1.0", 24, 0, {"add 192.168.2.0/24 if5", "add 192.169.0.0/16 if5", "add 192.168.1.10/32 if5"}, 3, 0},
    {"EmptyGroups", R"({"ResourceGroups":[]})", "192.168.1.0", 24, 0, {}, 0, 0},
    {"LoginCancelled", R"({"Result":-1,"ResourceGroups":[{"IP":[{"Net":"10.0.0.0","Mask":"255.0.0.0","access_contrl":0}]}]})",
     "192.168.1.0", 24, -4, {}, 0, 0},
    {"AddressPoolUsedUp", R"({"Result":-2})", "192.168.1.0", 24, -5, {}, 0, 0},
    {"NotJson", R"(ResourceGroups)", "192.168.1.0", 24, -1, {}, 0, 0},
};

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Table, UserResourceReply, testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// The real route library on the kernel's tables: a TUN interface plays the adapter
// and a veth end the physical adapter, in a namespace of the test's own.
class KernelResourceRoutes : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    saved_ = resourceHostOps;
    tun_ = std::make_unique<testsupport::TunInterface>("tap0");
    ASSERT_TRUE(tun_->ok());
    ASSERT_EQ(testsupport::RunIp("link set tap0 up"), 0);
    ASSERT_EQ(testsupport::RunIp("addr add 10.8.0.2/24 dev tap0"), 0);
    ASSERT_EQ(testsupport::RunIp("link add phys type veth peer name peer"), 0);
    ASSERT_EQ(testsupport::RunIp("link set phys up"), 0);
    ASSERT_EQ(testsupport::RunIp("addr add 192.168.1.23/24 dev phys"), 0);
    device_ = TapDevice{};
    device_.interfaceIndex = tun_->index();
    tapDevice = &device_;
    std::strcpy(localAddress, "192.168.1.23");
    std::strcpy(TunnelInfo.routeGateway, "10.8.0.2");
    platform::SetProgramFolder(CORVANE_BINARY_DIR "/client/");
    ASSERT_EQ(BindRouteLibraryAtStartup(), 0);
    ASSERT_EQ(legacyMode, 0);
    savedOnlyVpn_ = OnlyVPN;
    OnlyVPN = 0;
  }
  // The library is unloaded and every global reset, in the reverse of SetUp's order.
  void TearDown() override {
    ReleaseResourceTables();
    tapDevice = nullptr;
    UnloadRouteLibrary();
    legacyMode = 0;
    resourceHostOps = saved_;
    OnlyVPN = savedOnlyVpn_;
    fullTunnel = 0;
    TunnelInfo.overlapFound = 0;
  }
  // One route per line for tap0 only, so routes on phys are not compared.
  static std::string Routes() { return testsupport::IpOutput("-4 -o route show dev tap0"); }
  static std::string Routes6() { return testsupport::IpOutput("-6 -o route show dev tap0"); }
  std::unique_ptr<testsupport::TunInterface> tun_;
  TapDevice device_{};
  ResourceHostOps saved_{};
  int32_t savedOnlyVpn_ = -1;
};

TEST_F(KernelResourceRoutes, AddsTheReplacementRoutesAndDeletesExactlyThose) {
  ASSERT_EQ(QueryPhysicalAdapter(), 1);
  EXPECT_EQ(physicalPrefixLength, 24);
  EXPECT_EQ(physicalIfIndex, testsupport::InterfaceIndex("phys"));
  EXPECT_STREQ(physicalNetwork, "192.168.1.0");

  std::string reply = Reply(R"({"ResourceGroups":[{"IP":[
      {"Net":"192.168.1.0","Mask":"255.255.255.0","access_contrl":0},
      {"Net":"10.20.0.0","Mask":"255.255.0.0","access_contrl":0},
      {"Net":"2001:db8:1::","Mask":48,"access_contrl":0}],
      "ShortCut":[{"Host":"172.16.9.9","URLPort":443,"URLProtocol":6}]}]})");
  std::string before = Routes();
  std::string before6 = Routes6();
  ASSERT_EQ(ProcessResource(reply.c_str()), 0);
  EXPECT_EQ(TunnelInfo.overlapFound, 1);
  std::string added = Routes();
  EXPECT_NE(added.find("192.168.2.0/24"), std::string::npos) << added;
  EXPECT_NE(added.find("10.20.0.0/16"), std::string::npos) << added;
  EXPECT_NE(added.find("172.16.9.9 "), std::string::npos) << added;
  EXPECT_EQ(added.find("192.168.1.0/24"), std::string::npos) << added;
  EXPECT_NE(Routes6().find("2001:db8:1::/48"), std::string::npos) << Routes6();

  // Comparing the full listings shows the teardown deleted exactly the routes the reply added, in
  // both families.
  EXPECT_EQ(DeleteIpResourceRoute(), 1);
  EXPECT_EQ(Routes(), before);
  EXPECT_EQ(Routes6(), before6);
}

TEST_F(KernelResourceRoutes, WindowsXpFindsThePhysicalPrefixInTheAddressTable) {
  // In legacy mode the prefix comes from the address table and the interface index is not looked
  // up, so the preset 77 must survive.
  legacyMode = 1;
  physicalPrefixLength = 0;
  physicalIfIndex = 77;
  ASSERT_EQ(QueryPhysicalAdapter(), 1);
  EXPECT_EQ(physicalPrefixLength, 24);
  EXPECT_EQ(physicalIfIndex, 77u) << "not looked up on this path";
  EXPECT_STREQ(physicalNetwork, "192.168.1.0");
  // An address no interface holds leaves the prefix as it was.
  std::strcpy(localAddress, "192.168.77.1");
  ASSERT_EQ(QueryPhysicalAdapter(), 1);
  EXPECT_EQ(physicalPrefixLength, 24);
  EXPECT_STREQ(physicalNetwork, "192.168.77.0");
}

}  // namespace
