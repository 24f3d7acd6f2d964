// Reply kinds of the control connection: names, TunnelInfo, UserResource, SAInfo.
#include "client/tunnel/control_replies.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/core/tunnel_info.h"
#include "client/net/resources.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

namespace {

// Wraps a JSON body in a TUNNEL_INFO status line with an exact Content-Length. The parser takes
// the JSON after the header's blank line; without that blank line it fails, as checked at the end
// of the malformed case.
std::string JsonReply(const std::string& body) {
  return "HTTP/1.1 200 SSLVPN_IP_TUNNEL_INFO\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// SetUp clears the TunnelInfo texts, DNS table and prefix, sets overlapFound to 1, and sets the
// four global flags to -1, so a test can see which fields a parse wrote. TearDown frees the tables
// that a USER_RESOURCE parse allocates.
class ControlReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(TunnelInfo.virtualIp, 0, sizeof TunnelInfo.virtualIp);
    std::memset(TunnelInfo.virtualMask, 0, sizeof TunnelInfo.virtualMask);
    std::memset(TunnelInfo.routeGateway, 0, sizeof TunnelInfo.routeGateway);
    std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
    TunnelInfo.dnsCount = 0;
    TunnelInfo.prefixLength = 0;
    TunnelInfo.overlapFound = 1;
    OnlyVPN = TCPTunnel = EnableLog = EnableForm = -1;
  }
  void TearDown() override { ReleaseResourceTables(); }

  // Parses a TunnelInfo reply whose body is JSON, without an SA record.
  static int32_t Tunnel(const std::string& json) {
    return Parse_response_data(JsonReply(json).c_str(), REPLY_TUNNEL_INFO, 1, nullptr);
  }
  // The log's lines written since the last call, each as "[LEVEL]message".
  std::string NewLines() {
    // seen_ marks how many log lines earlier calls returned, so each call yields only the new
    // ones. The std::min keeps the start within the current line count.
    const std::vector<testsupport::LogLine> all = log_.Lines();
    std::string lines;
    for (size_t i = std::min(seen_, all.size()); i < all.size(); ++i)
      lines += "[" + all[i].level + "]" + all[i].message + "\n";
    seen_ = all.size();
    return lines;
  }

  testsupport::TempTree tree_;
  testsupport::ClientLog log_{tree_};
  size_t seen_ = 0;
};

// Flags given as numbers and as true. EnableLog's true must read as 1.
constexpr char kFlags[] = R"("OnlyVPN": 1, "TCPTunnel": 0, "EnableLog": true, "EnableForm": 0)";

// The mask and DNS arguments are raw JSON, so a test can pass a number, a string or a wrong type.
// `extra` is placed first inside the braces, for items such as Result.
std::string TunnelJson(const std::string& ip, const std::string& mask, const std::string& dns,
                       const std::string& extra = "") {
  return "{" + extra + R"("VirIP": ")" + ip + R"(", "VirMask": )" + mask + ", " + kFlags +
         R"(, "DNS": )" + dns + "}";
}

// With REPLY_NAME and no JSON, the reason name alone decides the result. "0" gives -4, the error
// names give -1, and known success names log an INFOR line and return 0. Names differing in case
// or with a suffix return 0 and log nothing, so matching is exact.
TEST_F(ControlReplies, ReplyNamesGiveTheirResults) {
  struct Case {
    const char* name;
    int32_t result;
    const char* logged;
  } cases[] = {
      {"0", -4, "[ERROR]The login session has been canceled!\n"},
      {"SSLVPN_SEC_POLICY", 0, "[INFOR]SSLVPN_SEC_POLICY\n"},
      {"SSLVPN_SEC_POLICY_NAME_ERR", -1, "[ERROR]SecurtyDetect request failed.Username is wrong.\n"},
      {"SSLVPN_SEC_POLICY_GET_ERR", -1, "[ERROR]SecurtyDetect request failed.Get security policy faild.\n"},
      {"SSLVPN_USBKEY_NO_USABLE_CFG", 0, "[INFOR]SSLVPN_USBKEY_NO_USABLE_CFG\n"},
      {"SSLVPN_IP_USBKEY_RESPONSE", 0, "[INFOR]SSLVPN_IP_USBKEY_RESPONSE\n"},
      {"SSLVPN_USBKEY_RESPONSE_MLC_ERR", -1, "[ERROR]RequestUsbkeyInfo: server malloc error.\n"},
      {"sslvpn_sec_policy_get_err", 0, ""},  // names are compared with case
      {"SSLVPN_SEC_POLICY_GET_ERR2", 0, ""},
      {"SOMETHING_ELSE", 0, ""},
  };
  for (const Case& c : cases) {
    std::string message = std::string("HTTP/1.1 200 ") + c.name + "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(Parse_response_data(message.c_str(), REPLY_NAME, 0, nullptr), c.result) << c.name;
    EXPECT_EQ(NewLines(), c.logged) << c.name;
  }
}

