// Each antivirus detector on its fixture (registry store, product files, program
// version resources) with a fixed clock, the order that decides which product is
// judged, and the Kingsoft definition folder.
#include "client/hostcheck/antivirus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/hostcheck/host_checks.h"
#include "client/hostcheck/security_policy.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "support/pe_fixture.h"
#include "support/temp_tree.h"

namespace fs = std::filesystem;
using platform::Hive;

namespace {

constexpr time_t kNow = 1337256000;  // 2012-05-17 12:00:00 UTC
constexpr time_t kPublished = 1337250000;  // 2012-05-17 10:20:00 UTC
time_t FixedNow() { return kNow; }

// Prefix of the uninstall registry area. Several detectors take a product's display name from
// DisplayName under one of its subkeys, so cases append the product's subkey name to it.
const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Text, Number and Binary write string, 32-bit and raw values into the local-machine hive that the
// detectors read. Each case seeds its products only through these helpers and File.
void Text(const std::string& key, const std::string& name, const std::string& value) {
  platform::RegSetString(Hive::LocalMachine, key, name, value);
}
void Number(const std::string& key, const std::string& name, uint32_t value) {
  platform::RegSetDword(Hive::LocalMachine, key, name, value);
}
void Binary(const std::string& key, const std::string& name, std::vector<uint8_t> bytes) {
  platform::RegSetValue(Hive::LocalMachine, key, name, platform::REG_BINARY, bytes);
}

// Each test gets its own temporary tree. The state root, and with it everything the registry
// helpers write, lies under it, and the product files are made beside it.
class Antivirus : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStateRoot(tree.path() + "state");
    // The expected dates are the UTC texts of the fixed times, so local time must be UTC. tzset
    // makes the new TZ take effect for the conversions that follow.
    setenv("TZ", "UTC", 1);
    tzset();
    // The code under test reads the time through hostCheckClock, so dates taken "at detection" and
    // every age check see kNow.
    hostCheckClock = FixedNow;
  }
  void TearDown() override { hostCheckClock = saved; }

  // A file under the tree (folders made), optionally with its last write set.
  std::string File(const std::string& relative, const std::string& bytes, time_t written = 0) {
    const std::string path = tree.path() + relative;
    fs::create_directories(fs::path(path).parent_path());
    testsupport::WriteFileBytes(path, bytes);
    // A zero time keeps the time of writing. Otherwise both access and modification time are set,
    // and the latter is what file-dated detectors report: kPublished gives 10:20:00 in the
    // VirusScan online and 360 cases.
    if (written) {
      struct timeval times[2] = {{written, 0}, {written, 0}};
      ::utimes(path.c_str(), times);
    }
    return path;
  }
  std::string Folder(const std::string& relative) {
    fs::create_directories(tree.path() + relative);
    return tree.path() + relative;
  }
  // Writes a 16-byte definition file whose last four bytes hold value, least significant byte
  // first, named after value in decimal. The date found is that of the largest such value:
  // 0x07DB0101 and 0x07DC0A02 give "2012/10/02".
  std::string Ksg(const std::string& folder, uint32_t value) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return File(folder + "/" + std::to_string(value) + ".ksg", bytes);
  }

  // Deletes the state folder, so each case of a table starts without the registry values the case
  // before wrote.
  void Clear() { fs::remove_all(tree.path() + "state"); }

  testsupport::TempTree tree;
  platform::UniqueFd heldFifo_;  // the writing end of a FIFO a case puts among the files
  // Initialized when the fixture is built, before SetUp swaps the clock, so it holds the clock
  // TearDown must put back.
  time_t (*saved)() = hostCheckClock;
};

// Fields in AvProductInfo order. Describe flattens both kinds to one '|'-joined text, so a
// mismatch shows every field of the product at once.
struct Expected {
  uint32_t code;
  std::string name, productVersion, engineVersion, definitionVersion, definitionDate;
};

std::string Describe(const AvProductInfo& p) {
  return std::to_string(p.productCode) + "|" + p.name + "|" + p.productVersion + "|" + p.engineVersion + "|" +
         p.definitionVersion + "|" + p.definitionDate;
}
std::string Describe(const Expected& e) {
  return std::to_string(e.code) + "|" + e.name + "|" + e.productVersion + "|" + e.engineVersion + "|" +
         e.definitionVersion + "|" + e.definitionDate;
}

