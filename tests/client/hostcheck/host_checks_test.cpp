// The ten checks on fixture trees (registry store, passwd and shadow, Samba
// configuration, /proc, files), each passing and failing, the date reader, and the
// driver that tries the policy lines in turn.
#include "client/hostcheck/host_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/core/message_box.h"
#include "client/hostcheck/security_policy.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/text.h"
#include "resources/strings.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

namespace {

using platform::Hive;

// Test fixture that points the state, etc, proc and sysfs roots into a fresh temporary tree, pins
// the clock's time zone and the interface language, and captures every message box instead of
// showing it.
class HostTree : public ::testing::Test {
 protected:
  // The order matters only in that each root is redirected before any check or policy reset runs,
  // so nothing touches the real host.
  void SetUp() override {
    platform::SetStateRoot(tree.path() + "state");
    platform::SetEtcRoot(tree.path() + "etc");
    platform::SetProcRoot(tree.path() + "proc");
    platform::SetSysfsRoot(tree.path() + "sys");
    // Both roots are created up front so they exist even in tests that never add a device or a
    // process to them.
    std::filesystem::create_directories(tree.path() + "sys");
    std::filesystem::create_directories(tree.path() + "proc");
    // Dates are stored and shown in UTC in the antivirus and date tests, so TZ is forced before
    // tzset makes the C library reread it.
    setenv("TZ", "UTC", 1);
    tzset();
    // The message box texts asserted in the driver test are English, so the language is pinned for
    // every test.
    SetUiLanguage(1033);
    // Record takes the place of the real presenter, so a failing check adds a request to boxes and
    // nothing appears on screen.
    SetMessageBoxPresenter(Record);
    // boxes is static and shared by all tests, so it is emptied here to keep one test's boxes out
    // of the next.
    boxes.clear();
    ResetSecurityPolicy();
  }
  // savedClock was taken when the fixture was built, so restoring it undoes the antivirus test's
  // fixed clock; SUDO_USER is removed because the login test sets it.
  void TearDown() override {
    SetMessageBoxPresenter(nullptr);
    hostCheckClock = savedClock;
    unsetenv("SUDO_USER");
  }
  // Parent folders are created first, so a path such as etc/samba/smb.conf can be written into an
  // empty tree.
  void Write(const std::string& relative, const std::string& text) {
    const std::string path = tree.path() + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path, text);
  }
  // Fakes one /proc entry: the exe link points at the program path, which need not exist; an empty
  // program leaves the entry with no link, like a kernel thread.
  void Process(int pid, const std::string& program) {
    const std::string folder = tree.path() + "proc/" + std::to_string(pid);
    std::filesystem::create_directories(folder);
    if (!program.empty()) std::filesystem::create_symlink(program, folder + "/exe");
  }
  // Answers every box with IDOK, as if the user had pressed OK.
  static int Record(const MessageBoxRequest& r) {
    boxes.push_back(r);
    return IDOK;
  }
  static inline std::vector<MessageBoxRequest> boxes;
  // Initialised at construction, before SetUp, so it holds the clock in force before any test
  // replaces it.
  time_t (*savedClock)() = hostCheckClock;
  testsupport::TempTree tree;
};

// ---- Accounts: Guest and the login password ----

