// The set-up reply handlers: USB-key rules from reply bytes, and the security check,
// the tunnel parameters and the security associations against the gateway simulator
// (the adapter ones in a network namespace of the test's own).
#include "client/tunnel/setup_replies.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/route_library.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/packet_protection.h"
#include "platform/ip_helper.h"
#include "platform/netsh.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/thread.h"
#include "platform/tun_device.h"
#include "support/adapter_host.h"
#include "support/client_log.h"
#include "support/gateway_simulator.h"
#include "support/ip_packets.h"
#include "support/net_sysctl.h"
#include "support/netns.h"
#include "support/private_resolver.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"
#include "support/tls_client.h"

using testsupport::GatewaySimulator;
using testsupport::Json;
using testsupport::JsonText;
using testsupport::RequestHeader;

namespace {

// ---- USB-key rules from reply bytes ----

std::string Rule(const std::string& text) {
  // Builds one rule record of kUsbkeyRuleSize bytes: the text at the front and zero bytes after
  // it, so the text ends in a terminator as long as it is shorter than the record.
  std::string r(kUsbkeyRuleSize, '\0');
  r.replace(0, text.size(), text);
  return r;
}

// The message name goes where an HTTP reason phrase stands, and Content-Length is given apart from
// the body so a case can make the two disagree.
std::string UsbkeyReply(const std::string& name, int contentLength, const std::string& body) {
  return "HTTP/1.1 200 " + name + "\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\n\r\n" + body;
}

// The wrapper adds 26 bytes: 6 for "<html>", 6 for "<body>", 7 for "</body>" and 7 for "</html>".
// This is why every declared length below starts at 26.
std::string Wrapped(const std::string& rules) { return "<html><body>" + rules + "</body></html>"; }

// `result` is what ProcessUsbkeyInfo must return; `count` is TunnelInfo.usbkeyRuleCount
// afterwards, where -7 is the sentinel set before each call and means nothing was stored.
struct UsbCase {
  const char* what;
  std::string message;
  int32_t result;
  int32_t count;
};

TEST(UsbkeyRules, StoredFromWhatArrivedAndNeverBeyondIt) {
  const std::string two = Rule("HID\\VID_096E&amp;PID_0006") + Rule("KEY&amp;DISK");
  const std::string three = two + Rule("HID\\VID_1234&amp;PID_ABCD");
  // The lengths follow the records: 322 and 483 are two and three 161-byte records. The failing
  // cases are 20, which is below the 26-byte wrapper; 26 + 16100 against a 348-byte body; a
  // "<body>" that only starts after 100 spaces, so one record would run past the declared 187
  // bytes; and 187 bytes with no marker at all. The MLC_ERR name gives -1 and the name "0" gives
  // -4, and none of them store anything.
  const UsbCase cases[] = {
      {"zero rules", UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26, Wrapped("")), 0, 0},
      {"no usable configuration",
       UsbkeyReply("SSLVPN_USBKEY_NO_USABLE_CFG", 26, Wrapped("")), 0, 0},
      {"two rules", UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 322, Wrapped(two)), 0, 2},
      {"three rules and a rest",
       UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 483 + 50, Wrapped(three + std::string(50, 'x'))), 0, 3},
      {"length below the wrapper", UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 20, "<body>abcdefghijklmn"), -1, -7},
      {"length claims more than arrived",
       UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 322 * 50, Wrapped(two)), -1, -7},
      {"body marker late in the body",
       UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 161, std::string(100, ' ') + Wrapped(Rule("X")).substr(0, 87)),
       -1, -7},
      {"no body marker", UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 161, std::string(187, 'y')), -1, -7},
      {"gateway out of memory", UsbkeyReply("SSLVPN_USBKEY_RESPONSE_MLC_ERR", 26, Wrapped("")), -1, -7},
      {"session cancelled", UsbkeyReply("0", 26, Wrapped("")), -4, -7},
  };
  for (const UsbCase& c : cases) {
    // Set before every case so a case that stores nothing shows up as -7 rather than as the count
    // left from the case before.
    TunnelInfo.usbkeyRuleCount = -7;  // stays when nothing is stored
    EXPECT_EQ(ProcessUsbkeyInfo(std::string_view(c.message)), c.result) << c.what;
    EXPECT_EQ(TunnelInfo.usbkeyRuleCount, c.count) << c.what;
  }
}

