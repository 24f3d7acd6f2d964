// The policy text: its switches and limits, and policy lines parsed into their record.
#include "client/hostcheck/security_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "client/core/message_box.h"
#include "client/hostcheck/host_checks.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/temp_tree.h"

namespace {

// The parsed line in one text, so a table can say what each line gives.
std::string Names(const PolicyNameList& list) {
  // An absent list prints as "-" and a present one in brackets, so a present but empty list prints
  // "[]", as in the row where a type without its '|' leaves the prohibited services present and
  // empty.
  std::string out = list.present ? "[" : "-";
  for (size_t i = 0; i < list.names.size(); ++i) out += (i ? "," : "") + list.names[i];
  return list.present ? out + "]" : out;
}

// The six basic flags print as digits in the order of their bits: bit 1 is virus, 2 guest, 4 login
// password, 8 screen password, 16 desktop, 32 shared documents. For example 1|3 gives 110000, and
// +12 = 4 + 8 gives 001100.
std::string Summary(const SecurityPolicy& p) {
  std::string out;
  out += "basic=" + std::to_string(p.checkVirus) + std::to_string(p.checkGuest) + std::to_string(p.checkLoginPsw) +
         std::to_string(p.checkScreenPsw) + std::to_string(p.checkDesktop) + std::to_string(p.checkShareDoc);
  out += " days=" + std::to_string(p.maxDefinitionAgeDays);
  out += " svc=" + Names(p.requiredServices) + "/" + Names(p.prohibitedServices);
  out += " proc=" + Names(p.requiredProcesses) + "/" + Names(p.prohibitedProcesses);
  out += " reg=";
  // "-" is printed only for absent rules; the rules that are present follow as
  // {mustMatch,path,kind,expected} groups.
  if (!p.registryRules.present) out += "-";
  for (const RegistryRule& r : p.registryRules.rules)
    out += "{" + std::to_string(r.mustMatch) + "," + r.path + "," + r.kind + "," + r.expected + "}";
  out += " file=" + Names(p.requiredFiles) + "/" + Names(p.prohibitedFiles);
  return out;
}

// The summary of a reset policy: every flag and the days are zero, and every list and the rules
// are absent.
constexpr const char* kNothing = "basic=000000 days=0 svc=-/- proc=-/- reg=- file=-/-";

TEST(PolicyLine, ItemsFillThePolicyRecord) {
  // Worked row: "1|1|-1|;1|1|30|;" stores -1 as the unsigned 4294967295. That beats 30 as the
  // largest days, while both bits of 1 set only the virus flag.
  struct Case {
    const char* what;
    std::u16string line;
    std::string expected;
  } cases[] = {
      {"the worked example's first alternative", u"1|3|7|;2|1|wscsvc|;5|0|C:\\temp\\x.exe|;",
       "basic=110000 days=7 svc=[wscsvc]/- proc=-/- reg=- file=-/[C:\\temp\\x.exe]"},
      {"basic items add their bits and keep the largest days", u"1|1|7|;1|2|30|;",
       "basic=110000 days=30 svc=-/- proc=-/- reg=- file=-/-"},
      {"every basic bit", u"1|63|0|;", "basic=111111 days=0 svc=-/- proc=-/- reg=- file=-/-"},
      {"days compare unsigned", u"1|1|-1|;1|1|30|;",
       "basic=100000 days=4294967295 svc=-/- proc=-/- reg=- file=-/-"},
      {"blanks and a sign before a number", u"1|  +12|  9x|;",
       "basic=001100 days=9 svc=-/- proc=-/- reg=- file=-/-"},
      {"a third field of a basic item is ignored", u"1|4|5|6|;",
       "basic=001000 days=5 svc=-/- proc=-/- reg=- file=-/-"},
      {"services keep their text order per list", u"2|1|svcA|;2|0|svcB|;2|1|svcD|;",
       "basic=000000 days=0 svc=[svcA,svcD]/[svcB] proc=-/- reg=- file=-/-"},
      {"a flag without digits prohibits", u"3|yes|notepad.exe|;3|-2|bash|;",
       "basic=000000 days=0 svc=-/- proc=[bash]/[notepad.exe] reg=- file=-/-"},
      {"registry rule with its spare field ignored", u"4|0|HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y|z|1|abc|;",
       "basic=000000 days=0 svc=-/- proc=-/- reg={0,HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Y,1,abc} file=-/-"},
      {"registry fields after the fourth are ignored", u"4|1|HKEY_USERS\\v|s|0|5|extra|;",
       "basic=000000 days=0 svc=-/- proc=-/- reg={1,HKEY_USERS\\v,0,5} file=-/-"},
      {"files", u"5|1|/etc/hosts|;5|0|/tmp/x|;",
       "basic=000000 days=0 svc=-/- proc=-/- reg=- file=[/etc/hosts]/[/tmp/x]"},
      {"an empty line demands nothing", u"", kNothing},
      {"an unknown item type is skipped", u"9|1|x|;3|1|sshd|;",
       "basic=000000 days=0 svc=-/- proc=[sshd]/- reg=- file=-/-"},
      {"an item without its ';' ends the line", u"3|1|sshd|;2|1|cron|", 
       "basic=000000 days=0 svc=-/- proc=[sshd]/- reg=- file=-/-"},
      {"a last field without its '|' runs to the ';'", u"2|1|cron;",
       "basic=000000 days=0 svc=[cron]/- proc=-/- reg=- file=-/-"},
      {"a type without its '|' has no fields", u"2x1|cron|;", "basic=000000 days=0 svc=-/[] proc=-/- reg=- file=-/-"},
      {"empty items between ';'", u";;;1|2|3|;;", "basic=010000 days=3 svc=-/- proc=-/- reg=- file=-/-"},
      {"names are UTF-16 text", u"5|1|/srv/文件|;",
       "basic=000000 days=0 svc=-/- proc=-/- reg=- file=[/srv/文件]/-"},
  };
  for (const Case& c : cases) {
    // The parse adds to the shared securityPolicy, so without this reset the lists of earlier rows
    // would carry into later summaries.
    ResetSecurityPolicy();
    // Every row, the empty and cut lines included, expects 1, so the return value does not tell a
    // damaged line from a whole one.
    EXPECT_EQ(ParseSecurityPolicyLine(c.line), 1u) << c.what;
    EXPECT_EQ(Summary(securityPolicy), c.expected) << c.what;
  }
}

TEST(PolicyLine, ListsAndTextsStopAtTheirLimits) {
  ResetSecurityPolicy();
  std::u16string line;
  // This builds svc0 through svc256, 257 items in all; the list holds 256, so the last one stored
  // is svc255.
  for (int i = 0; i < 257; ++i) line += u"2|1|svc" + platform::Utf8ToUtf16(std::to_string(i)) + u"|;";
  for (int i = 0; i < 300; ++i) line += u"4|1|HKEY_USERS\\v|s|1|x|;";
  line += u"5|0|" + std::u16string(300, u'p') + u"|;";
  // The flag text is "0" forty times and then "9", 41 units, so only zeros survive the cut. The
  // days text is 25 blanks and "12", 27 units, so it is read whole as 12.
  line += u"1|" + std::u16string(40, u'0') + u"9|" + std::u16string(25, u' ') + u"12|;";
  line += u"3|" + std::u16string(7, u' ') + u"1|flagcut|;";
  ParseSecurityPolicyLine(line);
  // ASSERT, so back() is never read from an empty list.
  ASSERT_EQ(securityPolicy.requiredServices.count(), 256u);
  EXPECT_EQ(securityPolicy.requiredServices.names.back(), "svc255");  // the 257th is not stored
  // The 300 identical registry items are capped at the same 256 as the name lists; duplicates are
  // not merged.
  EXPECT_EQ(securityPolicy.registryRules.rules.size(), 256u);
  ASSERT_EQ(securityPolicy.prohibitedFiles.count(), 1u);
  // A name longer than the limit is cut to its first 255 units rather than dropped.
  EXPECT_EQ(securityPolicy.prohibitedFiles.names[0], std::string(255, 'p'));
  // A number text is cut at 31 units before it is read: the 9 after 40 zeros is lost,
  // while blanks within the limit still lead to the days.
  EXPECT_EQ(securityPolicy.checkVirus, 0u);
  EXPECT_EQ(securityPolicy.maxDefinitionAgeDays, 12u);
  // A flag of seven blanks and then 1 reads as no digits: prohibited.
  EXPECT_EQ(Names(securityPolicy.prohibitedProcesses), "[flagcut]");
}

// Host checks read fixture files because the state and sysfs roots point into a temp tree. Each
// message box is counted and answered with IDOK. recheckInterval starts at -77 so a row can see
// whether processing wrote it.
class PolicyText : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStateRoot(tree.path() + "state");
    platform::SetSysfsRoot(tree.path() + "sys");
    SetMessageBoxPresenter(Count);
    boxes = 0;
    ResetSecurityPolicy();
    recheckInterval = -77;
  }
  // The presenter is removed so later suites do not count into this fixture's boxes.
  void TearDown() override { SetMessageBoxPresenter(nullptr); }
  static int Count(const MessageBoxRequest&) {
    ++boxes;
    return IDOK;
  }
  // Static, because Count is a static member with no object to reach.
  static inline int boxes = 0;
  testsupport::TempTree tree;
};