TEST_F(ControlReplies, Ipv4TunnelInfoFillsTheRecordAndFlags) {
  ASSERT_EQ(Tunnel(TunnelJson("10.1.2.3", R"("255.255.255.0")",
                              R"({"Main": "10.1.0.53", "Spare": "10.1.0.54"})")),
            0);
  EXPECT_STREQ(TunnelInfo.virtualIp, "10.1.2.3");
  EXPECT_STREQ(TunnelInfo.routeGateway, "10.1.2.3");
  EXPECT_STREQ(TunnelInfo.virtualMask, "255.255.255.0");
  EXPECT_EQ(TunnelInfo.prefixLength, 24);
  EXPECT_EQ(OnlyVPN, 1);
  EXPECT_EQ(TCPTunnel, 0);
  EXPECT_EQ(EnableLog, 1);
  EXPECT_EQ(EnableForm, 0);
  ASSERT_EQ(TunnelInfo.dnsCount, 2);
  EXPECT_STREQ(TunnelInfo.dnsServers[0], "10.1.0.53");
  EXPECT_STREQ(TunnelInfo.dnsServers[1], "10.1.0.54");
}

TEST_F(ControlReplies, ItemNamesMatchWithoutCase) {
  ASSERT_EQ(Tunnel(R"({"virip": "10.9.9.9", "VIRMASK": "255.255.0.0", "onlyvpn": 0,
                       "tcptunnel": 1, "enablelog": 0, "enableform": 1,
                       "dns": {"main": "", "SPARE": ""}})"),
            0);
  EXPECT_STREQ(TunnelInfo.virtualIp, "10.9.9.9");
  EXPECT_EQ(TunnelInfo.prefixLength, 16);
  EXPECT_EQ(EnableForm, 1);
  EXPECT_EQ(TunnelInfo.dnsCount, 0);
}

// A VirIP containing ':' is IPv6. Its VirMask must be a JSON number, which becomes prefixLength
// directly, and virtualMask keeps its earlier text.
TEST_F(ControlReplies, Ipv6VirIpTakesANumericPrefixAndLeavesTheMask) {
  std::strcpy(TunnelInfo.virtualMask, "255.0.0.0");
  ASSERT_EQ(Tunnel(TunnelJson("fd00:1::2", "64", R"({"Main": "", "Spare": "fd00:1::53"})")), 0);
  EXPECT_STREQ(TunnelInfo.virtualIp, "fd00:1::2");
  EXPECT_EQ(TunnelInfo.prefixLength, 64);
  EXPECT_STREQ(TunnelInfo.virtualMask, "255.0.0.0");
  // An empty Main puts the spare server first.
  ASSERT_EQ(TunnelInfo.dnsCount, 1);
  EXPECT_STREQ(TunnelInfo.dnsServers[0], "fd00:1::53");
}

