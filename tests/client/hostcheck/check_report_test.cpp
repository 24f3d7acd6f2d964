// The failure text and the result mask of a policy line, and the periodic re-check
// against the gateway simulator.
#include "client/hostcheck/check_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/hostcheck/host_checks.h"
#include "client/hostcheck/security_policy.h"
#include "client/core/tunnel_info.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "resources/strings.h"
#include "support/gateway_simulator.h"
#include "support/temp_tree.h"
#include "support/tls_client.h"

namespace {

// Every check demanded and passed.
void AllPassed() {
  // The cases rely on ResetSecurityPolicy also clearing the failure lists and registry rules left
  // by the case before. Every check is then marked passed, so a case fails only what it sets.
  ResetSecurityPolicy();
  auto& r = securityCheckResult;
  for (uint32_t* passed : {&r.antivirus.passed, &r.guest.passed, &r.remoteDesktop.passed, &r.loginPassword.passed,
                           &r.screenSaverPassword.passed, &r.shares.passed, &r.services.passed,
                           &r.processes.passed, &r.registry.passed, &r.files.passed})
    *passed = 1;
}

// The return value, the NUL-ended report text and the failure text in UTF-8.
struct Built {
  uint32_t result;
  std::string report;
  std::string text;
};

Built Build() {
  char report[kSecurityReportBytes];
  // Filled with 'x' so a report without its terminator shows as trailing x's; strnlen stops at the
  // buffer end.
  std::memset(report, 'x', sizeof report);
  // Not empty on entry; the expectations show the call replaces this text rather than appending to
  // it.
  std::u16string text = u"left over from an earlier line";
  Built b;
  b.result = BuildSecurityCheckReport(report, &text);
  b.report = std::string(report, ::strnlen(report, sizeof report));
  b.text = platform::Utf16ToUtf8(text);
  return b;
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1033 selects the English texts of kHead and kTail. TearDown sets it back, since a case
    // switches to 2052.
    SetUiLanguage(1033);
    AllPassed();
  }
  void TearDown() override { SetUiLanguage(1033); }
};

// These frame every failure text, even when no line lies between them.
const std::string kHead = "Security check the reason for failure:\n\n";
const std::string kTail = "\n\nPlease modify the above settings, please login SSLVPN again.";

TEST_F(Report, TextAndMaskForCombinedFailures) {
  struct Case {
    const char* what;
    void (*fail)();
    std::string lines;
    // Each kind of failure sets its own mask bit. A failed antivirus check gives 0x01 and a
    // running prohibited service gives 0x40, together 0x41.
    int mask;
  } cases[] = {
      {"nothing failed", [] {}, "", 0},
      {"antivirus and a prohibited service that runs",
       [] {
         securityCheckResult.antivirus.passed = 0;
         securityCheckResult.services.passed = 0;
         securityCheckResult.services.failures = {{"wscsvc", "running"}};
       },
       "1. The antivirus software is not installed or the virus database has expired\n"
       "2. Administrator prohibit to start the service wscsvc\n",
       0x41},
      {"the six basic checks in the report's own order",
       [] {
         auto& r = securityCheckResult;
         r.shares.passed = r.screenSaverPassword.passed = r.loginPassword.passed = 0;
         r.remoteDesktop.passed = r.guest.passed = r.antivirus.passed = 0;
       },
       "1. The antivirus software is not installed or the virus database has expired\n"
       "2. Guest user is not disabled;\n3. Remote desktop is not disabled;\n"
       "4. Computer passwords is not set;\n5. Screen saver password is not set;\n"
       "6. The Shared folder is not disabled;\n",
       0x3F},
      {"required and prohibited processes",
       [] {
         securityCheckResult.processes.passed = 0;
         // nc running gives 0x100 (see the 8448 mask below), so vpnagent stopped gives 0x200,
         // together 0x300.
         securityCheckResult.processes.failures = {{"vpnagent", "stop"}, {"nc", "running"}};
       },
       "1. Administrator requires to start the process vpnagent\n"
       "2. Administrator prohibit to start process nc\n",
       0x300},
      {"registry rules: must-match missing, must-not-match present",
       [] {
         securityPolicy.registryRules.present = 1;
         securityCheckResult.registry.passed = 0;
         // The third field follows the path after a backslash. A last field of 0 asks to add the
         // value, and 1 asks to delete it.
         securityCheckResult.registry.failures = {{"HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y", "1", "on!off", 0},
                                                  {"HKEY_USERS\\Z", "0", "1", 1}};
       },
       "1. Registry keys:HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y\\on!off Does not comply with the security "
       "policy, please add;\n"
       "2. Registry keys:HKEY_USERS\\Z\\1 Does not comply with the security policy, please delete;\n",
       0xC00},
      {"registry failures count only when the line has rules",
       [] { securityCheckResult.registry.failures = {{"HKEY_USERS\\Z", "0", "1", 1}}; }, "", 0},
      {"files without a blank before the path",
       [] {
         securityCheckResult.files.passed = 0;
         securityCheckResult.files.failures = {{"/etc/bad", "exist"}, {"/etc/good", "no exist"}};
       },
       "1. Administrator prohibit the file and file folder existed:/etc/bad\n"
       "2. Administrator requires file or file folder existed:/etc/good\n",
       0x3000},
      {"a failing check without a failure entry writes no line",
       [] { securityCheckResult.services.passed = 0; }, "", 0},
  };
  for (const Case& c : cases) {
    AllPassed();
    c.fail();
    Built b = Build();
    EXPECT_EQ(b.text, kHead + c.lines + kTail) << c.what;
    EXPECT_EQ(b.report, "<safestatusresult>" + std::to_string(c.mask) + "</safestatusresult>") << c.what;
    // 1 exactly when no failure line was written.
    EXPECT_EQ(b.result, c.lines.empty() ? 1u : 0u) << c.what;
  }
}