TEST_F(PolicyText, SwitchesIntervalAndResult) {
  const std::string missingFile = tree.path() + "absent";
  const std::string presentFile = tree.path();
  struct Case {
    const char* what;
    std::string body;
    uint32_t result;
    uint32_t checks, periodic;
    int32_t interval;  // -77: left as it was
  } cases[] = {
      {"fewer than five characters: no policy", "1</body>", 1, 0, 0, -77},
      {"checks off, periodic on", "01300\r\n0\r\n</body>", 1, 0, 1, 300},
      {"line 1 without its line end", "11300</body>", 0, 1, 1, -77},
      {"no body end", "11300\r\n0\r\n", 0, 0, 0, -77},
      {"checks on, no policy line", "11300\r\n0\r\n</body>", 1, 1, 1, 300},
      {"an empty policy line passes", "10300\r\n0\r\n\r\n</body>", 1, 1, 0, 300},
      {"a failing line", "1060\r\n0\r\n5|1|" + missingFile + "|;\r\n</body>", 0, 1, 0, 60},
      {"the second alternative passes",
       "1060\r\n0\r\n5|1|" + missingFile + "|;\r\n5|1|" + presentFile + "|;\r\n</body>", 1, 1, 0, 60},
      {"an unterminated policy line", "1060\r\n0\r\n5|1|" + presentFile + "|;</body>", 0, 1, 0, 60},
      {"line 2 without its line end", "1060\r\n0</body>", 0, 1, 0, 60},
      {"text after the body end is ignored", "0000\r\n0\r\n</body>\r\n5|1|" + missingFile + "|;\r\n", 1, 0, 0, 0},
      {"a negative interval", "11-5\r\n0\r\n</body>", 1, 1, 1, -5},
      {"E and P other than 1 are off", "2x300\r\n0\r\n</body>", 1, 0, 0, 300},
  };
  for (const Case& c : cases) {
    // Only the interval is put back per row; checksEnabled and periodicEnabled are globals that
    // rows write in order.
    recheckInterval = -77;
    char report[kSecurityReportBytes] = {};
    EXPECT_EQ(ProcessSecurityPolicy(c.body, report), c.result) << c.what;
    EXPECT_EQ(checksEnabled, c.checks) << c.what;
    EXPECT_EQ(periodicEnabled, c.periodic) << c.what;
    EXPECT_EQ(recheckInterval, c.interval) << c.what;
  }
}