// Rule records contain zero bytes, so the parser can't stop at the first terminator. Only the
// Content-Length framing keeps it from reading into the stale bytes that ReadPacket leaves behind
// the message.
TEST(UsbkeyRules, RecordsKeepTheirTextsAndAReplyReadByReadPacketIsBoundedByItsFraming) {
  const std::string rules = Rule("HID\\VID_096E&amp;PID_0006") + Rule("KEY&amp;DISK");
  // As ReadPacket leaves it: the message, a terminator, then stale bytes of the buffer.
  std::string buffer = UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 322, Wrapped(rules));
  // The terminator ReadPacket puts after the message. The parser must not treat it as the end,
  // because the rule records hold zero bytes of their own.
  buffer += '\0';
  // Leftover bytes of the buffer. A parser that went by the buffer and not by Content-Length would
  // read these into a rule.
  buffer += std::string(400, 'S');
  ASSERT_EQ(ProcessUsbkeyInfo(buffer.c_str()), 0);
  ASSERT_EQ(TunnelInfo.usbkeyRuleCount, 2);
  EXPECT_STREQ(TunnelInfo.usbkeyRules[0].text, "HID\\VID_096E&amp;PID_0006");
  EXPECT_STREQ(TunnelInfo.usbkeyRules[1].text, "KEY&amp;DISK");

  // The "<body>" marker late in the body: the rules would lie past the message.
  std::string late = UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 161,
                                 std::string(150, ' ') + "<html><body>" + std::string(25, 'r'));
  late += '\0';
  late += std::string(400, 'S');
  EXPECT_EQ(ProcessUsbkeyInfo(late.c_str()), -1);
  // A rejected reply leaves the count, and so the records stored from the first buffer, as they
  // were.
  EXPECT_EQ(TunnelInfo.usbkeyRuleCount, 2);  // the earlier rules stay
}

// ---- Against the gateway simulator ----

constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

// Each test gets a fresh simulator and TLS session. `saved` is initialized when the fixture is
// constructed, before any test swaps securityPolicyCheck, so TearDown can put the original hook
// back.
class SetupReplies : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }
  void TearDown() override {
    // The TLS client is dropped before the simulator it is connected to, and then ipsec_release
    // frees the protection state that ProcessSaInfo may have set up.
    tls.reset();
    sim.reset();
    ipsec_release();
    securityPolicyCheck = saved;
  }

  void Connect() {
    sim = std::make_unique<GatewaySimulator>();
    ASSERT_TRUE(sim->ready()) << "simulator did not start";
    tls = testsupport::ConnectClientToSimulator(*sim, kSession);
    ASSERT_TRUE(tls) << "no TLS connection to the simulator";
    // The reply buffer is zero-filled and is exactly as large as the size passed to
    // Request_alloaction.
    reply.assign(kControlReplyBufferSize, 0);
  }

  // Makes the simulator answer `target` with the given reply. `replyJson` is pasted in unquoted,
  // so it must already be a valid JSON value.
  void SetReply(const std::string& target, const std::string& replyJson) {
    ASSERT_TRUE(sim->Command(R"({"cmd": "set_reply", "target": ")" + target + R"(", "reply": )" +
                             replyJson + "}"));
  }
  // Sends the set-up request and reads its reply into `reply`.
  void Ask(const char* action) {
    ASSERT_EQ(Request_alloaction(tls->ssl(), reply.data(), kControlReplyBufferSize, action), 0);
  }

  std::unique_ptr<GatewaySimulator> sim;
  std::unique_ptr<testsupport::TlsClient> tls;
  std::vector<char> reply;
  SecurityPolicyCheck saved = securityPolicyCheck;
};