// Each case seeds one installation, whole or broken, and lists the products GetAvInfo should
// report, in order.
TEST_F(Antivirus, EachDetectorOnItsFixture) {
  struct Case {
    const char* what;
    std::function<void()> seed;
    std::vector<Expected> found;
  } cases[] = {
      {"Kingsoft enterprise client",
       [&] {
         // The expected name drops the trailing blanks and tab.
         Text(kUninstall + "Kingsoft Antivirus Enterprise Client", "DisplayName", "Kingsoft Enterprise  \t");
         Text("SOFTWARE\\kingsoft\\Antivirus", "ProgramPath", Folder("ks1") + "/");
         // The KANClient Version becomes the product version. No engine or definition version is
         // given.
         Text("SOFTWARE\\kingsoft\\Antivirus\\KANClient", "Version", "2010.11.3");
         Ksg("ks1/ksg", 0x07DC0511);
         Ksg("ks1/ksg", 0x07DB0C1F);
         // unknown.ksg and .hidden carry a larger header value than either numbered file, yet the
         // date comes from 0x07DC0511, so those two entries are skipped.
         File("ks1/ksg/unknown.ksg", std::string(12, '\0') + "\xFF\xFF\xFF\x7F");
         File("ks1/ksg/.hidden", std::string(12, '\0') + "\xFF\xFF\xFF\x7F");
       },
       {{14, "Kingsoft Enterprise", "2010.11.3", "", "", "2012/05/17"}}},
      {"Kingsoft internet security, version from its kismain.ini",
       [&] {
         Text(kUninstall + "Kingsoft Internet Security", "DisplayName", "Kingsoft Internet Security");
         Text("SOFTWARE\\kingsoft\\Antivirus", "ProgramPath", Folder("ks2") + "/");
         File("ks2/ressrc/chs/kismain.ini",
              "version=2012.SP2.5.1234 build\r\n[DisplayVersions]\r\nVersion=8.0\r\n");
       },
       // Head: "8.0\r\n" less two; tail: 55 characters less the 32 of the section part,
       // from its fifth character on.
       {{14, "Kingsoft Internet Security", "8.0..SP2.5.1234 build\r\n", "", "", ""}}},
      {"McAfee VirusScan Enterprise; a text over 127 characters is not read",
       [&] {
         const std::string key = "SOFTWARE\\Network Associates\\TVD\\VirusScan Enterprise\\CurrentVersion";
         Text(key, "Product", "VirusScan Enterprise");
         Text(key, "szProductVer", "8.8.0.777");
         Text(key, "szEngineVer", std::string(128, '5'));
         Text(key, "szVirDefDate", "2012/05/16");
         // szVirDefVer and szVirDefDate fill the definition fields unchanged. The 128-character
         // engine text leaves the engine version empty while the product is still listed.
         Text(key, "szVirDefVer", "6706.0000");
       },
       {{0, "VirusScan Enterprise", "8.8.0.777", "", "6706.0000", "2012/05/16"}}},
      {"McAfee desktop protection", [&] {
         Text("SOFTWARE\\McAfee\\DesktopProtection", "Product", "McAfee Desktop Protection");
         Text("SOFTWARE\\McAfee\\DesktopProtection", "szProductVer", "8.5");
         const std::string engine = "SOFTWARE\\McAfee\\AVEngine";
         // The engine version joins major and minor with a dot ("5400.1158"). The definition
         // version joins AVDatVersion and AVDatVersionMinor the same way ("6706.0").
         Number(engine, "EngineVersion32Major", 5400);
         Number(engine, "EngineVersion32Minor", 1158);
         Text(engine, "AVDatDate", "2012/05/16");
         Number(engine, "AVDatVersion", 6706);
         Number(engine, "AVDatVersionMinor", 0);
       },
       {{1, "McAfee Desktop Protection", "8.5", "5400.1158", "6706.0", "2012/05/16"}}},
      {"McAfee desktop protection without its engine key",
       [&] { Text("SOFTWARE\\McAfee\\DesktopProtection", "Product", "McAfee Desktop Protection"); }, {}},
      {"PC-cillin", [&] {
         const std::string key = "SOFTWARE\\TrendMicro\\PC-cillin";
         Text(key, "ProductName", "PC-cillin");
         Text(key, "version", "17.0");
         // Engine and pattern versions come from the component subkeys under "17". The pattern's
         // LastUpdateDate gives the date as month/day/two-digit year.
         Text(key + "\\17\\component\\Engine\\0x00000004", "DisplayVersion", "9.2");
         Text(key + "\\17\\component\\Pattern\\0x00000004", "DisplayVersion", "8.705");
         Binary(key + "\\17\\component\\Pattern\\0x00000004", "LastUpdateDate",
                {0xDC, 0x07, 5, 0, 4, 0, 17, 0, 9, 0, 8, 0, 7, 0, 0, 0});
       },
       {{2, "PC-cillin", "17.0", "9.2", "8.705", "05/17/12 09:08:07"}}},
      {"PC-cillin with a year before 1900", [&] {
         const std::string key = "SOFTWARE\\TrendMicro\\PC-cillin";
         Text(key, "ProductName", "PC-cillin");
         // Only the name and the date are seeded. The date comes out as the epoch text, and the
         // absent values leave the other fields empty.
         Binary(key + "\\17\\component\\Pattern\\0x00000004", "LastUpdateDate",
                {0x01, 0x00, 5, 0, 4, 0, 17, 0, 9, 0, 8, 0, 7, 0, 0, 0});
       },
       {{2, "PC-cillin", "", "", "", "01/01/70 00:00:00"}}},
      {"Rising", [&] {
         Text("SOFTWARE\\rising\\Rav", "name", "Rising Antivirus");
         Text("SOFTWARE\\rising\\Rav", "Version", "23.00");
         Text("SOFTWARE\\rising\\Rav", "installpath", Folder("rising"));
         // The Time value of [UPDATE] is reordered to month/day/year and gains ":00" seconds.
         File("rising/CompsVer.inf", "[UPDATE]\r\nTime=2012-05-17 10:30\r\n");
       },
       {{3, "Rising Antivirus", "23.00", "", "", "05/17/2012 10:30:00"}}},
      {"Norton", [&] {
         const std::string key = "SOFTWARE\\Norton\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}";
         Text(key, "PRODUCTNAME", "Norton AntiVirus");
         Text(key, "PRODUCTVERSION", "19.6");
         Text(key, "APPDATA", Folder("norton"));
         // definfo.dat names the definitions subfolder (CurDefs), whose VersionInfo.dat holds the
         // publishing time in seconds. kPublished prints as 10:20:00 UTC.
         File("norton/Definitions/VirusDefs/definfo.dat", "[DefDates]\r\nCurDefs=20120517.003\r\n");
         File("norton/Definitions/VirusDefs/20120517.003/VersionInfo.dat",
              "[verInfo]\r\nStreamingDefPubTime=" + std::to_string(kPublished) + "\r\n");
       },
       {{4, "Norton AntiVirus", "19.6", "", "", "05/17/2012 10:20:00"}}},
      {"Kingsoft OEM setup: definitions dated at detection", [&] {
         // The product name loses its trailing blank. The definition date is the clock's time in
         // the GetLocalTimeString form, not a date read from a file.
         Text("SOFTWARE\\Kingsoft\\kwspri\\SetupOem", "product", "Kingsoft AntiVirus ");
         Text("SOFTWARE\\Kingsoft\\AntiVirus", "ProgramPath", Folder("ks3") + "/");
         File("ks3/index.txt", "[info]\r\nv=2012051730\r\n");
         File("ks3/indexksg.txt", "[info]\r\nv=1\r\n");
       },
       // Its key lies under the one the last Kingsoft detector looks for, which lists
       // the product again, without a name.
       {{5, "Kingsoft AntiVirus", "2012.05.17.23", "", "", "2012-05-17 12:00:00"}, {5, "", "", "", "", ""}}},
      {"Symantec endpoint protection", [&] {
         Binary("SOFTWARE\\Symantec\\Symantec Endpoint Protection\\AV", "PatternFileDate", {42, 4, 16, 9, 8, 7, 0, 0});
         // The name is not seeded; the expected entry carries a fixed name, and only the version
         // comes from the SMC key.
         Text("SOFTWARE\\Symantec\\Symantec Endpoint Protection\\SMC", "ProductVersion", "12.1.671");
       },
       {{6, "Symantec Endpoint Protection", "12.1.671", "", "", "05/17/2012 09:08:07"}}},
      {"Symantec without its pattern date is not listed",
       [&] { Text("SOFTWARE\\Symantec\\Symantec Endpoint Protection\\AV", "Other", "x"); }, {}},
      {"McAfee VirusScan online", [&] {
         Text(kMcAfeeOnlineKey, "Install Dir", Folder("vso"));
         // The first of the program's two version texts becomes the product version, with dots for
         // commas.
         File("vso/mcmnhdlr.exe", testsupport::ProgramWithVersion("McAfee VirusScan", "10,0,0,1", "10,0,0,2"));
         // vsoeng.inf names the registry key whose DAT value is the definitions folder. That
         // folder's last part ("6706") becomes the definition version, and scan.dat's write time
         // becomes the date.
         File("vso/vsoeng.inf", "[EngineReg]\r\nEngine=5400,SOFTWARE\\McAfee.com\\VSO\\Engine\r\n");
         Text("SOFTWARE\\McAfee.com\\VSO\\Engine", "DAT", Folder("vso/dat/6706") + "/");
         File("vso/dat/6706/scan.dat", "x", kPublished);
       },
       {{7, "McAfee VirusScan", "10.0.0.1", "", "6706", "05/17/2012 10:20:00"}}},
      {"McAfee VirusScan online without the version of its program",
       [&] { Text(kMcAfeeOnlineKey, "Install Dir", Folder("vso2")); }, {}},
      {"OfficeScan", [&] {
         const std::string key = "SOFTWARE\\TrendMicro\\PC-cillinNTCorp\\CurrentVersion\\Misc.";
         Text(key, "ProgramVer", "10.6");
         Text(key, "EngineMin", "9.500");
         // The pattern number comes out as three dot-joined parts: 8, 705 and 0. PatternDate in
         // year-month-day digits becomes midnight of that day.
         Number(key, "InternalPatternVer", 870500);
         Text(key, "PatternDate", "20120517");
         Text(kUninstall + "OfficeScanNT", "DisplayName", "OfficeScan Client");
       },
       {{8, "OfficeScan Client", "10.6", "9.500", "8.705.0", "05/17/2012 00:00:00"}}},
      {"OfficeScan whose pattern date is no calendar date is listed without a date", [&] {
         const std::string key = "SOFTWARE\\TrendMicro\\PC-cillinNTCorp\\CurrentVersion\\Misc.";
         Text(key, "ProgramVer", "10.6");
         Text(key, "EngineMin", "9.500");
         Number(key, "InternalPatternVer", 870500);
         // Month 13 is no calendar date, so the product stays listed with an empty date. An empty
         // PatternDate, in the next case, drops the product instead.
         Text(key, "PatternDate", "20121317");
         Text(kUninstall + "OfficeScanNT", "DisplayName", "OfficeScan Client");
       },
       {{8, "OfficeScan Client", "10.6", "9.500", "8.705.0", ""}}},
      {"OfficeScan with an empty pattern date is not listed", [&] {
         const std::string key = "SOFTWARE\\TrendMicro\\PC-cillinNTCorp\\CurrentVersion\\Misc.";
         Text(key, "ProgramVer", "10.6");
         Text(key, "EngineMin", "9.500");
         Number(key, "InternalPatternVer", 870500);
         Text(key, "PatternDate", "");
         Text(kUninstall + "OfficeScanNT", "DisplayName", "OfficeScan Client");
       },
       {}},
      {"OfficeScan without its uninstall name", [&] {
         const std::string key = "SOFTWARE\\TrendMicro\\PC-cillinNTCorp\\CurrentVersion\\Misc.";
         Text(key, "ProgramVer", "10.6");
         Text(key, "EngineMin", "9.500");
         Number(key, "InternalPatternVer", 870500);
         // The Misc. values are all present, but without the OfficeScanNT display name nothing is
         // listed.
         Text(key, "PatternDate", "20120517");
       },
       {}},
      {"Jiangmin has no definition date", [&] {
         Text("software\\jiangmin", "InstallPath", Folder("jm"));
         // The two version texts of NewEng.dll become product and engine version. No date is
         // looked for.
         File("jm/Kernel/NewEng.dll", testsupport::ProgramWithVersion("Jiangmin", "16,0,0,100", "16,0,0,200"));
       },
       {{9, "Jiangmin", "16.0.0.100", "16.0.0.200", "", ""}}},
      {"Kaspersky: eight hours added to its base date", [&] {
         const std::string key = "SOFTWARE\\KasperskyLab\\protected\\AVP9\\environment";
         Text(key, "ProductName", "Kaspersky Anti-Virus");
         Text(key, "ProductVersion", "9.0.0.736");
         Text(key, "DataRoot", Folder("kav"));
         // The second field of kdb.stt is the base time to the minute. 10:30 plus eight hours
         // gives 18:30:00 on the same day.
         File("kav/Bases/Stat/kdb.stt", "736;201205171030;12345\r\n");
       },
       {{10, "Kaspersky Anti-Virus", "9.0.0.736", "", "", "05/17/2012 18:30:00"}}},
      {"AhnLab", [&] {
         Text("SOFTWARE\\AhnLab\\V3IS2007", "ProductName", "V3 Internet Security");
         // The engine date's last part is the hour, with minutes and seconds zero.
         // FirstBuildNumber becomes the product version.
         Text("SOFTWARE\\AhnLab\\V3IS2007", "V3EngineDate", "2012.05.17.09");
         Text("SOFTWARE\\AhnLab\\V3IS2007", "FirstBuildNumber", "7.5");
       },
       {{11, "V3 Internet Security", "7.5", "", "", "05/17/2012 09:00:00"}}},
      {"AhnLab with no valid engine date is not listed", [&] {
         Text("SOFTWARE\\AhnLab\\V3IS2007", "ProductName", "V3 Internet Security");
         Text("SOFTWARE\\AhnLab\\V3IS2007", "V3EngineDate", "2012.13.01.00");
       },
       {}},
      {"Kingsoft with a work path", [&] {
         Text("SOFTWARE\\Kingsoft\\kwspri", "name", "Kingsoft Antivirus   ");
         // WorkPath alone brings a fixed product version and a definition date taken from the
         // clock. The trailing blanks of the name are dropped.
         Text("SOFTWARE\\Kingsoft\\AntiVirus", "WorkPath", "/opt/kingsoft");
       },
       {{5, "Kingsoft Antivirus", "2011.SP5", "", "", "2012-05-17 12:00:00"}}},
      {"Kingsoft without a work path", [&] { Text("SOFTWARE\\Kingsoft\\kwspri", "name", "Kingsoft Antivirus"); },
       {{5, "Kingsoft Antivirus", "", "", "", ""}}},
      {"360", [&] {
         // ver fills both product and engine version. The date is the write time of wlistdb.db in
         // the install location.
         Text("Software\\360SD", "ver", "3.0.0.2001");
         Text(kUninstall + "360SD", "DisplayName", "360杀毒");
         Text(kUninstall + "360SD", "InstallLocation", Folder("360"));
         File("360/wlistdb.db", "db", kPublished);
       },
       {{12, "360杀毒", "3.0.0.2001", "3.0.0.2001", "", "05/17/2012 10:20:00"}}},
      {"nothing installed", [] {}, {}},
  };
  for (const Case& c : cases) {
    // Clear runs before every seed, so each case sees only its own registry values. Its files lie
    // in folders of their own.
    Clear();
    c.seed();
    const std::vector<AvProductInfo>* list = nullptr;
    // The count is 1 whenever anything is listed, even the two entries of the Kingsoft OEM case.
    EXPECT_EQ(GetAvInfo(&list), c.found.empty() ? 0u : 1u) << c.what;
    // The list pointer is set even when nothing is found, so the empty cases compare an empty
    // list.
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got, expected;
    for (const AvProductInfo& p : *list) got.push_back(Describe(p));
    for (const Expected& e : c.found) expected.push_back(Describe(e));
    EXPECT_EQ(got, expected) << c.what;
  }
}