TEST_F(HostTree, GuestAccountPassesOnlyWhenDisabled) {
  // passed is the expected value of the guest result; the state and verdict texts follow from it.
  struct Case {
    const char* what;
    std::string passwd, shadow;
    uint32_t passed;
  } cases[] = {
      {"locked password", "guest:x:1001:1001::/home/guest:/bin/bash\n", "guest:!$6$abc:19000:0:99999:7:::\n", 1},
      {"login shell refuses logins", "Guest:x:1001:1001::/home/guest:/usr/sbin/nologin\n", "Guest:$6$abc:19000::::::\n", 1},
      {"expired account", "guest:x:1001:1001::/:/bin/sh\n", "guest:$6$abc:19000:0:99999:7::1:\n", 1},
      {"usable account", "guest:x:1001:1001::/:/bin/sh\n", "guest:$6$abc:19000:0:99999:7:::\n", 0},
      {"no such account", "root:x:0:0::/root:/bin/bash\n", "root:$6$r:19000::::::\n", 0},
      {"unreadable accounts", "", "", 0},
  };
  // etc is removed for each case so one case's accounts never leak into the next; an empty text
  // means that file is not written at all, which gives the unreadable case.
  for (const Case& c : cases) {
    std::filesystem::remove_all(tree.path() + "etc");
    if (!c.passwd.empty()) Write("etc/passwd", c.passwd);
    if (!c.shadow.empty()) Write("etc/shadow", c.shadow);
    // The result is cleared so a pass left by an earlier case cannot hide a failure.
    securityCheckResult = {};
    CheckGuest();
    const auto& r = securityCheckResult.guest;
    EXPECT_EQ(r.passed, c.passed) << c.what;
    EXPECT_EQ(r.stateText, c.passed ? "disable" : "enable") << c.what;
    EXPECT_EQ(r.verdictText, c.passed ? "ok" : "failed") << c.what;
  }
}

// The user checked is the one named by SUDO_USER: alice has a hash in shadow and passes, bob's
// shadow field is empty, carol's is locked with '!', nobody has no passwd line, and dave passes
// with no shadow line because his passwd field holds the hash.
TEST_F(HostTree, LoginPasswordOfTheUserBehindTheSession) {
  Write("etc/passwd",
        "root:x:0:0::/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n"
        "bob:x:1001:1001::/home/bob:/bin/bash\ncarol:x:1002:1002::/:/bin/sh\n"
        "dave:$6$inpasswd:1003:1003::/:/bin/sh\n");
  Write("etc/shadow", "root:*:19000::::::\nalice:$6$salt$hash:19000::::::\nbob::19000::::::\ncarol:!$6$x:19000::::::\n");
  struct Case {
    const char* user;
    uint32_t passed;
  } cases[] = {{"alice", 1}, {"bob", 0}, {"carol", 0}, {"dave", 1}, {"nobody", 0}};
  for (const Case& c : cases) {
    setenv("SUDO_USER", c.user, 1);
    securityCheckResult = {};
    CheckLoginPsw();
    EXPECT_EQ(securityCheckResult.loginPassword.passed, c.passed) << c.user;
    // The state text differs in letter case between the two outcomes, "true" against "FALSE",
    // exactly as compared here.
    EXPECT_EQ(securityCheckResult.loginPassword.stateText, c.passed ? "true" : "FALSE") << c.user;
  }
}

// ---- Registry: remote desktop, screen saver, rules ----

TEST_F(HostTree, RemoteDesktopPassesOnlyWhenConnectionsAreDenied) {
  // Path of the key under the local machine hive; the value read is fDenyTSConnections.
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
  struct Case {
    const char* what;
    std::function<void()> seed;
    uint32_t passed;
  } cases[] = {
      {"denied", [&] { platform::RegSetDword(Hive::LocalMachine, key, "fDenyTSConnections", 1); }, 1},
      {"allowed", [&] { platform::RegSetDword(Hive::LocalMachine, key, "fDenyTSConnections", 0); }, 0},
      {"a text, not a number", [&] { platform::RegSetString(Hive::LocalMachine, key, "fDenyTSConnections", "1"); }, 0},
      {"no value", [&] { platform::RegCreateKey(Hive::LocalMachine, key); }, 0},
  };
  // Deleting SYSTEM drops the whole subtree, so each case starts with neither the key nor the
  // value; only a DWORD of 1 passes, and the text "1" does not.
  for (const Case& c : cases) {
    platform::RegDeleteKey(Hive::LocalMachine, "SYSTEM");
    c.seed();
    securityCheckResult = {};
    CheckDesktop();
    EXPECT_EQ(securityCheckResult.remoteDesktop.passed, c.passed) << c.what;
    EXPECT_EQ(securityCheckResult.remoteDesktop.stateText, c.passed ? "disable" : "enable") << c.what;
  }
}