TEST_F(Report, ChineseTextsComeFromTheUsersLanguage) {
  SetUiLanguage(2052);
  securityCheckResult.guest.passed = 0;
  Built b = Build();
  EXPECT_EQ(b.text, "安全检查失败原因：\n\n1. guest用户未禁用；\n\n\n请修改以上设置，重新登录SSLVPN。");
}

TEST_F(Report, OnlyTheFirst256FailuresOfAKindAreListed) {
  securityCheckResult.services.passed = 0;
  // 300 entries, of which only the first 256 are numbered and written, the last being s255.
  for (int i = 0; i < 300; ++i) securityCheckResult.services.failures.push_back({"s" + std::to_string(i), "stop"});
  Built b = Build();
  EXPECT_NE(b.text.find("256. Administrator requires to start the service s255\n"), std::string::npos);
  EXPECT_EQ(b.text.find(" s256\n"), std::string::npos);
  // A required service that is stopped sets 0x80 (128), and the unlisted entries change no other
  // bit.
  EXPECT_EQ(b.report, "<safestatusresult>128</safestatusresult>");
}

TEST_F(Report, ALongTextIsCutWithAMarkerAndNeverPassesItsBuffer) {
  // 256 missing files of 255 characters each need far more than 20480 units.
  securityCheckResult.files.passed = 0;
  for (int i = 0; i < 256; ++i) {
    std::string name = "/" + std::to_string(i) + "/";
    // Each path is padded to exactly 255 characters.
    securityCheckResult.files.failures.push_back({name + std::string(255 - name.size(), 'f'), "no exist"});
  }
  securityCheckResult.processes.passed = 0;
  securityCheckResult.processes.failures = {{"nc", "running"}};
  char report[kSecurityReportBytes] = {};
  std::u16string text;
  EXPECT_EQ(BuildSecurityCheckReport(report, &text), 0u);
  // Room is left for the terminator: at most kFailureTextUnits - 1 units.
  EXPECT_LE(text.size(), kFailureTextUnits - 1);
  const std::string utf8 = platform::Utf16ToUtf8(text);
  // The cut text ends with "...\n" right before the usual tail.
  EXPECT_EQ(utf8.substr(utf8.size() - kTail.size() - 4), "...\n" + kTail);
  // The process line comes before the file lines, so the cut removes only file lines.
  EXPECT_NE(utf8.find("1. Administrator prohibit to start process nc\n"), std::string::npos);
  // The mask still names every kind that failed, the cut ones included.
  EXPECT_STREQ(report, "<safestatusresult>8448</safestatusresult>");
}