TEST_F(Antivirus, TheDetectorOrderDecidesWhichProductIsJudged) {
  // Norton with fresh definitions and McAfee VirusScan Enterprise with old ones: McAfee
  // comes first and fails the check.
  const std::string norton = "SOFTWARE\\Norton\\{0C55C096-0F1D-4F28-AAA2-85EF591126E7}";
  Text(norton, "PRODUCTNAME", "Norton AntiVirus");
  Text(norton, "APPDATA", Folder("norton"));
  File("norton/Definitions/VirusDefs/definfo.dat", "[DefDates]\r\nCurDefs=x\r\n");
  File("norton/Definitions/VirusDefs/x/VersionInfo.dat", "[verInfo]\r\nStreamingDefPubTime=" + std::to_string(kNow) + "\r\n");
  const std::string mcafee = "SOFTWARE\\Network Associates\\TVD\\VirusScan Enterprise\\CurrentVersion";
  Text(mcafee, "Product", "VirusScan Enterprise");
  Text(mcafee, "szVirDefDate", "2011/01/01");
  // The install path alone is enough for Jiangmin to be listed, with no program file.
  Text("software\\jiangmin", "InstallPath", Folder("jm"));

  const std::vector<AvProductInfo>* list = nullptr;
  ASSERT_EQ(GetAvInfo(&list), 1u);
  std::vector<uint32_t> codes;
  for (const AvProductInfo& p : *list) codes.push_back(p.productCode);
  // Products appear in detector order (codes 0, 4, 9), not in order of freshness.
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 4, 9}));

  ResetSecurityPolicy();
  securityPolicy.maxDefinitionAgeDays = 30;
  // CheckVirus judges the first listed product. VirusScan Enterprise's 2011 date lies far more
  // than 30 days before kNow, so the check fails, although Norton's definitions were published at
  // kNow.
  CheckVirus();
  EXPECT_EQ(securityCheckResult.antivirus.productName, "VirusScan Enterprise");
  EXPECT_EQ(securityCheckResult.antivirus.passed, 0u);
  EXPECT_EQ(securityCheckResult.antivirus.failed, 1u);
}