// The user hive is recognised through a sibling key named after the SID plus "_Classes", which
// every case creates.
TEST_F(HostTree, ScreenSaverPasswordOfTheUserHives) {
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string desktop = sid + "\\Control Panel\\Desktop";
  struct Case {
    const char* what;
    std::function<void()> seed;
    uint32_t passed;
  } cases[] = {
      {"the user's hive asks for the password",
       [&] { platform::RegSetString(Hive::Users, desktop, "ScreenSaverIsSecure", "1"); }, 1},
      {"the user's hive does not",
       [&] { platform::RegSetString(Hive::Users, desktop, "ScreenSaverIsSecure", "0"); }, 0},
      {"no desktop key", [&] { platform::RegCreateKey(Hive::Users, sid); }, 0},
      {"no value", [&] { platform::RegCreateKey(Hive::Users, desktop); }, 0},
      {"a value too long to read",
       [&] { platform::RegSetString(Hive::Users, desktop, "ScreenSaverIsSecure", std::string(33, '1')); }, 0},
      {"an undecided text goes on to the next user, then fails",
       [&] { platform::RegSetString(Hive::Users, desktop, "ScreenSaverIsSecure", "yes"); }, 0},
      {"no user hives", [] {}, 0},
  };
  // Clearing the state folder empties the registry store between cases, so the seeds below start
  // from nothing.
  for (const Case& c : cases) {
    std::filesystem::remove_all(tree.path() + "state");
    // The system's own hives are skipped: only names 8 shorter than the classes hive count.
    platform::RegSetString(Hive::Users, ".DEFAULT\\Control Panel\\Desktop", "ScreenSaverIsSecure", "0");
    // .DEFAULT and S-1-5-18 both say "0"; if either were read, the first case could not pass.
    platform::RegSetString(Hive::Users, "S-1-5-18\\Control Panel\\Desktop", "ScreenSaverIsSecure", "0");
    // Present in every case, including "no user hives", where the SID's own key is never created
    // and so there is nothing to read.
    platform::RegCreateKey(Hive::Users, sid + "_Classes");
    c.seed();
    securityCheckResult = {};
    CheckScreenPsw();
    EXPECT_EQ(securityCheckResult.screenSaverPassword.passed, c.passed) << c.what;
  }
}

// Kind "0" asks for a DWORD compared as a number, "1" for a text compared case for case; the last
// path segment is the value name, and the root name must be spelled in capitals.
TEST_F(HostTree, RegistryRulesCompareKindAndTextExactly) {
  platform::RegSetDword(Hive::LocalMachine, "SOFTWARE\\Corp\\Agent", "Level", 5);
  platform::RegSetString(Hive::LocalMachine, "SOFTWARE\\Corp\\Agent", "Mode", "Strict");
  platform::RegSetString(Hive::LocalMachine, "SOFTWARE\\Corp\\Agent", "Count", "5");
  platform::RegSetString(Hive::CurrentUser, "", "RootValue", "top");
  struct Case {
    const char* path;
    const char* kind;
    const char* expected;
    uint32_t matched;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Level", "0", "5", 1},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Level", "0", "6", 0},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Count", "0", "5", 0},  // a text is not a number
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Mode", "1", "Strict", 1},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Mode", "1", "strict", 0},  // letter case counts
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Level", "1", "5", 0},     // a number is not a text
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Mode", "2", "Strict", 0},  // unknown kind
      {"HKEY_CURRENT_USER\\RootValue", "1", "top", 1},                        // straight under the root
      {"hkey_local_machine\\SOFTWARE\\Corp\\Agent\\Mode", "1", "Strict", 0},  // root names with case
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Missing\\Mode", "1", "Strict", 0},
      {"HKEY_LOCAL_MACHINE", "1", "Strict", 0},
  };
  // A bare root name with no key or value never matches.
  for (const Case& c : cases)
    EXPECT_EQ(CheckRegistryValue(c.path, c.kind, c.expected), c.matched) << c.path << " " << c.kind << " " << c.expected;

  // Of three rules, the first holds and passes; the flag-0 rule fails because Mode does match, and
  // is recorded with failureKind 1; the third fails because Mode is not Lax, and is recorded with
  // failureKind 0, so failures keep policy order.
  ParseSecurityPolicyLine(
      u"4|1|HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Level|x|0|5|;"
      u"4|0|HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Mode|x|1|Strict|;"
      u"4|1|HKEY_LOCAL_MACHINE\\SOFTWARE\\Corp\\Agent\\Mode|x|1|Lax|;");
  CheckReg();
  const auto& r = securityCheckResult.registry;
  EXPECT_EQ(r.passed, 0u);
  ASSERT_EQ(r.failureCount, 2u);
  EXPECT_EQ(r.failures[0].expected, "Strict");
  EXPECT_EQ(r.failures[0].failureKind, 1u);
  EXPECT_EQ(r.failures[1].expected, "Lax");
  EXPECT_EQ(r.failures[1].failureKind, 0u);
}