// Captured by FailingPolicy so the tests can check how often the hook ran and which policy text it
// got.
std::string seenPolicy;
int policyCalls = 0;
// Stands in for the policy check. It reports two findings and returns 0, and in the test below
// that makes SecurtyDetect return -1 and send a report.
int32_t FailingPolicy(const char* policy, char* report, size_t size) {
  ++policyCalls;
  seenPolicy = policy;
  std::snprintf(report, size, "%s", "guest account enabled;remote desktop on");
  return 0;
}

// With the original hook, the simulator's default reply passes. The test then waits 300 ms for a
// log request that must not arrive.
TEST_F(SetupReplies, PassingPolicySendsNoReport) {
  Ask("SSLVPN_IP_SEC_DETECT_REQUEST");
  EXPECT_EQ(SecurtyDetect(tls->ssl(), reply.data()), 0);
  EXPECT_FALSE(sim->WaitRequest("/sslvpn/SSLVPN_IP_SEC_DETECT_LOG", std::chrono::milliseconds(300)));
}

// The report text is 39 bytes, so the Content-length header of the log request must read "39".
TEST_F(SetupReplies, FailingCheckSendsOneReportWithItsLength) {
  securityPolicyCheck = FailingPolicy;
  policyCalls = 0;
  const uint64_t txBefore = TunnelInfo.txMessages;
  Ask("SSLVPN_IP_SEC_DETECT_REQUEST");
  EXPECT_EQ(SecurtyDetect(tls->ssl(), reply.data()), -1);
  EXPECT_EQ(policyCalls, 1);
  // The hook gets the policy as SecurtyDetect cuts it from the simulator's default reply, with the
  // "</body>" marker still on the end.
  EXPECT_EQ(seenPolicy, "000\r\n0\r\n</body>");
  Json report = sim->WaitRequest("/sslvpn/SSLVPN_IP_SEC_DETECT_LOG");
  ASSERT_TRUE(report);
  const std::string text = "guest account enabled;remote desktop on";
  EXPECT_EQ(RequestHeader(report.get(), "Content-length"), std::to_string(text.size()));
  EXPECT_EQ(JsonText(report.get(), "body"), text);
  // txMessages counts each message the client sends, so the request and the one report make
  // exactly two.
  EXPECT_EQ(TunnelInfo.txMessages, txBefore + 2);  // the request and the report
}

// All three refusals return before the hook runs: the two error names give -1 and the name "0"
// gives -4. One wait after the loop covers all three, since no log request may come for any of
// them.
TEST_F(SetupReplies, RefusedPolicyRunsNoCheckAndSendsNothing) {
  securityPolicyCheck = FailingPolicy;
  const struct {
    const char* name;
    int32_t result;
  } cases[] = {{"SSLVPN_SEC_POLICY_GET_ERR", -1}, {"SSLVPN_SEC_POLICY_NAME_ERR", -1}, {"0", -4}};
  for (const auto& c : cases) {
    policyCalls = 0;
    SetReply("SSLVPN_IP_SEC_DETECT_REQUEST", std::string(R"({"name": ")") + c.name + R"(", "body": ""})");
    Ask("SSLVPN_IP_SEC_DETECT_REQUEST");
    EXPECT_EQ(SecurtyDetect(tls->ssl(), reply.data()), c.result) << c.name;
    EXPECT_EQ(policyCalls, 0) << c.name;
  }
  EXPECT_FALSE(sim->WaitRequest("/sslvpn/SSLVPN_IP_SEC_DETECT_LOG", std::chrono::milliseconds(300)));
}

// A JSON text reply can't carry the zero bytes inside the rule records, so the whole HTTP reply is
// sent as one hex chunk and read back with ReadPacket, the way the client reads it.
TEST_F(SetupReplies, UsbkeyRulesFromTheGateway) {
  // Rule records carry zero bytes: the gateway's reply goes out as raw bytes.
  const std::string rules = Rule("HID\\VID_096E&amp;PID_0006") + Rule("KEY&amp;DISK");
  const std::string bytes = UsbkeyReply("SSLVPN_IP_USBKEY_RESPONSE", 26 + 322, Wrapped(rules));
  ASSERT_TRUE(sim->Command(R"({"cmd": "send_raw", "chunks": [")" +
                           testsupport::ToHex(bytes.data(), bytes.size()) + R"("]})"));
  int32_t total = 0;
  // ReadPacket returns 1 once a whole message has been read into `reply`, and it stores the byte
  // count in `total`.
  ASSERT_EQ(ReadPacket(tls->ssl(), reply.data(), kControlReplyBufferSize, &total, nullptr), 1);
  ASSERT_EQ(ProcessUsbkeyInfo(reply.data()), 0);
  ASSERT_EQ(TunnelInfo.usbkeyRuleCount, 2);
  EXPECT_STREQ(TunnelInfo.usbkeyRules[0].text, "HID\\VID_096E&amp;PID_0006");
  EXPECT_STREQ(TunnelInfo.usbkeyRules[1].text, "KEY&amp;DISK");
}