TEST_F(Antivirus, JiangminFirstFailsForWantOfADate) {
  Text("software\\jiangmin", "InstallPath", Folder("jm"));
  Text("Software\\360SD", "ver", "3.0");
  Text(kUninstall + "360SD", "DisplayName", "360");
  Text(kUninstall + "360SD", "InstallLocation", Folder("360"));
  File("360/wlistdb.db", "db", kNow);
  ResetSecurityPolicy();
  securityPolicy.maxDefinitionAgeDays = 30;
  // Jiangmin (code 9) is listed before 360 (code 12) and has no definition date, so the check
  // fails even though 360's file is dated kNow.
  CheckVirus();
  EXPECT_EQ(securityCheckResult.antivirus.passed, 0u);
}

TEST_F(Antivirus, KingsoftDefinitionsDatedAtDetectionPassWithNoDaysAllowed) {
  Text("SOFTWARE\\Kingsoft\\kwspri", "name", "Kingsoft Antivirus");
  Text("SOFTWARE\\Kingsoft\\AntiVirus", "WorkPath", "/opt/kingsoft");
  ResetSecurityPolicy();
  // The policy keeps the values ResetSecurityPolicy gives. The definition date equals the clock,
  // so the age is zero and the check passes.
  CheckVirus();
  EXPECT_EQ(securityCheckResult.antivirus.passed, 1u);
  EXPECT_EQ(securityCheckResult.antivirus.definitionDate, "2012-05-17 12:00:00");
}