// ---- The periodic re-check against the gateway simulator ----

constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

class Recheck : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStateRoot(tree.path() + "state");
    platform::SetSysfsRoot(tree.path() + "sys");
    // Message boxes go to Record instead of the screen, and every box is answered IDOK.
    SetMessageBoxPresenter(Record);
    // shown is static, so it must be emptied at the start of each test.
    shown.clear();
    sim = std::make_unique<testsupport::GatewaySimulator>();
    ASSERT_TRUE(sim->ready());
    // TLS client connected to the simulator with a fixed session id; SendSecurityDetectLog talks
    // over its ssl().
    tls = testsupport::ConnectClientToSimulator(*sim, kSession);
    ASSERT_TRUE(tls);
  }
  void TearDown() override {
    // Unhooked so that no later test writes into shown through Record.
    SetMessageBoxPresenter(nullptr);
    ResetSecurityPolicy();
  }
  static int Record(const MessageBoxRequest& r) {
    shown.push_back(r);
    return IDOK;
  }
  // Static because the presenter is a plain function with no object.
  static inline std::vector<MessageBoxRequest> shown;
  testsupport::TempTree tree;
  std::unique_ptr<testsupport::GatewaySimulator> sim;
  std::unique_ptr<testsupport::TlsClient> tls;
};

TEST_F(Recheck, APassingHostSendsNothingAndLeavesTheCounters) {
  char report[kSecurityReportBytes] = {};
  // The policy line requires the tree folder to exist, so the host passes.
  ASSERT_EQ(ProcessSecurityPolicy("01300\r\n0\r\n5|1|" + tree.path() + "|;\r\n</body>", report), 1u);
  // Counters read before the call, to show that a passing re-check sends nothing.
  const uint64_t bytes = TunnelInfo.txBytes, messages = TunnelInfo.txMessages;
  EXPECT_EQ(SendSecurityDetectLog(tls->ssl()), 1u);
  EXPECT_EQ(TunnelInfo.txBytes, bytes);
  EXPECT_EQ(TunnelInfo.txMessages, messages);
  EXPECT_TRUE(shown.empty());
  // Waits 300 ms for a log request that must not come.
  EXPECT_FALSE(sim->WaitRequest("/sslvpn/SSLVPN_IP_SEC_DETECT_LOG", std::chrono::milliseconds(300)));
}

TEST_F(Recheck, AHostThatStopsPassingShowsTheBoxAndSendsTheReport) {
  const std::string marker = tree.path() + "marker";
  testsupport::WriteFileBytes(marker, "x");
  char report[kSecurityReportBytes] = {};
  // The required marker still exists when the policy is processed, so processing succeeds. The
  // marker is deleted only before the re-check.
  ASSERT_EQ(ProcessSecurityPolicy("11300\r\n0\r\n5|1|" + marker + "|;\r\n</body>", report), 1u);
  ::unlink(marker.c_str());
  const uint64_t messages = TunnelInfo.txMessages;
  // 0 because the re-check fails; the box shows the failure text, and the report goes to the
  // gateway.
  EXPECT_EQ(SendSecurityDetectLog(tls->ssl()), 0u);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Security check failed");
  EXPECT_NE(shown[0].text.find("1. Administrator requires file or file folder existed:" + marker), std::string::npos);
  testsupport::Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_SEC_DETECT_LOG");
  ASSERT_TRUE(request);
  // 8192 is 0x2000, the bit of a missing required file.
  const std::string body = "<safestatusresult>8192</safestatusresult>";
  EXPECT_EQ(testsupport::JsonText(request.get(), "body"), body);
  // Content-length matches the body exactly.
  EXPECT_EQ(testsupport::RequestHeader(request.get(), "Content-length"), std::to_string(body.size()));
  // The log request counts as exactly one message.
  EXPECT_EQ(TunnelInfo.txMessages, messages + 1);
}

}  // namespace