// Result is checked before any content. -1 maps to -4 and -2 maps to -5, each with its error line.
// Other negatives are returned unchanged and silently. Zero or positive values go on to parse the
// content. SetUp runs per case to reset the record and flags.
TEST_F(ControlReplies, ResultCodesComeBeforeTheContent) {
  struct Case {
    int result;
    int32_t expected;
    const char* logged;
  } cases[] = {
      {-1, -4, "[ERROR]Parse_response_data: cJson result < 0.error: SSLVPN_ERROR_LOGIN_AGAIN\n"},
      {-2, -5, "[ERROR]Parse_response_data: cJson result < 0.error: SSLVPN_ERROR_IPPOOL_USEDUP\n"},
      {-9, -9, ""},
      {0, 0, ""},
      {3, 0, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    std::string json = TunnelJson("10.7.7.7", R"("255.255.255.0")", R"({"Main": "", "Spare": ""})",
                                  "\"Result\": " + std::to_string(c.result) + ", ");
    EXPECT_EQ(Tunnel(json), c.expected) << c.result;
    EXPECT_EQ(NewLines(), c.logged) << c.result;
    // A refused reply changes nothing.
    EXPECT_STREQ(TunnelInfo.virtualIp, c.expected == 0 ? "10.7.7.7" : "") << c.result;
  }
}

// Every reply here returns -1 and leaves the virtual IP, DNS count and flags as SetUp set them.
// Each item of the reply is checked before anything is stored, including a Main without a Spare, a
// numeric VirIP, a text flag and a text Result.
TEST_F(ControlReplies, MalformedTunnelInfoFailsAndChangesNothing) {
  const std::string dns = R"({"Main": "1.1.1.1", "Spare": ""})";
  const std::string cases[] = {
      "not json at all",
      "{}",
      TunnelJson("10.0.0.2", "24", dns),                     // IPv4 mask given as a number
      TunnelJson("10.0.0.2", R"("not.a.mask")", dns),        // mask not dotted
      TunnelJson("fd00::2", R"("64")", dns),                 // IPv6 prefix given as text
      TunnelJson("fd00::2", "129", dns),                     // prefix beyond 128
      TunnelJson("10.0.0.2", R"("255.255.255.0")", "[]"),  // DNS not an object
      TunnelJson("10.0.0.2", R"("255.255.255.0")", R"({"Main": "1.1.1.1"})"),
      R"({"VirIP": 5, "VirMask": "255.255.255.0", "OnlyVPN": 0, "TCPTunnel": 0,
          "EnableLog": 0, "EnableForm": 0, "DNS": {"Main": "", "Spare": ""}})",
      R"({"VirIP": "10.0.0.2", "VirMask": "255.255.255.0", "OnlyVPN": "yes", "TCPTunnel": 0,
          "EnableLog": 0, "EnableForm": 0, "DNS": {"Main": "", "Spare": ""}})",
      R"({"Result": "0", "VirIP": "10.0.0.2"})",
  };
  for (const std::string& json : cases) {
    EXPECT_EQ(Tunnel(json), -1) << json;
    EXPECT_STREQ(TunnelInfo.virtualIp, "") << json;
    EXPECT_EQ(TunnelInfo.dnsCount, 0) << json;
    EXPECT_EQ(OnlyVPN, -1) << json;
  }
  // Only the first case logs the JSON parse error. rfind(..., 0) == 0 checks that it opens the
  // collected lines.
  EXPECT_EQ(NewLines().rfind("[ERROR]Parse_response_data: cJSON_Parse error.\n", 0), 0u) << "not json";
  // No header end at all.
  EXPECT_EQ(Parse_response_data("HTTP/1.1 200 X\r\n{}", REPLY_TUNNEL_INFO, 1, nullptr), -1);
  EXPECT_EQ(NewLines(), "[ERROR]Parse_response_data: Error cJson str.\n");
}

// 100 'a's contain no ':', so they count as IPv4, and the numeric mask 64 is refused. "fd00:" plus
// 100 'a's is IPv6 and is cut to 64 characters in both the virtual IP and the route gateway.
TEST_F(ControlReplies, LongTextsAreCutToTheirFields) {
  std::string longText(100, 'a');
  ASSERT_EQ(Tunnel(TunnelJson(longText, "64", R"({"Main": ")" + longText + R"(", "Spare": ""})")),
            -1)
      << "a text without ':' is IPv4 and needs a dotted mask";
  std::string longIpv6 = "fd00:" + longText;
  ASSERT_EQ(Tunnel(TunnelJson(longIpv6, "64", R"({"Main": ")" + longText + R"(", "Spare": ""})")),
            0);
  EXPECT_EQ(std::strlen(TunnelInfo.virtualIp), 64u);
  EXPECT_EQ(std::string(TunnelInfo.virtualIp), longIpv6.substr(0, 64));
  EXPECT_EQ(std::strlen(TunnelInfo.routeGateway), 64u);
  // A text that long is no address: no DNS server comes of it.
  EXPECT_EQ(TunnelInfo.dnsCount, 0);
}