TEST_F(PolicyText, AFailedCheckLeavesItsMaskInTheReport) {
  char report[kSecurityReportBytes];
  // Filled with 'x' so that STREQ passes only if the report is written with its terminator.
  std::memset(report, 'x', sizeof report);
  const std::string body = "1060\r\n0\r\n5|1|" + tree.path() + "absent|;\r\n</body>";
  EXPECT_EQ(ProcessSecurityPolicy(body, report), 0u);
  // The failing required-file item leaves its check's mask, and exactly one message box is shown
  // for it.
  EXPECT_STREQ(report, "<safestatusresult>8192</safestatusresult>");
  EXPECT_EQ(boxes, 1);
}

TEST_F(PolicyText, TheStoredTextHasRoomFor20479Units) {
  // Line 1, line 2, then an empty policy line padded with item separators up to the
  // limit: "</body>" ends exactly at unit 20479 in the first case and one unit later in
  // the second, where it no longer fits.
  const std::string head = "1000\r\n0\r\n";
  const std::string tail = "\r\n</body>";
  // The head and tail are 9 units each, so for total 20479 the ';' filler is 20479 - 18 = 20461
  // units.
  for (size_t total : {kPolicyTextUnits - 1, kPolicyTextUnits}) {
    std::string body = head + std::string(total - head.size() - tail.size(), ';') + tail;
    char report[kSecurityReportBytes] = {};
    EXPECT_EQ(ProcessSecurityPolicy(body, report), total < kPolicyTextUnits ? 1u : 0u) << total;
  }
  // Units are UTF-16 units: one character outside the basic plane counts two.
  std::string wide = head + "5|0|" + std::string("\xF0\x9F\x94\x92") + "|;" + tail;
  char report[kSecurityReportBytes] = {};
  ProcessSecurityPolicy(wide, report);
  // The stored text stops before "</body>". It is 9 head units, 4 for "5|0|", 2 surrogate units, 2
  // for "|;" and 2 for the line end: 19.
  EXPECT_EQ(storedPolicyText.size(), head.size() + 4 + 2 + 2 + 2);
}