// On the simulator's default reply ProcessSaInfo returns 1. The send side is keyed from the "IN"
// half (SPI and authentication key) and the receive side from the "OUT" half, and a reply with
// Result -1 makes it return 0.
TEST_F(SetupReplies, SecurityAssociationsSetUpTheProtection) {
  Ask("action/SAInfo");
  ASSERT_EQ(ProcessSaInfo(reply.data()), 1);
  // What the client sends is protected with the "IN" half.
  const uint8_t inSpi[4] = {0x00, 0x00, 0x20, 0x02};
  EXPECT_EQ(std::memcmp(sendCipher.spi, inSpi, 4), 0);
  EXPECT_EQ(std::memcmp(sendCipher.authKey, "in-auth-key-01234567", 20), 0);
  EXPECT_EQ(std::memcmp(receiveCipher.encKey, "out-enc-key-0123", 16), 0);

  SetReply("action/SAInfo", R"({"name": "SSLVPN_IP_SA_INFO", "json": {"Result": -1}})");
  Ask("action/SAInfo");
  EXPECT_EQ(ProcessSaInfo(reply.data()), 0);
}

// ---- ProcessAuthData on a real adapter ----

bool HasRoute(int family, const char* destination, int prefix, uint32_t ifIndex) {
  // Finds a route by interface index, prefix length and destination bytes: the first 4 bytes for
  // AF_INET and all 16 for AF_INET6, taken from the matching sockaddr inside the prefix.
  std::vector<platform::MibIpForwardRow2> rows;
  if (platform::GetIpForwardTable2(family, &rows) != 0) return false;
  uint8_t want[16] = {};
  inet_pton(family, destination, want);
  for (const auto& r : rows) {
    if (r.InterfaceIndex != ifIndex || r.DestinationPrefix.PrefixLength != prefix) continue;
    const void* have = family == AF_INET ? static_cast<const void*>(&r.DestinationPrefix.Prefix.Ipv4.sin_addr)
                                         : static_cast<const void*>(&r.DestinationPrefix.Prefix.Ipv6.sin6_addr);
    if (std::memcmp(have, want, family == AF_INET ? 4 : 16) == 0) return true;
  }
  return false;
}