TEST_F(ControlReplies, DnsServersThatAreNoAddressesAreSkipped) {
  // The texts end up in adapter commands and in comma lists of the registry: a text
  // that is not one numeric address must never get there.
  struct Case {
    const char* main;
    const char* stored;  // null: skipped
  } cases[] = {
      {"10.1.0.53", "10.1.0.53"},
      {"fd00:1::53", "fd00:1::53"},
      {"10.1.0.53 index=1", nullptr},
      {"10.1.0.53,10.6.6.6", nullptr},
      {"10.1.0.53\\\" all", nullptr},  // a quote, in JSON escape
      {"dns.example", nullptr},
      {"999.1.1.1", nullptr},
      {"fd00::53 validate=yes", nullptr},
  };
  // SetUp runs per case, so each case's DNS table starts empty.
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(Tunnel(TunnelJson("10.0.0.2", R"("255.255.255.0")",
                                std::string(R"({"Main": ")") + c.main + R"(", "Spare": "10.2.0.53"})")),
              0)
        << c.main;
    if (c.stored != nullptr) {
      ASSERT_EQ(TunnelInfo.dnsCount, 2) << c.main;
      EXPECT_STREQ(TunnelInfo.dnsServers[0], c.stored);
      EXPECT_STREQ(TunnelInfo.dnsServers[1], "10.2.0.53");
    } else {
      // The spare server moves up, as after an empty Main.
      ASSERT_EQ(TunnelInfo.dnsCount, 1) << c.main;
      EXPECT_STREQ(TunnelInfo.dnsServers[0], "10.2.0.53") << c.main;
      EXPECT_STREQ(TunnelInfo.dnsServers[1], "") << c.main;
    }
  }
}

// DNS servers accumulate across parses because nothing resets dnsCount between them. The first two
// parses fill four slots, and the count then stays at four, with slot 3 still holding the second
// parse's spare.
TEST_F(ControlReplies, DnsServersNeverOverflowTheirTable) {
  std::string json = TunnelJson("10.0.0.2", R"("255.255.255.0")",
                                R"({"Main": "1.1.1.1", "Spare": "2.2.2.2"})");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Tunnel(json), 0);
  EXPECT_EQ(TunnelInfo.dnsCount, 4);
  EXPECT_STREQ(TunnelInfo.dnsServers[3], "2.2.2.2");
}

// The resource count sums IP and ShortCut entries over all groups: 2 + 1 + 1 + 1 = 5. A successful
// parse clears overlapFound from 1 to 0.
TEST_F(ControlReplies, UserResourceSizesTablesFromAllGroupsAndClearsOverlap) {
  std::string json = R"({"Result": 0, "ResourceGroups": [
    {"IP": [{"Net": "10.1.0.0", "Mask": "255.255.0.0", "access_contrl": 0},
            {"Net": "10.2.0.0", "Mask": "255.255.0.0", "access_contrl": 0}],
     "ShortCut": [{"Host": "10.3.0.1", "URLProtocol": 17}]},
    {"IP": [{"Net": "10.4.0.0", "Mask": "255.255.0.0", "access_contrl": 0}],
     "ShortCut": [{"Host": "10.5.0.1", "URLProtocol": 17}]}]})";
  ASSERT_EQ(Parse_response_data(JsonReply(json).c_str(), REPLY_USER_RESOURCE, 1, nullptr), 0);
  EXPECT_EQ(TunnelInfo.overlapFound, 0);
  ASSERT_EQ(TunnelInfo.resourceCount, 5);
  ASSERT_NE(TunnelInfo.resourceRoutes, nullptr);
  // Group order, IP entries before ShortCut entries within a group.
  const char* expected[] = {"10.1.0.0", "10.2.0.0", "10.3.0.1", "10.4.0.0", "10.5.0.1"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(TunnelInfo.resources[i].network, expected[i]);
}

// An empty group array succeeds. A missing ResourceGroups or one that is an object returns -1.
// Result -1 gives -4 before the groups are looked at.
TEST_F(ControlReplies, UserResourceWithoutGroupsOrWithEmptyGroups) {
  EXPECT_EQ(Parse_response_data(JsonReply(R"({"ResourceGroups": []})").c_str(), REPLY_USER_RESOURCE,
                                1, nullptr),
            0);
  EXPECT_EQ(TunnelInfo.overlapFound, 0);
  EXPECT_EQ(Parse_response_data(JsonReply(R"({"Result": 0})").c_str(), REPLY_USER_RESOURCE, 1,
                                nullptr),
            -1);
  EXPECT_EQ(Parse_response_data(JsonReply(R"({"ResourceGroups": {}})").c_str(),
                                REPLY_USER_RESOURCE, 1, nullptr),
            -1);
  EXPECT_EQ(Parse_response_data(JsonReply(R"({"Result": -1, "ResourceGroups": []})").c_str(),
                                REPLY_USER_RESOURCE, 1, nullptr),
            -4);
}