TEST_F(PolicyText, ResetEmptiesThePolicyAndResultsButKeepsSwitchesAndText) {
  char report[kSecurityReportBytes] = {};
  // Processing first sets the switches, the interval and the stored text that the reset must keep.
  ASSERT_EQ(ProcessSecurityPolicy("11300\r\n0\r\n\r\n</body>", report), 1u);
  // Lists are filled after processing so that the reset has policy items to clear.
  ParseSecurityPolicyLine(u"1|1|7|;2|1|cron|;");
  securityPolicy.deviceMask = 0x1234;
  securityCheckResult.guest.passed = 1;
  ResetSecurityPolicy();
  EXPECT_EQ(Summary(securityPolicy), kNothing);
  EXPECT_EQ(securityPolicy.deviceMask, 0u);
  EXPECT_EQ(securityCheckResult.guest.passed, 0u);
  EXPECT_EQ(checksEnabled, 1u);
  EXPECT_EQ(periodicEnabled, 1u);
  EXPECT_EQ(recheckInterval, 300);
  EXPECT_EQ(storedPolicyText, u"11300\r\n0\r\n\r\n");
}

// The worked example: checks and re-checks every 300 s, floppy and USB storage off, and
// two alternatives: antivirus (7 days) and Guest disabled, wscsvc running and no
// C:\temp\x.exe; or antivirus alone with 30 days.
TEST_F(PolicyText, TheWorkedExample) {
  const std::string body =
      "11300\r\n5\r\n1|3|7|;2|1|wscsvc|;5|0|C:\\temp\\x.exe|;\r\n1|1|30|;\r\n</body>";
  // A USB stick and a keyboard; a usable Guest account; definitions 20 or 40 days old.
  const std::string usb = tree.path() + "sys/bus/usb/devices/";
  // Two device folders are each marked authorized "1\n". Only the first, the storage device, is
  // expected to be set to "0", and the other keeps its bytes.
  for (const auto& [name, interfaceClass] : {std::pair{"1-1", '\x08'}, std::pair{"1-2", '\x03'}}) {
    std::filesystem::create_directories(usb + name);
    std::string descriptors = std::string("\x12\x01", 2) + std::string(16, '\0') +
                              std::string("\x09\x04\x00\x00\x02", 5) + interfaceClass + std::string(3, '\0');
    testsupport::WriteFileBytes(usb + name + "/descriptors", descriptors);
    testsupport::WriteFileBytes(usb + name + "/authorized", "1\n");
  }
  platform::SetEtcRoot(tree.path() + "etc");
  std::filesystem::create_directories(tree.path() + "etc");
  testsupport::WriteFileBytes(tree.path() + "etc/passwd", "guest:x:1001:1001::/:/bin/sh\n");
  testsupport::WriteFileBytes(tree.path() + "etc/shadow", "guest:$6$x$y:19000::::::\n");
  // UTC makes the definition date text and the fixed clock agree, giving 20 and 40 days exactly.
  setenv("TZ", "UTC", 1);
  tzset();
  // The clock hook is global and is restored after the rows.
  time_t (*savedClock)() = hostCheckClock;
  hostCheckClock = [] { return static_cast<time_t>(1337256000); };  // 2012-05-17 12:00 UTC
  struct Case {
    const char* definitions;
    uint32_t result;
    const char* report;
    int boxes;
  } cases[] = {
      {"04/27/2012 12:00:00", 1, "<safestatusresult>0</safestatusresult>", 0},
      {"04/07/2012 12:00:00", 0, "<safestatusresult>1</safestatusresult>", 1},
  };
  for (const Case& c : cases) {
    // Set per row. At 20 days the first alternative fails (usable Guest, over 7 days) and the
    // second passes (20 ≤ 30): result 1, no box. At 40 days both fail, leaving the virus mask and
    // one box.
    platform::RegSetString(platform::Hive::LocalMachine,
                           "SOFTWARE\\Network Associates\\TVD\\VirusScan Enterprise\\CurrentVersion",
                           "szVirDefDate", c.definitions);
    boxes = 0;
    char report[kSecurityReportBytes] = {};
    EXPECT_EQ(ProcessSecurityPolicy(body, report), c.result) << c.definitions;
    EXPECT_STREQ(report, c.report) << c.definitions;
    EXPECT_EQ(boxes, c.boxes) << c.definitions;
    EXPECT_EQ(checksEnabled, 1u);
    EXPECT_EQ(periodicEnabled, 1u);
    EXPECT_EQ(recheckInterval, 300);
    EXPECT_EQ(testsupport::ReadFileBytes(usb + "1-1/authorized"), "0");
    EXPECT_EQ(testsupport::ReadFileBytes(usb + "1-2/authorized"), "1\n");
  }
  hostCheckClock = savedClock;
}

// Leading blanks are skipped, then an optional sign and digits up to the first non-digit are read.
// No digits give 0, and overflow clamps to the int32 limits.
TEST(PolicyNumberText, ReadsAsTheSystemsAtoi) {
  struct Case {
    std::u16string text;
    int32_t value;
  } cases[] = {{u"300", 300}, {u"  -5", -5}, {u"+7x", 7}, {u"x7", 0}, {u"", 0},
               {u"99999999999999", 2147483647}, {u"-99999999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(PolicyNumber(c.text), c.value) << platform::Utf16ToUtf8(c.text);
}

}  // namespace