// Builds on SetupReplies but replaces its SetUp. The network namespace and the built adapter tools
// must be in place before Connect, and the 10 ms retry pause keeps failing adapter opens short.
// TearDown closes the device, removes every adapter with the tap hardware id and unloads the route
// library after the base clean-up.
class AuthData : public SetupReplies {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_TRUE(testsupport::UseBuiltAdapterTools(tree));
    tapOpenRetryPauseMs = 10;
    Connect();
  }
  void TearDown() override {
    SetupReplies::TearDown();
    TapdevClose();
    platform::TapRemoveAdapters(platform::kTapHardwareId);
    UnloadRouteLibrary();
  }
  // `virMask` is pasted in as raw JSON: a quoted dotted mask for IPv4, or a bare prefix length
  // such as 64 for IPv6. The DNS fields are cleared before asking, so a test sees only what this
  // reply stores.
  void TunnelInfoReply(const std::string& virIp, const std::string& virMask, int onlyVpn,
                       const std::string& dns, const std::string& spareDns = "") {
    SetReply("action/TunnelInfo",
             R"({"name": "SSLVPN_IP_TUNNEL_INFO", "json": {"Result": 0, "VirIP": ")" + virIp +
                 R"(", "VirMask": )" + virMask + R"(, "OnlyVPN": )" + std::to_string(onlyVpn) +
                 R"(, "TCPTunnel": 1, "EnableLog": 0, "EnableForm": 0, "DNS": {"Main": ")" + dns +
                 R"(", "Spare": ")" + spareDns + R"("}}})");
    TunnelInfo.dnsCount = 0;
    std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
    Ask("action/TunnelInfo");
  }
  std::string FirstBindEntry() {
    auto bind = platform::RegGetMultiString(platform::Hive::LocalMachine, platform::kTcpipLinkageKey, "Bind");
    // Empty when the Bind value is missing or has no entries.
    return bind && !bind->empty() ? bind->front() : "";
  }

  testsupport::TempTree tree;
  // Members are initialized in declaration order, so `tree` exists before `resolver` takes its
  // path.
  testsupport::PrivateSystemResolver resolver{tree.path()};
  testsupport::KeptWorkingDirectory cwd;
};

TEST_F(AuthData, Ipv4FullTunnelGetsBothHalvesTheIpv6DefaultAndTheDnsServer) {
  TunnelInfoReply("10.99.0.2", R"("255.255.255.0")", 1, "10.99.0.53");
  ASSERT_EQ(ProcessAuthData(reply.data()), 0);
  ASSERT_NE(tapDevice, nullptr);
  const uint32_t index = tapDevice->interfaceIndex;
  EXPECT_TRUE(HasRoute(AF_INET, "0.0.0.0", 1, index));
  EXPECT_TRUE(HasRoute(AF_INET, "128.0.0.0", 1, index));
  EXPECT_TRUE(HasRoute(AF_INET6, "::", 0, index));
  EXPECT_EQ(platform::NetshDnsServers(index, AF_INET), std::vector<std::string>{"10.99.0.53"});
  EXPECT_EQ(FirstBindEntry(), std::string("\\Device\\") + tapDevice->adapterGuid);

  // The adapter carries packets: the kernel answers an echo to the virtual address.
  platform::Event readDone(true, false);
  std::vector<uint8_t> slot(kTapReadHeadroom + kTapReadSize);
  // Starts a read into `slot`, with kTapReadHeadroom bytes left free in front of the packet. It
  // returns 1 once the read is under way, and `readDone` is signalled when the read ends.
  ASSERT_EQ(TapdevRead(slot.data(), &readDone), 1u);
  auto request = testsupport::IcmpEchoRequest("10.99.0.77", "10.99.0.2", 0x6262, 1);
  ASSERT_EQ(TapdevWrite(request.data(), static_cast<uint32_t>(request.size())), 1u);
  bool replied = false;
  // At most 50 packets, each waited for up to 5 s. Any packet that is not the echo reply with id
  // 0x6262 has its read started again.
  for (int i = 0; i < 50 && !replied; ++i) {  // IPv6 is on: skip the kernel's own packets
    ASSERT_TRUE(readDone.Wait(5000));
    uint32_t length = 0;
    ASSERT_EQ(TapdevReadResult(&length), 1u);
    replied = testsupport::IsIcmpEchoReply({slot.data() + kTapReadHeadroom, length}, "10.99.0.2",
                                           "10.99.0.77", 0x6262);
    if (!replied) {
      ASSERT_EQ(TapdevRead(slot.data(), &readDone), 1u);
    }
  }
  EXPECT_TRUE(replied);

  TapdevClose();
  // Once the device is closed, TapdevCheckIpEffective reports 0.
  EXPECT_EQ(TapdevCheckIpEffective(), 0u);
}