// ---- Shares ----

TEST_F(HostTree, PlainDiskSharesFailTheShareCheck) {
  // names lists the shares expected to be reported, in file order.
  struct Case {
    const char* what;
    const char* conf;  // nullptr: no Samba configuration
    std::vector<std::string> names;
  } cases[] = {
      {"no Samba", nullptr, {}},
      {"printers only", "[global]\n workgroup = HOME\n[printers]\n path = /var/spool/samba\n printable = yes\n", {}},
      {"a disk share and a print queue",
       "[global]\n[Data]\n   path = /srv/data ; shared\n[lp]\n path = /var/spool\n print ok = yes\n", {"Data"}},
      {"home folders and a share that is not offered",
       "[homes]\n browseable = no\n[old]\n path = /srv/old\n available = no\n", {"homes"}},
      {"continued lines and comments",
       "# comment\n[Team]\n path = \\\n  /srv/team\n[nopath]\n comment = a device\n", {"Team"}},
  };
  // Printer sections, shares marked available = no and sections with no path are not counted;
  // [homes] counts even when browseable = no; a trailing backslash joins the next line, and ';'
  // starts a comment after a value.
  for (const Case& c : cases) {
    std::filesystem::remove_all(tree.path() + "etc");
    if (c.conf) Write("etc/samba/smb.conf", c.conf);
    securityCheckResult = {};
    CheckShareDoc();
    const auto& r = securityCheckResult.shares;
    EXPECT_EQ(r.shareNames, c.names) << c.what;
    EXPECT_EQ(r.shareCount, c.names.size()) << c.what;
    EXPECT_EQ(r.passed, c.names.empty() ? 1u : 0u) << c.what;
  }
}

// ---- Services, processes, files ----

TEST_F(HostTree, ServicesRequiredRunningAndProhibitedStopped) {
  // Each service's state is a DWORD named State under its own key below the services key.
  const std::string services = platform::kServicesKey;
  platform::RegSetDword(Hive::LocalMachine, services + "\\wscsvc", "State", platform::SERVICE_RUNNING);
  platform::RegSetDword(Hive::LocalMachine, services + "\\stopped", "State", platform::SERVICE_STOPPED);
  platform::RegSetDword(Hive::LocalMachine, services + "\\telnet", "State", platform::SERVICE_RUNNING);
  // Type 2 lines: flag 1 requires the service running, flag 0 prohibits it; all six count toward
  // listedCount whatever their outcome.
  ParseSecurityPolicyLine(u"2|1|wscsvc|;2|1|stopped|;2|0|telnet|;2|1|absent|;2|0|stopped|;2|0|gone|;");
  CheckService();
  const auto& r = securityCheckResult.services;
  EXPECT_EQ(r.passed, 0u);
  // Worked order: at i=0, required wscsvc passes and prohibited telnet fails; at i=1, required
  // stopped fails and prohibited stopped passes; at i=2, required absent fails (reported as
  // "stop", like a stopped service) and gone passes.
  EXPECT_EQ(r.listedCount, 6u);
  // Index by index: required entry i, then prohibited entry i.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"telnet", "running"}, {"stopped", "stop"}, {"absent", "stop"}};
  ASSERT_EQ(r.failures.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.failures[i].name, expected[i].first);
    EXPECT_EQ(r.failures[i].state, expected[i].second);
  }

  // Clears the earlier lines, so only the three new ones are checked and all of them hold.
  ResetSecurityPolicy();
  ParseSecurityPolicyLine(u"2|1|wscsvc|;2|0|stopped|;2|0|gone|;");
  CheckService();
  EXPECT_EQ(securityCheckResult.services.passed, 1u);
  EXPECT_TRUE(securityCheckResult.services.failures.empty());
}