// The OUT SPI is inserted raw, so tests can pass large numbers, negatives or strings. IN is fixed
// at SPI 4096, with keys longer than the stored sizes.
std::string SaJson(const std::string& outAuth, const std::string& outEnc, const std::string& spi) {
  return R"({"Result": 0, "OUT": {"SPI": )" + spi + R"(, "AuthKey": ")" + outAuth +
         R"(", "EncKey": ")" + outEnc +
         R"("}, "IN": {"SPI": 4096, "AuthKey": "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "EncKey": "abcdefghijklmnopq"}})";
}

// SPIs are stored in network byte order: 1 becomes 00 00 00 01, 4096 becomes 00 00 10 00, and
// 4294967295 becomes four 0xFF bytes. Only the first 20 auth and 16 enc key bytes are kept from
// longer texts.
TEST_F(ControlReplies, SaInfoStoresSpiInNetworkOrderAndRawKeyBytes) {
  TunnelSaInfo sa{};
  ASSERT_EQ(Parse_response_data(JsonReply(SaJson("01234567890123456789xyz", "0123456789abcdefXYZ",
                                                 "1"))
                                    .c_str(),
                                REPLY_SA_INFO, 1, &sa),
            0);
  const uint8_t one[4] = {0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(sa.outSpi, one, 4), 0);
  EXPECT_EQ(std::memcmp(sa.outAuthKey, "01234567890123456789", 20), 0);
  EXPECT_EQ(std::memcmp(sa.outEncKey, "0123456789abcdef", 16), 0);
  const uint8_t in[4] = {0, 0, 0x10, 0};
  EXPECT_EQ(std::memcmp(sa.inSpi, in, 4), 0);
  EXPECT_EQ(std::memcmp(sa.inAuthKey, "ABCDEFGHIJKLMNOPQRST", 20), 0);
  EXPECT_EQ(std::memcmp(sa.inEncKey, "abcdefghijklmnop", 16), 0);

  TunnelSaInfo big{};
  ASSERT_EQ(Parse_response_data(
                JsonReply(SaJson("01234567890123456789", "0123456789abcdef", "4294967295")).c_str(),
                REPLY_SA_INFO, 1, &big),
            0);
  const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(big.outSpi, all, 4), 0);
}

// The record is filled with 0xEE, and every byte must survive a refusal. So the record is written
// only after every item passes: key lengths of at least 20 and 16, an SPI that is a number from 0
// to 4294967295, and both IN and OUT present as objects.
TEST_F(ControlReplies, SaInfoWithShortKeysOrMissingItemsIsRefusedUntouched) {
  const std::string cases[] = {
      SaJson("0123456789012345678", "0123456789abcdef", "1"),  // 19-byte auth key
      SaJson("01234567890123456789", "0123456789abcde", "1"),  // 15-byte enc key
      SaJson("01234567890123456789", "0123456789abcdef", "-1"),
      SaJson("01234567890123456789", "0123456789abcdef", "\"1\""),
      SaJson("01234567890123456789", "0123456789abcdef", "4294967296"),
      R"({"OUT": {"SPI": 1, "AuthKey": "01234567890123456789", "EncKey": "0123456789abcdef"}})",
      R"({"IN": [], "OUT": {}})",
  };
  for (const std::string& json : cases) {
    TunnelSaInfo sa;
    std::memset(&sa, 0xEE, sizeof sa);
    EXPECT_EQ(Parse_response_data(JsonReply(json).c_str(), REPLY_SA_INFO, 1, &sa), -1) << json;
    for (size_t i = 0; i < sizeof sa; ++i)
      ASSERT_EQ(reinterpret_cast<uint8_t*>(&sa)[i], 0xEE) << json;
  }
  // A valid SA reply with no record to fill is refused as well.
  EXPECT_EQ(Parse_response_data(JsonReply(SaJson("01234567890123456789", "0123456789abcdef", "1"))
                                    .c_str(),
                                REPLY_SA_INFO, 1, nullptr),
            -1);
}

// Kind 4 returns 0 without looking at the body.
TEST_F(ControlReplies, KindAboveThreeIsIgnored) {
  EXPECT_EQ(Parse_response_data(JsonReply("{}").c_str(), 4, 1, nullptr), 0);
}

}  // namespace