// With OnlyVPN 0 none of the three default-covering routes may appear, while the DNS server is
// still set on the adapter.
TEST_F(AuthData, Ipv4SplitTunnelAddsNoFullTunnelRoutes) {
  TunnelInfoReply("10.99.1.2", R"("255.255.255.0")", 0, "10.99.1.53");
  ASSERT_EQ(ProcessAuthData(reply.data()), 0);
  const uint32_t index = tapDevice->interfaceIndex;
  EXPECT_FALSE(HasRoute(AF_INET, "0.0.0.0", 1, index));
  EXPECT_FALSE(HasRoute(AF_INET, "128.0.0.0", 1, index));
  EXPECT_FALSE(HasRoute(AF_INET6, "::", 0, index));
  EXPECT_EQ(platform::NetshDnsServers(index, AF_INET), std::vector<std::string>{"10.99.1.53"});
}

// An IPv6 virtual address leaves ipv4Address at 0, yet TapdevCheckIpEffective reports 1, and the
// same full-tunnel routes in both families are added.
TEST_F(AuthData, Ipv6AddressOpensThroughTheRouteLibraryWithItsRoutesAndDns) {
  TunnelInfoReply("fd00:99::2", "64", 1, "fd00:99::53");
  ASSERT_EQ(ProcessAuthData(reply.data()), 0);
  ASSERT_NE(tapDevice, nullptr);
  const uint32_t index = tapDevice->interfaceIndex;
  EXPECT_EQ(tapDevice->ipv4Address, 0u);
  EXPECT_EQ(TapdevCheckIpEffective(), 1u);
  EXPECT_TRUE(HasRoute(AF_INET, "0.0.0.0", 1, index));
  EXPECT_TRUE(HasRoute(AF_INET, "128.0.0.0", 1, index));
  EXPECT_TRUE(HasRoute(AF_INET6, "::", 0, index));
  EXPECT_EQ(platform::NetshDnsServers(index, AF_INET6), std::vector<std::string>{"fd00:99::53"});
}

// An earlier session on a narrow path may leave the adapter too small for IPv6 (the
// kernel then takes IPv6 off it, and no IPv6 route can go there). The next set-up,
// after a restart as well, gives the adapter its usual size back before its routes.
TEST_F(AuthData, AnAdapterAnEarlierSessionLeftTooSmallForIpv6StillTakesTheVpnOnlyRoutes) {
  TunnelInfoReply("10.99.5.2", R"("255.255.255.0")", 1, "");
  ASSERT_EQ(ProcessAuthData(reply.data()), 0);
  const uint32_t index = tapDevice->interfaceIndex;
  // 1230 is below the 1280 that IPv6 requires, so the kernel takes IPv6 off the adapter. The
  // ASSERT checks that it did before the second set-up is judged.
  ASSERT_EQ(platform::SetInterfaceMtu(index, 1230), 0u);
  ASSERT_FALSE(HasRoute(AF_INET6, "::", 0, index)) << "the kernel kept IPv6 on an adapter of 1230";
  TapdevClose();

  testsupport::ClientLog log(tree);
  TunnelInfoReply("10.99.5.2", R"("255.255.255.0")", 1, "");
  ASSERT_EQ(ProcessAuthData(reply.data()), 0);
  ASSERT_NE(tapDevice, nullptr);
  // The second set-up reuses the same adapter, which is why the index taken before the MTU change
  // still applies.
  EXPECT_EQ(tapDevice->interfaceIndex, index);
  EXPECT_TRUE(HasRoute(AF_INET6, "::", 0, index));
  platform::MibIfRow row;
  row.dwIndex = index;
  ASSERT_EQ(platform::GetIfEntry(&row), 0u);
  EXPECT_EQ(row.dwMtu, 1500u);
  EXPECT_TRUE(log.Contains("Tap device MTU set back to 1500 at its open (it was 1230)")) << log.Text();
}