// A running process matches on the file name of its exe link without letter case, so NOTEPAD.EXE,
// notepad and vpnagent all find a running program, the last despite its " (deleted)" suffix.
TEST_F(HostTree, ProcessesByProgramNameWithoutLetterCase) {
  Process(1, "/usr/lib/systemd/systemd");
  Process(2, "");  // a kernel thread: no program
  Process(300, "/usr/bin/notepad");
  Process(301, "/opt/corp/vpnagent (deleted)");
  // A non-numeric entry under proc must be ignored, not read as a process.
  Write("proc/self-status", "not a process");
  struct Case {
    std::u16string line;
    std::vector<std::pair<std::string, std::string>> failures;
  } cases[] = {
      {u"3|1|NOTEPAD.EXE|;3|1|notepad|;3|1|vpnagent|;", {}},
      {u"3|1|gedit|;3|0|Notepad.exe|;", {{"gedit", "stop"}, {"Notepad.exe", "running"}}},
      {u"3|0|bash|;3|0|kthreadd|;", {}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty policy before its own line is parsed.
    ResetSecurityPolicy();
    ParseSecurityPolicyLine(c.line);
    CheckProcess();
    const auto& r = securityCheckResult.processes;
    std::vector<std::pair<std::string, std::string>> got;
    for (const NameFailure& f : r.failures) got.emplace_back(f.name, f.state);
    EXPECT_EQ(got, c.failures) << platform::Utf16ToUtf8(c.line);
    // Failures carry the name as the policy wrote it; a missing required process reads "stop", a
    // running prohibited one "running", and kthreadd, which has no exe link, is not found.
    EXPECT_EQ(r.passed, c.failures.empty() ? 1u : 0u);
  }
}

// Type 5 lines name files or folders, either of which satisfies a required entry; a prohibited one
// fails when it exists.
TEST_F(HostTree, FilesAndFoldersRequiredOrProhibited) {
  Write("files/present.txt", "x");
  std::filesystem::create_directories(tree.path() + "files/folder");
  const std::string base = tree.path() + "files/";
  ParseSecurityPolicyLine(platform::Utf8ToUtf16("5|1|" + base + "present.txt|;5|1|" + base + "folder|;5|1|" + base +
                                                 "missing|;5|0|" + base + "folder|;5|0|" + base + "other|;"));
  CheckFile();
  const auto& r = securityCheckResult.files;
  EXPECT_EQ(r.passed, 0u);
  // Same index-by-index order as services: prohibited entry 0 (folder, "exist") comes before
  // required entry 2 (missing, "no exist").
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[0].name, base + "folder");
  EXPECT_EQ(r.failures[0].state, "exist");
  EXPECT_EQ(r.failures[1].name, base + "missing");
  EXPECT_EQ(r.failures[1].state, "no exist");
}

// ---- Antivirus ----

time_t FixedNow() { return 1337256000; }  // 2012-05-17 12:00:00 UTC

// Seeds the keys CheckVirus reads for this product: its name, version and definition date text.
void McAfee(const std::string& date) {
  const char* key = "SOFTWARE\\Network Associates\\TVD\\VirusScan Enterprise\\CurrentVersion";
  platform::RegSetString(Hive::LocalMachine, key, "Product", "VirusScan Enterprise");
  platform::RegSetString(Hive::LocalMachine, key, "szProductVer", "8.8.0");
  platform::RegSetString(Hive::LocalMachine, key, "szVirDefDate", date);
}