TEST_F(Antivirus, KingsoftDefinitionFolder) {
  struct Case {
    const char* what;
    std::function<std::string()> folder;
    uint32_t result;
    const char* date;
  } cases[] = {
      {"one file", [&] { Ksg("k1", 0x07DC0511); return tree.path() + "k1"; }, 1, "2012/05/17"},
      {"the newest of several", [&] {
         Ksg("k2", 0x07DB0101);
         Ksg("k2", 0x07DC0A02);
         return tree.path() + "k2";
       },
       1, "2012/10/02"},
      {"no such folder", [&] { return tree.path() + "absent"; }, 0, nullptr},
      {"a file shorter than its header", [&] {
         Ksg("k3", 0x07DC0511);
         // One file shorter than 16 bytes makes the whole folder fail, even beside a valid file.
         File("k3/short.ksg", "tiny");
         return tree.path() + "k3";
       },
       0, nullptr},
      {"nothing but skipped entries", [&] {
         // unknown.ksg is skipped, as in the first detector case. With nothing left, the call
         // still succeeds and writes the zero date text.
         File("k4/unknown.ksg", std::string(16, 'x'));
         return tree.path() + "k4";
       },
       1, "0000/00/00"},
      {"a subfolder, a link to nothing and a FIFO among the files", [&] {
         Ksg("k5", 0x07DC0511);
         Folder("k5/backup.ksg");
         fs::create_symlink(tree.path() + "nowhere", tree.path() + "k5/gone.ksg");
         // A FIFO that holds a newer header than any file: it is no file of definitions.
         const std::string fifo = tree.path() + "k5/pipe.ksg";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         // Opened for reading and writing so the open does not wait for a reader. Held in the
         // fixture so the FIFO keeps the written bytes while the folder is scanned.
         heldFifo_.reset(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
         const std::string newer = std::string(12, '\0') + "\x01\x01\xE0\x07";
         EXPECT_EQ(::write(heldFifo_.get(), newer.data(), newer.size()), static_cast<ssize_t>(newer.size()));
         // The expected date is still the regular file's, so the FIFO's newer header is never
         // taken.
         return tree.path() + "k5";
       },
       1, "2012/05/17"},
  };
  for (const Case& c : cases) {
    // Preset so each case can tell whether the call wrote the date. A failing call (result 0)
    // leaves it as it was.
    ksgVirusDbDate = "unchanged";
    EXPECT_EQ(GetKsgVirusDbDate(c.folder()), c.result) << c.what;
    EXPECT_EQ(ksgVirusDbDate, c.date ? c.date : "unchanged") << c.what;
  }
}

// Bytes the process has read so far (read calls of every kind).
uint64_t BytesReadSoFar() {
  // rchar in /proc/self/io counts the bytes returned by every read call, whether from disk or
  // cache. The function gives 0 when the field is missing.
  const std::string io = testsupport::ReadFileBytes("/proc/self/io");
  const size_t at = io.find("rchar:");
  // at + 6 skips "rchar:"; stoull skips the blanks before the number.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// A product file that is far larger than any real one is read only as far as its
// fields can lie: its date or version is still found, and the rest stays unread.
TEST_F(Antivirus, ProductFilesAreReadOnlyAsFarAsTheirFieldsCanLie) {
  // 64 MiB of file against a 2 MiB limit on what the whole GetAvInfo call may read.
  constexpr uintmax_t kHuge = uintmax_t{64} << 20;
  constexpr uint64_t kReadAtMost = uint64_t{2} << 20;
  struct Case {
    const char* what;
    std::function<void()> seed;
    uint32_t code;
    std::string field;  // the field the file gives, as far as the case shows it
    // Member pointer naming which field of the listed product holds the file's value.
    std::string AvProductInfo::*of;
  } cases[] = {
      {"kismain.ini", [&] {
         Text(kUninstall + "Kingsoft Internet Security", "DisplayName", "Kingsoft Internet Security");
         Text("SOFTWARE\\kingsoft\\Antivirus", "ProgramPath", Folder("ks") + "/");
         const std::string ini = File("ks/ressrc/chs/kismain.ini",
                                      "version=2012.SP2.5.1234 build\r\n[DisplayVersions]\r\nVersion=8.0\r\n");
         // The file grows to kHuge with zero bytes after its real text.
         fs::resize_file(ini, kHuge);
       },
       14, "8.0", &AvProductInfo::productVersion},
      {"kdb.stt", [&] {
         const std::string key = "SOFTWARE\\KasperskyLab\\protected\\AVP9\\environment";
         Text(key, "ProductName", "Kaspersky Anti-Virus");
         Text(key, "DataRoot", Folder("kav"));
         fs::resize_file(File("kav/Bases/Stat/kdb.stt", "736;201205171030;12345\r\n"), kHuge);
       },
       10, "05/17/2012 18:30:00", &AvProductInfo::definitionDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    c.seed();
    const std::vector<AvProductInfo>* list = nullptr;
    const uint64_t before = BytesReadSoFar();
    GetAvInfo(&list);
    // Every read the process makes during the call counts, not only the reads of this file, so the
    // limit leaves room for them.
    const uint64_t read = BytesReadSoFar() - before;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().productCode, c.code);
    // What follows the fields in these files (zero bytes) is no part of a real one.
    EXPECT_EQ((list->front().*c.of).substr(0, c.field.size()), c.field);
    EXPECT_LT(read, kReadAtMost);
  }
}

// The fixed clock in UTC, year first, with seconds. The Kingsoft cases expect this same text as
// their definition date.
TEST_F(Antivirus, LocalTimeTextOfTheClock) { EXPECT_EQ(GetLocalTimeString(), "2012-05-17 12:00:00"); }

}  // namespace