// The same IPv6 server given as main and spare makes the DNS step fail. The adapter itself stays
// installed, so its index is found through its GUID, and no route, address or IPv4 DNS entry may
// be left on it.
TEST_F(AuthData, FailedDnsStepLeavesNoRouteAddressOrDeviceBehind) {
  // netsh refuses to add the IPv6 server a second time and the registry cannot hold it.
  TunnelInfoReply("10.99.2.2", R"("255.255.255.0")", 1, "fd00::53", "fd00::53");
  EXPECT_EQ(ProcessAuthData(reply.data()), -1);
  EXPECT_EQ(tapDevice, nullptr);
  char guid[kAdapterGuidSize] = {};
  ASSERT_EQ(FindTapAdapterGuid(guid, sizeof guid), 1u);
  uint32_t index = 0;
  ASSERT_EQ(platform::GetAdapterIndex(std::string("\\DEVICE\\TCPIP_") + guid, &index), 0u);
  EXPECT_FALSE(HasRoute(AF_INET, "0.0.0.0", 1, index));
  EXPECT_FALSE(HasRoute(AF_INET, "128.0.0.0", 1, index));
  EXPECT_FALSE(HasRoute(AF_INET6, "::", 0, index));
  EXPECT_EQ(TapdevCheckIpEffective(), 0u);
  EXPECT_TRUE(platform::NetshDnsServers(index, AF_INET).empty());
}

TEST_F(AuthData, AdapterThatNeverOpensFailsAfterThreeAttempts) {
  // In the empty temporary tree the installer tool can't be found, so no adapter gets created and
  // FindTapAdapterGuid finds none.
  ASSERT_EQ(chdir(tree.path().c_str()), 0);  // no installer tool here
  TunnelInfoReply("10.99.3.2", R"("255.255.255.0")", 1, "10.99.3.53");
  EXPECT_EQ(ProcessAuthData(reply.data()), -1);
  EXPECT_EQ(tapDevice, nullptr);
  char guid[kAdapterGuidSize] = {};
  EXPECT_EQ(FindTapAdapterGuid(guid, sizeof guid), 0u);
}

// The driver's DHCP answer never comes, and the open would go on to the renewal and the
// static address for many seconds: a stop request ends the waits and fails the step,
// leaving no adapter open.
TEST_F(AuthData, AStopRequestEndsTheWaitsForTheAdaptersAddress) {
  TunnelInfoReply("10.99.4.2", R"("255.255.255.0")", 0, "");
  // With masquerade answers off, no DHCP answer comes back. The 100 ms pause between address
  // checks means the 300 ms stop falls in the middle of the waits.
  platform::SetTapMasqueradeAnswers(false);
  tapAddressCheckPauseMs = 100;
  platform::Event stop(true, false);
  std::thread stopper([&stop] {
    platform::SleepMs(300);
    stop.Set();
  });
  const auto started = std::chrono::steady_clock::now();
  const int32_t result = ProcessAuthData(reply.data(), &stop);
  const auto took = std::chrono::steady_clock::now() - started;
  // The stopper thread is joined and the answers are turned back on before any expectation, so no
  // later test inherits them switched off.
  stopper.join();
  platform::SetTapMasqueradeAnswers(true);
  EXPECT_EQ(result, -1);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(tapDevice, nullptr);
}

// Result -2 from the gateway makes ProcessAuthData return -5 before any adapter is created.
TEST_F(AuthData, GatewayResultIsPassedOnWithoutTouchingTheHost) {
  SetReply("action/TunnelInfo", R"({"name": "SSLVPN_IP_TUNNEL_INFO", "json": {"Result": -2}})");
  Ask("action/TunnelInfo");
  EXPECT_EQ(ProcessAuthData(reply.data()), -5);
  EXPECT_EQ(tapDevice, nullptr);
  char guid[kAdapterGuidSize] = {};
  EXPECT_EQ(FindTapAdapterGuid(guid, sizeof guid), 0u);
}

}  // namespace