// The clock is fixed, so a definition's age is measured from a known instant; TearDown puts the
// real clock back.
TEST_F(HostTree, AntivirusDefinitionsWithinTheirAge) {
  hostCheckClock = FixedNow;
  struct Case {
    const char* what;
    const char* date;  // nullptr: no product
    uint32_t days;
    // passed and failed are separate flags: an unreadable date sets neither, and a missing product
    // sets only failed.
    uint32_t passed, failed;
    const char* shownDate;
  } cases[] = {
      {"a week old, seven days allowed", "05/10/2012 12:00:00", 7, 1, 0, "2012-05-10 12:00:00"},
      {"a second older than allowed", "05/10/2012 11:59:59", 7, 0, 1, "2012-05-10 11:59:59"},
      {"a day in the future with no days allowed", "2012/05/18", 0, 1, 0, "2012-05-18 00:00:00"},
      {"the largest number of days never overflows", "01/01/1900", 0xFFFFFFFF, 1, 0, "1900-01-01 00:00:00"},
      {"no date the reader takes", "yesterday", 30, 0, 0, ""},
      {"no product", nullptr, 30, 0, 1, ""},
  };
  for (const Case& c : cases) {
    // Clearing the state folder empties the registry store, so "no product" really has no key.
    std::filesystem::remove_all(tree.path() + "state");
    if (c.date) McAfee(c.date);
    ResetSecurityPolicy();
    // Set after the reset, which would otherwise put back its own value.
    securityPolicy.maxDefinitionAgeDays = c.days;
    CheckVirus();
    const auto& r = securityCheckResult.antivirus;
    EXPECT_EQ(r.passed, c.passed) << c.what;
    EXPECT_EQ(r.failed, c.failed) << c.what;
    EXPECT_EQ(r.definitionDate, c.shownDate) << c.what;
    EXPECT_EQ(r.productName, c.date ? "VirusScan Enterprise" : "") << c.what;
  }
}

// Slashes with the year last are read month first; the year may also lead with '/', '-' or '.';
// two-digit years map 12 to 2012 and 99 to 1999; a time is optional, as HH:MM or HH:MM:SS.
TEST(DateText, OneFixedOrderWhateverTheLocale) {
  // A plain TEST has no fixture, so UTC is set here to make gmtime read back the same clock time
  // the parser was given.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: no date
  } cases[] = {
      {"05/17/2012 18:30:00", "2012-05-17 18:30:00"},
      {"5/7/2012", "2012-05-07 00:00:00"},
      {"05/17/12 09:05", "2012-05-17 09:05:00"},
      {"12/31/99 23:59:59", "1999-12-31 23:59:59"},
      {"2012/05/17", "2012-05-17 00:00:00"},
      {"2012-05-17 10:20:30", "2012-05-17 10:20:30"},
      {"2012.5.17", "2012-05-17 00:00:00"},
      {"02/29/2012", "2012-02-29 00:00:00"},
      {"02/29/2011", nullptr},
      {"17/05/2012", nullptr},  // day first is not this order
      {"13/01/2012", nullptr},
      {"0000/00/00", nullptr},
      {"01/01/1899", nullptr},
      {"2012/05/17 24:00", nullptr},
      {"2012/05/17 10:61", nullptr},
      {"2012/05/17x", nullptr},
      {"2012/05/17 10", nullptr},
      {"20120517", nullptr},
      {"", nullptr},
      {"05/17/2012 18:30:00 PM", nullptr},
  };
  // Rejected: an impossible day or month, years before 1900, hour 24, minute 61, trailing text, a
  // lone hour, undivided digits, the empty string and an AM/PM suffix.
  for (const Case& c : cases) {
    time_t t = 0;
    const uint32_t ok = ParseDateTimeString(c.text, &t);
    EXPECT_EQ(ok, c.parsed ? 1u : 0u) << c.text;
    // Only a parsed date is formatted; a case expected to fail has already had its return value
    // checked.
    if (!ok || !c.parsed) continue;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(out, c.parsed) << c.text;
  }
}

// ---- The driver ----

