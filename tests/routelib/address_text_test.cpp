/*
 * Tests PrefixAddressToText, which writes the network or broadcast address of an address over a
 * prefix for either family. It also tests the Inet_pton and Inet_ntop conversions between text and
 * bytes. Prefixed fills the output with 'x' first, so a refusal must visibly clear it to an empty
 * string.
 */
#include "routelib/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "routelib/merivel.h"

using merivel::PrefixAddressToText;

namespace {

struct PrefixCase {
  const char* address;
  unsigned prefix;
  int mode;
  // A case with nullptr expects PrefixAddressToText to return false.
  const char* expected;  // nullptr: the text is refused
};

std::string Prefixed(const PrefixCase& c) {
  char out[merivel::kAddressTextSize];
  // Filling the buffer with 'x' shows whether a refused call really writes the empty string.
  std::memset(out, 'x', sizeof(out));
  if (!PrefixAddressToText(c.address, c.prefix, out, c.mode)) {
    EXPECT_EQ(out[0], '\0') << "a refused text leaves an empty output";
    return "<refused>";
  }
  return out;
}

}  // namespace

TEST(PrefixAddressText, NetworkAndBroadcastAddressesOverPrefixTable) {
  const PrefixCase cases[] = {
      {"10.1.2.3", 0, 0, "0.0.0.0"},
      {"10.1.2.3", 1, 0, "0.0.0.0"},
      {"200.1.2.3", 1, 0, "128.0.0.0"},
      {"10.1.2.3", 8, 0, "10.0.0.0"},
      {"10.1.2.3", 24, 0, "10.1.2.0"},
      {"10.1.2.3", 24, 1, "10.1.2.255"},
      {"10.1.2.3", 1, 1, "127.255.255.255"},
      {"172.16.77.9", 20, 0, "172.16.64.0"},
      {"172.16.77.9", 20, 1, "172.16.79.255"},
      {"10.1.2.3", 31, 1, "10.1.2.3"},
      {"10.1.2.3", 32, 0, "10.1.2.3"},
      {"10.1.2.3", 32, 1, "10.1.2.3"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 0, 0, "::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 16, 0, "2001::"},
      {"fe80::1234:5678", 16, 0, "fe80::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 33, 0, "2001:db8:8000::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 48, 0, "2001:db8:aaaa::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 64, 0, "2001:db8:aaaa:bbbb::"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 127, 0, "2001:db8:aaaa:bbbb:cccc:dddd:eeee:fffe"},
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 128, 0, "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
      // Classic dotted-decimal forms are numbers, not errors.
      {"10.258", 16, 0, "10.0.0.0"},
      // Prefixes past the family's length, and texts that are no address.
      {"10.1.2.3", 33, 0, nullptr},
      {"10.1.2.3", 128, 0, nullptr},
      {"2001:db8::1", 129, 0, nullptr},
      {"", 24, 0, nullptr},
      {"10.1.2.", 24, 0, nullptr},
      {"10.1.2.3.4", 24, 0, nullptr},
      {"host.example", 24, 0, nullptr},
      {"2001:db8:::1", 64, 0, nullptr},
      {"fe80::1%eth0", 64, 0, nullptr},
  };
  // The trace shows address, prefix and mode for each failing case.
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix) + " mode " +
                 std::to_string(c.mode));
    EXPECT_EQ(Prefixed(c), c.expected ? c.expected : "<refused>");
  }
}

TEST(PrefixAddressText, EveryIpv6PrefixKeepsExactlyItsBits) {
  // All ones: the network of prefix p has exactly p one-bits.
  const char* all = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // All 129 prefixes are tried. Parsing the output back and counting its one-bits proves each
  // prefix keeps exactly its own bits.
  for (unsigned p = 0; p <= 128; ++p) {
    char out[merivel::kAddressTextSize];
    ASSERT_TRUE(PrefixAddressToText(all, p, out, merivel::kPrefixNetwork)) << p;
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, out, &a), 1) << out;
    int ones = 0;
    for (uint8_t b : a.s6_addr) ones += __builtin_popcount(b);
    EXPECT_EQ(ones, static_cast<int>(p)) << out;
  }
}

TEST(PrefixAddressText, EveryIpv4PrefixGivesNetworkAndBroadcast) {
  for (unsigned p = 1; p <= 32; ++p) {
    char net[merivel::kAddressTextSize], bc[merivel::kAddressTextSize];
    ASSERT_TRUE(PrefixAddressToText("165.90.165.90", p, net, merivel::kPrefixNetwork));
    ASSERT_TRUE(PrefixAddressToText("165.90.165.90", p, bc, merivel::kPrefixBroadcast));
    // Prefix 32 is handled alone because shifting 1u by 32 is undefined in C++.
    const uint32_t mask = p == 32 ? 0xFFFFFFFFu : ~((1u << (32 - p)) - 1);
    const uint32_t addr = 0xA55AA55Au;
    in_addr n{}, b{};
    ASSERT_EQ(inet_pton(AF_INET, net, &n), 1);
    ASSERT_EQ(inet_pton(AF_INET, bc, &b), 1);
    EXPECT_EQ(ntohl(n.s_addr), addr & mask) << p;
    // The broadcast is the address with every host bit set: addr | ~mask.
    EXPECT_EQ(ntohl(b.s_addr), addr | ~mask) << p;
  }
}

TEST(AddressConversions, PresentationAndNetworkFormsRoundTrip) {
  struct Case {
    int family;
    const char* text;
    const char* canonical;
  } cases[] = {
      {AF_INET, "0.0.0.0", "0.0.0.0"},
      {AF_INET, "192.168.1.254", "192.168.1.254"},
      {AF_INET, "255.255.255.255", "255.255.255.255"},
      {AF_INET6, "::", "::"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "FE80:0:0:0:0:0:0:8", "fe80::8"},
      {AF_INET6, "2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {AF_INET6, "::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t bytes[16] = {};
    ASSERT_EQ(Inet_pton(c.family, c.text, bytes), 1);
    char out[merivel::kAddressTextSize];
    // Each text must parse and print back in its canonical form: lowercase hex, the longest run of
    // zero groups shortened, and IPv4-mapped addresses in dotted form.
    ASSERT_EQ(Inet_ntop(c.family, bytes, out, sizeof(out)), out);
    EXPECT_STREQ(out, c.canonical);
  }
}

TEST(AddressConversions, InvalidTextsAndFamiliesAreRefused) {
  uint8_t bytes[16];
  // Bad text gives 0, and only an unknown family gives -1. Unlike PrefixAddressToText, which takes
  // "10.258", Inet_pton refuses the short form "10.1".
  EXPECT_EQ(Inet_pton(AF_INET, "256.1.1.1", bytes), 0);
  EXPECT_EQ(Inet_pton(AF_INET, "10.1", bytes), 0);
  EXPECT_EQ(Inet_pton(AF_INET, "", bytes), 0);
  EXPECT_EQ(Inet_pton(AF_INET6, "2001:db8::1::2", bytes), 0);
  EXPECT_EQ(Inet_pton(AF_INET6, "10.1.2.3", bytes), 0);
  EXPECT_EQ(Inet_pton(12345, "10.1.2.3", bytes), -1);
  char small[8];
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // "2001:db8::1" needs 12 bytes with its terminator, so an 8-byte buffer makes Inet_ntop return
  // nullptr.
  EXPECT_EQ(Inet_ntop(AF_INET6, v6, small, sizeof(small)), nullptr) << "a buffer too small";
}
