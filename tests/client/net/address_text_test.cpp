/*
 * Table-driven tests of the address-text helpers. They mask an address to its prefix, raise the
 * network part by one, merge a network's prefix bytes into a host address, count a mask's leading
 * ones, tell the family from text, and check whether two networks overlap. Each parameterised
 * suite names its cases from the address and prefix through CaseName. IPv4 and IPv6 texts go
 * through the same functions, and the output text is compared in canonical form.
 */
#include "client/net/address_text.h"
#include "support/test_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PrefixCase {
  const char* address;
  unsigned prefix;
  const char* expected;
};

class NetworkAddress : public testing::TestWithParam<PrefixCase> {};

TEST_P(NetworkAddress, KeepsOnlyThePrefixBits) {
  const PrefixCase& c = GetParam();
  // Prefilled so a write that should not happen would show.
  char out[kAddressTextSize] = "unchanged";
  EXPECT_EQ(GetNetworkAddress(c.address, c.prefix, out), 1);
  EXPECT_STREQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetworkAddress,
    testing::Values(PrefixCase{"192.168.1.23", 24, "192.168.1.0"},
                    PrefixCase{"192.168.1.23", 40, "192.168.1.23"},
                    PrefixCase{"192.168.1.23", 32, "192.168.1.23"},
                    PrefixCase{"172.16.5.4", 20, "172.16.0.0"},
                    PrefixCase{"172.31.255.4", 12, "172.16.0.0"},
                    PrefixCase{"10.1.2.3", 0, "0.0.0.0"},
                    PrefixCase{"2001:db8:1:2::5", 64, "2001:db8:1:2::"},
                    PrefixCase{"2001:db8:f123::5", 36, "2001:db8:f000::"},
                    PrefixCase{"2001:db8::5", 200, "2001:db8::5"},
                    // A text written with leading zeros comes out canonical, so it
                    // never equals the gateway's non-canonical text.
                    PrefixCase{"2001:0db8::", 128, "2001:db8::"}),
    [](const auto& info) {
      return testsupport::CaseName({info.param.address, "Prefix", std::to_string(info.param.prefix)});
    });

TEST(NetworkAddressOfNull, LeavesTheOutputAlone) {
  char out[kAddressTextSize] = "kept";
  // A null address must leave out untouched; the return value is not checked.
  GetNetworkAddress(nullptr, 24, out);
  EXPECT_STREQ(out, "kept");
}

struct IncrementCase {
  const char* address;
  unsigned prefix;
  const char* expected;
  int changed;
};

class Increment : public testing::TestWithParam<IncrementCase> {};

TEST_P(Increment, RaisesTheLastWholeBytesNotAt255) {
  const IncrementCase& c = GetParam();
  char out[kAddressTextSize] = {};
  EXPECT_EQ(IncrementAddress(c.address, c.prefix, out), c.changed);
  EXPECT_STREQ(out, c.expected);
}

// The last whole prefix byte not at 255 is raised: /30 raises byte 3 because byte 4 is partial,
// and 10.255/16 raises the 10; all 255, or /7 with no whole byte, gives 0 and the input text.
INSTANTIATE_TEST_SUITE_P(
    Table, Increment,
    testing::Values(IncrementCase{"192.168.1.0", 24, "192.168.2.0", 1},
                    IncrementCase{"192.168.0.0", 16, "192.169.0.0", 1},
                    IncrementCase{"10.1.0.0", 8, "11.1.0.0", 1},
                    IncrementCase{"10.255.0.0", 16, "11.255.0.0", 1},
                    IncrementCase{"192.168.1.0", 30, "192.168.2.0", 1},
                    IncrementCase{"255.255.255.0", 24, "255.255.255.0", 0},
                    IncrementCase{"10.1.0.0", 7, "10.1.0.0", 0},
                    IncrementCase{"2001:db8:1::", 48, "2001:db8:2::", 1},
                    IncrementCase{"2001:db8:ffff::", 48, "2001:db9:ffff::", 1}),
    [](const auto& info) {
      return testsupport::CaseName({info.param.address, "Prefix", std::to_string(info.param.prefix)});
    });

struct MergeCase {
  const char* host;
  unsigned prefix;
  const char* network;
  const char* expected;
};

class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, TakesWholePrefixBytesFromTheNetwork) {
  const MergeCase& c = GetParam();
  char out[kAddressTextSize] = {};
  MergeNetworkAndHost(c.host, c.prefix, c.network, out);
  EXPECT_STREQ(out, c.expected);
}

// Whole prefix bytes come from the network, the rest from the host: /20 takes two bytes, so the
// host's 18 stays.
INSTANTIATE_TEST_SUITE_P(
    Table, Merge,
    testing::Values(MergeCase{"192.168.2.10", 24, "192.168.1.0", "192.168.1.10"},
                    MergeCase{"192.169.3.4", 16, "192.168.0.0", "192.168.3.4"},
                    // The partial byte of a /20 comes from the host.
                    MergeCase{"11.1.18.5", 20, "10.1.16.0", "10.1.18.5"},
                    MergeCase{"2001:db8:2::7", 48, "2001:db8:1::", "2001:db8:1::7"}),
    [](const auto& info) {
      return testsupport::CaseName({info.param.host, "Prefix", std::to_string(info.param.prefix)});
    });

TEST(MaskPrefix, CountsLeadingOnesOfTheMask) {
  struct {
    uint8_t mask[4];
    int expected;
  } cases[] = {{{255, 255, 240, 0}, 20}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},
               {{255, 255, 255, 0}, 24}, {{255, 128, 0, 0}, 9},      {{255, 0, 255, 0}, 8}};
  for (const auto& c : cases) EXPECT_EQ(MaskToPrefixLength(c.mask), c.expected);
}

TEST(AddressFamily, IsIpv6ExactlyWhenTheTextHoldsAColon) {
  EXPECT_EQ(GetAddressFamily("10.0.0.1"), kFamilyIpv4);
  EXPECT_EQ(GetAddressFamily("::1"), kFamilyIpv6);
  // Empty text holds no colon, so it counts as IPv4; only null gives 0.
  EXPECT_EQ(GetAddressFamily(""), kFamilyIpv4);
  EXPECT_EQ(GetAddressFamily(nullptr), 0);
}

TEST(NetworkOverlap, HoldsWhenOneNetworkContainsTheOther) {
  AddressBytes a = ParseAddressText("192.168.0.0");
  AddressBytes b = ParseAddressText("192.168.2.0");
  AddressBytes c = ParseAddressText("192.169.0.0");
  AddressBytes v6 = ParseAddressText("::");
  EXPECT_TRUE(NetworksOverlap(a, 16, b, 24));
  EXPECT_TRUE(NetworksOverlap(b, 24, a, 16));
  EXPECT_FALSE(NetworksOverlap(b, 24, c, 16));
  // An IPv4 and an IPv6 network do not overlap, even at prefix 0.
  EXPECT_FALSE(NetworksOverlap(a, 16, v6, 0));
}

}  // namespace