TEST_F(HostTree, ChecksNotDemandedCountAsPassedAndDemandedOnesRunInOrder) {
  // The log is kept in the tree and each check writes its name after a ']', which the order checks
  // below search for.
  testsupport::ClientLog log(tree);
  Write("etc/passwd", "guest:x:1001:1001::/:/usr/sbin/nologin\n");
  // A prohibited absent file passes; the type-1 line's fields decide which of the fixed checks are
  // demanded, and the enabled flags below show the result.
  ParseSecurityPolicyLine(platform::Utf8ToUtf16("5|0|" + tree.path() + "absent|;1|18|0|;"));
  RunSecurityChecks();
  const auto& r = securityCheckResult;
  EXPECT_EQ(r.antivirus.enabled, 0u);
  EXPECT_EQ(r.antivirus.passed, 1u);
  EXPECT_EQ(r.guest.enabled, 1u);
  EXPECT_EQ(r.guest.passed, 1u);
  EXPECT_EQ(r.remoteDesktop.enabled, 1u);
  // Demanded with no Terminal Server value in the store, so it fails like the "no value" case
  // above.
  EXPECT_EQ(r.remoteDesktop.passed, 0u);
  EXPECT_EQ(r.services.enabled, 0u);
  EXPECT_EQ(r.services.passed, 1u);
  EXPECT_EQ(r.files.enabled, 1u);
  EXPECT_EQ(r.files.passed, 1u);
  const std::string text = log.Text();
  const size_t guest = text.find("]CheckGuest"), desktop = text.find("]CheckDesktop"), file = text.find("]CheckFile");
  ASSERT_NE(guest, std::string::npos);
  EXPECT_LT(guest, desktop);
  EXPECT_LT(desktop, file);
  // An undemanded check is never run or logged, yet its passed flag reads 1.
  EXPECT_EQ(text.find("CheckVirus"), std::string::npos);
}

// Each policy line is tried in turn; the first one whose checks all pass ends the search, and a
// box appears only after every line has failed.
TEST_F(HostTree, TheFirstPassingLineWinsAndOnlyAllFailingShowTheBox) {
  testsupport::ClientLog log(tree);
  const std::string absent = tree.path() + "absent";
  const std::string present = tree.path();
  // The stored text begins with two header lines, followed by the policy lines, each ended by
  // CRLF.
  auto run = [&](const std::string& lines) {
    boxes.clear();
    storedPolicyText = platform::Utf8ToUtf16("11300\r\n0\r\n" + lines);
    // Zeroed so whatever SecurityCheck writes reads back as a C string.
    char report[kSecurityReportBytes] = {};
    uint32_t result = SecurityCheck(report);
    return std::make_pair(result, std::string(report));
  };
  // The first line requires an absent file and fails; the second requires the tree's own folder,
  // which exists, so it passes with no box.
  auto [passedSecond, report1] = run("5|1|" + absent + "|;\r\n5|1|" + present + "|;\r\n");
  EXPECT_EQ(passedSecond, 1u);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(report1, "<safestatusresult>0</safestatusresult>");

  // Both lines fail; the single box shows the failure of the last line tried, the prohibited
  // folder that exists.
  auto [bothFail, report2] = run("5|1|" + absent + "|;\r\n5|0|" + present + "|;\r\n");
  EXPECT_EQ(bothFail, 0u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Security check failed");
  EXPECT_EQ(boxes[0].flags, MB_OK | MB_SYSTEMMODAL);
  EXPECT_EQ(boxes[0].text, "Security check the reason for failure:\n\n1. Administrator prohibit the file and file "
                           "folder existed:" + present + "\n\n\nPlease modify the above settings, please login SSLVPN again.");
  EXPECT_EQ(report2, "<safestatusresult>4096</safestatusresult>");

  // The second line lacks its closing CRLF: the result is 0, yet no box is shown.
  auto [unterminated, report3] = run("5|1|" + absent + "|;\r\n5|1|" + present + "|;");
  EXPECT_EQ(unterminated, 0u);
  EXPECT_TRUE(boxes.empty());

  // With no policy lines at all the check passes, and SecurityCheck still writes its log entry.
  auto [noLines, report4] = run("");
  EXPECT_EQ(noLines, 1u);
  EXPECT_NE(log.Text().find("]SecurityCheck"), std::string::npos);
}

}  // namespace
