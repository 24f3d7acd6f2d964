/*
 * Tests how the client's settings are loaded from and saved to sslvpn.ini in the program folder:
 * preferences, the numbered gateway profile sections, migration of an older layout, autostart,
 * whole-file replacement on save and saves blocked by the settings lock. The fixture points the
 * program folder, state root and desktop home into a temporary tree and clears the global
 * settings, the preferences snapshot and the profile map. Looping tests call SetUp again to reset
 * those globals between cases; the tree and any file in it survive, so each case rewrites the file
 * it needs.
 */
#include "client/core/settings.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/client_log.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

using platform::GetPrivateProfileInt;
using platform::GetPrivateProfileSectionNames;
using platform::GetPrivateProfileString;
using testsupport::WriteFileBytes;

namespace {

// Every case shares the globals ClientSettings, settingsSnapshot and serverProfiles, so SetUp must
// clear all of them or one case's load would leak into the next.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetProgramFolder(tree.path());
    platform::SetStateRoot(tree.path() + "state");
    // The desktop's autostart folder lies under a home of the test's own.
    testsupport::UseDesktopHome(tree.File("home"));
    ClientSettings = {};
    // Clearing the snapshot and the loaded flag makes each case start as if LoadSettings had never
    // run, which the save-without-load case depends on.
    settingsSnapshot = {};
    serverProfiles.clear();
    serverProfilesLoaded = false;
  }
  std::string Ini() const { return tree.File("sslvpn.ini"); }
  std::string Get(const char* section, const char* key) const {
    // "<missing>" is the default so an absent key can be told apart from a key written with an
    // empty value.
    return GetPrivateProfileString(section, key, "<missing>", 600, Ini());
  }
  static void UseGateway(const char* host, uint16_t port) {
    platform::CopyText(ClientSettings.host, host);
    ClientSettings.port = port;
  }
  // serverProfiles is keyed by slot number, and at() throws for an absent slot, so asking for an
  // unfilled slot fails the test instead of reading nothing.
  static std::string Host(int slot) { return std::string(platform::FieldText(serverProfiles.at(slot).host)); }
  testsupport::TempTree tree;
};

// Builds one profile section with empty credentials and Remember=0; a Localtime of 0 marks the
// slot as empty when loading.
std::string ProfileText(int slot, const char* host, int port, unsigned localtime) {
  return "[VpnUser" + std::to_string(slot) + "]\nHostname=" + host + "\nPort=" + std::to_string(port) +
         "\nLocaltime=" + std::to_string(localtime) + "\nAccount=\nPassword=\nRemember=0\n";
}

}  // namespace

TEST_F(Settings, MissingDamagedOrBinaryFileLoadsTheDefaults) {
  std::string junk;
  // Because 37 is odd, each run of 256 consecutive i yields every byte value once, so the 3000
  // bytes hold all of them, deterministically.
  for (int i = 0; i < 3000; ++i) junk.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  // Four inputs: no file at all (i == 0 writes nothing), binary junk, junk behind a UTF-16LE byte
  // order mark, and a 25-byte string whose explicit length keeps the NUL inside the section name
  // and the literal's trailing NUL.
  const std::string files[] = {"", junk, "\xFF\xFE" + junk, std::string("[VpnUser0\0]\nLocaltime=\xff\n", 25)};
  for (size_t i = 0; i < std::size(files); ++i) {
    SetUp();
    if (i > 0) WriteFileBytes(Ini(), files[i]);
    ASSERT_EQ(LoadSettings(), 0);
    EXPECT_EQ(ClientSettings.tunMode, kTunModeAuto) << i;
    EXPECT_EQ(ClientSettings.AutoStart + ClientSettings.AlwaysOnline + ClientSettings.HideRes +
                  ClientSettings.AutoLogin + ClientSettings.IE + ClientSettings.Firfox,
              0)
        << i;
    EXPECT_TRUE(serverProfiles.empty()) << i;
  }
}

TEST_F(Settings, PreferencesAreReadAndTunModeOutsideItsRangeReadsAutomatic) {
  struct Case {
    const char* tunMode;
    uint8_t expected;
  } cases[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"0", 3}, {"7", 3}, {"abc", 3}, {"258", 2}, {"-1", 3}};
  for (const Case& c : cases) {
    SetUp();
    WriteFileBytes(Ini(), std::string("[PreferencesSetting]\nAutoStart=1\nAlwaysOnline=1\nHideRes=1\n"
                                      "AutoLogin=1\nRemember=1\nTunMode=") +
                              c.tunMode + "\n[ClenTraces]\nIE=1\nFirfox=257\n");
    ASSERT_EQ(LoadSettings(), 0);
    EXPECT_EQ(ClientSettings.tunMode, c.expected) << c.tunMode;
    EXPECT_EQ(ClientSettings.AutoStart, 1);
    EXPECT_EQ(ClientSettings.AlwaysOnline, 1);
    EXPECT_EQ(ClientSettings.HideRes, 1);
    EXPECT_EQ(ClientSettings.AutoLogin, 1);
    EXPECT_EQ(ClientSettings.IE, 1);
    EXPECT_EQ(ClientSettings.Firfox, 1);  // the low 8 bits of 257
    EXPECT_EQ(ClientSettings.Remember, 0);  // never taken from the preferences
  }
}

TEST_F(Settings, ProfilesLoadFromFilledSlotsAndANewGatewayTakesTheLowestFreeOne) {
  // Slot 3 has no Port, slot 4 has Localtime=0 and slot 2 has no Localtime, so only slots 0, 1 and
  // 3 load; slot 2 is then the lowest free slot for the new gateway.
  WriteFileBytes(Ini(), ProfileText(0, "a.example", 443, 100) + ProfileText(1, "b.example", 8443, 200) +
                            "[VpnUser3]\nHostname=d.example\nLocaltime=300\n" + ProfileText(4, "empty.example", 443, 0) +
                            "[VpnUser2]\nHostname=nolocaltime\n");
  ASSERT_EQ(LoadSettings(), 0);
  ASSERT_EQ(serverProfiles.size(), 3u);
  EXPECT_EQ(Host(0), "a.example");
  EXPECT_EQ(serverProfiles.at(1).port, 8443);
  EXPECT_EQ(serverProfiles.at(3).localtime, 300u);
  EXPECT_EQ(serverProfiles.at(3).port, kDefaultPort);  // no "Port" key
  UseGateway("new.example", 443);
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("VpnUser2", "Hostname"), "new.example");
  // The new profile is stamped with the current time, which is far above the file's largest stamp
  // of 300.
  EXPECT_GT(GetPrivateProfileInt("VpnUser2", "Localtime", 0, Ini()), 300);
  EXPECT_EQ(Get("VpnUser4", "Hostname"), "empty.example");  // sections outside the map are untouched
}

TEST_F(Settings, SlotRuleMatchesHostAndPortExactlyElseReplacesTheOldest) {
  // Localtimes 500, 100, 400, 100, 300: "c" keeps slot 2 and is refreshed; "C" takes slot 1 (tie
  // at 100, lower slot wins); "a":8443 then takes slot 3 (100); "x" takes slot 4 (300), since
  // slots 0 (500) and 2 (now) are newer.
  WriteFileBytes(Ini(), ProfileText(0, "a", 443, 500) + ProfileText(1, "b", 443, 100) +
                            ProfileText(2, "c", 443, 400) + ProfileText(3, "d", 443, 100) +
                            ProfileText(4, "e", 443, 300));
  ASSERT_EQ(LoadSettings(), 0);
  struct Case {
    const char* host;
    uint16_t port;
    int slot;  // the slot that now holds the gateway
  } cases[] = {
      {"c", 443, 2},   // the same gateway keeps its slot
      {"C", 443, 1},   // another letter case is another gateway: oldest (lowest of equals)
      {"a", 8443, 3},  // another port too: the next oldest
      {"x", 443, 4},
  };
  for (const Case& c : cases) {
    // Zero-initialised, so only host and port can affect which slot is chosen.
    ClientSettingsRecord r{};
    platform::CopyText(r.host, c.host);
    r.port = c.port;
    UpdateServerProfile(r);
    ASSERT_EQ(serverProfiles.size(), 5u);
    EXPECT_EQ(Host(c.slot), c.host) << c.host << ":" << c.port;
    EXPECT_EQ(serverProfiles.at(c.slot).port, c.port);
    // The chosen slot's Localtime becomes now; five seconds of slack allow for a slow run.
    EXPECT_GE(serverProfiles.at(c.slot).localtime, static_cast<uint32_t>(std::time(nullptr) - 5));
  }
}

TEST_F(Settings, RememberDecidesWhetherCredentialsAreWritten) {
  for (uint8_t remember : {0, 1}) {
    SetUp();
    ASSERT_EQ(LoadSettings(), 0);
    UseGateway("gw.example", 4433);
    ClientSettings.clientLogin = 1;  // the account came from the login dialogs
    platform::CopyText(ClientSettings.account, u"张三");
    platform::CopyText(ClientSettings.password, u"abc");
    ClientSettings.Remember = remember;
    ASSERT_EQ(SaveSettings(), 0);
    EXPECT_EQ(Get("VpnUser0", "Hostname"), "gw.example");
    EXPECT_EQ(Get("VpnUser0", "Port"), "4433");
    EXPECT_NE(Get("VpnUser0", "Localtime"), "<missing>");
    EXPECT_EQ(Get("VpnUser0", "Remember"), remember ? "1" : "0");
    EXPECT_EQ(Get("VpnUser0", "Account"), remember ? "张三" : "");
    // Passwords are stored base64-encoded: "YWJj" is "abc"; the account is written as UTF-8.
    EXPECT_EQ(Get("VpnUser0", "Password"), remember ? "YWJj" : "");
  }
}

TEST_F(Settings, StoredCredentialsAndHostAreCutAtTheirFields) {
  std::string longPassword;
  for (int i = 0; i < 134; ++i) longPassword += "QUJD";  // 536 units, 402 decoded
  std::string longHost(400, 'h');
  std::string longAccount(500, 'u');
  WriteFileBytes(Ini(), "[VpnUser0]\nHostname=" + longHost + "\nLocaltime=9\nAccount=" + longAccount +
                            "\nPassword=" + longPassword + "\nRemember=1\n");
  ASSERT_EQ(LoadSettings(), 0);
  const ServerProfile& p = serverProfiles.at(0);
  // Each field cuts what it reads: the 400-character host keeps 269, the 500-character account 32,
  // and the 402 decoded password bytes 32.
  EXPECT_EQ(platform::FieldText(p.host).size(), 269u);
  EXPECT_EQ(platform::FieldText(p.account), std::u16string(32, u'u'));
  EXPECT_EQ(platform::FieldText(p.password), u"ABCABCABCABCABCABCABCABCABCABCAB");
  EXPECT_EQ(p.remember, 1);
}

TEST_F(Settings, OlderLayoutBecomesAProfileInTheFileBeforeItsSectionsGo) {
  // The older layout keeps the gateway in VpnConnect, the credentials in AccountAuth and Remember
  // among the preferences.
  WriteFileBytes(Ini(), "[VpnConnect]\nHostname=old.example\n[AccountAuth]\nAccount=bob\nPassword=c2VjcmV0\n"
                        "[PreferencesSetting]\nRemember=1\nHideRes=1\n");
  ASSERT_EQ(LoadSettings(), 0);
  // Right after loading, before any save: the gateway and credentials are in the file.
  EXPECT_EQ(Get("VpnUser0", "Hostname"), "old.example");
  // The older layout has no port, so the default 443 is written.
  EXPECT_EQ(Get("VpnUser0", "Port"), "443");
  EXPECT_EQ(Get("VpnUser0", "Account"), "bob");
  EXPECT_EQ(Get("VpnUser0", "Password"), "c2VjcmV0");
  EXPECT_EQ(Get("VpnUser0", "Remember"), "1");
  EXPECT_EQ(Get("VpnConnect", "Hostname"), "<missing>");
  EXPECT_EQ(Get("AccountAuth", "Account"), "<missing>");
  // Remember leaves the preferences section while the other preferences, such as HideRes, stay.
  EXPECT_EQ(Get("PreferencesSetting", "Remember"), "<missing>");
  EXPECT_EQ(Get("PreferencesSetting", "HideRes"), "1");
  EXPECT_EQ(ClientSettings.HideRes, 1);
  ASSERT_EQ(serverProfiles.size(), 1u);
  EXPECT_EQ(platform::FieldText(serverProfiles.at(0).password), u"secret");
  // A second start finds nothing left to migrate and the same single profile.
  SetUp();
  ASSERT_EQ(LoadSettings(), 0);
  EXPECT_EQ(serverProfiles.size(), 1u);
  // Only the preferences and the one migrated profile remain as sections.
  EXPECT_EQ(GetPrivateProfileSectionNames(Ini()), (std::vector<std::string>{"PreferencesSetting", "VpnUser0"}));
}

TEST_F(Settings, OnlyPreferencesChangedSinceLoadingAreWrittenBack) {
  // TunMode=7 is outside the range and loads as 3, yet the file's text is what the later checks
  // expect to survive.
  WriteFileBytes(Ini(), "[PreferencesSetting]\nTunMode=7\nAlwaysOnline=1\n");
  ASSERT_EQ(LoadSettings(), 0);
  ClientSettings.HideRes = 1;
  ClientSettings.IE = 1;
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("PreferencesSetting", "TunMode"), "7");  // loaded as 3, not changed: left alone
  EXPECT_EQ(Get("PreferencesSetting", "AlwaysOnline"), "1");
  EXPECT_EQ(Get("PreferencesSetting", "HideRes"), "1");
  EXPECT_EQ(Get("ClenTraces", "IE"), "1");
  // Preferences left at their loaded value are not written, not even as 0.
  EXPECT_EQ(Get("PreferencesSetting", "AutoLogin"), "<missing>");
  EXPECT_EQ(Get("ClenTraces", "Firfox"), "<missing>");
  // The snapshot moved: a second save writes nothing new even after the file changed.
  platform::WritePrivateProfileString("PreferencesSetting", "HideRes", "0", Ini());
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("PreferencesSetting", "HideRes"), "0");
  // A preference changed again after the snapshot moved is written by the next save.
  ClientSettings.tunMode = 1;
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("PreferencesSetting", "TunMode"), "1");
}

TEST_F(Settings, AutoStartWritesAndDeletesTheRunValueAndTheDesktopEntry) {
  // The autostart entry lies under the test's own home set in SetUp.
  const std::string entry = tree.File("home/.config/autostart/corvane.desktop");
  ASSERT_EQ(LoadSettings(), 0);
  ClientSettings.AutoStart = 1;
  ASSERT_EQ(SaveSettings(), 0);
  // Turning autostart on stores the program's path as a Run value under the local machine hive.
  EXPECT_EQ(platform::RegGetString(platform::Hive::LocalMachine, kRunKey, kAutoStartValue),
            platform::ProgramPath());
  EXPECT_EQ(Get("PreferencesSetting", "AutoStart"), "1");
  EXPECT_NE(testsupport::ReadFileBytes(entry).find(platform::ProgramPath()), std::string::npos);
  ClientSettings.AutoStart = 0;
  ASSERT_EQ(SaveSettings(), 0);
  // The Run value is deleted, not emptied: reading it yields nothing.
  EXPECT_FALSE(platform::RegGetString(platform::Hive::LocalMachine, kRunKey, kAutoStartValue));
  EXPECT_EQ(Get("PreferencesSetting", "AutoStart"), "0");
  EXPECT_FALSE(testsupport::FileExists(entry));
}

TEST_F(Settings, SaveWithoutLoadKeepsTheProfilesTheFileHolds) {
  WriteFileBytes(Ini(), ProfileText(0, "kept.example", 443, 100) + ProfileText(1, "also.example", 443, 200));
  // No LoadSettings here, so the save must read the file's profiles itself; the gateway then lands
  // in the lowest free slot, 2, and the existing slots keep even their Localtime.
  UseGateway("cmdline.example", 443);
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("VpnUser0", "Hostname"), "kept.example");
  EXPECT_EQ(Get("VpnUser0", "Localtime"), "100");
  EXPECT_EQ(Get("VpnUser1", "Hostname"), "also.example");
  EXPECT_EQ(Get("VpnUser2", "Hostname"), "cmdline.example");
}

TEST_F(Settings, ARunWithoutTheUsersCredentialsKeepsTheSavedOnes) {
  struct Case {
    const char* name;
    uint32_t clientLogin;  // 0: started with a session id
    const char16_t* account;
    uint8_t remember;
    const char* expectedAccount;
    const char* expectedPassword;
    const char* expectedRemember;
  } cases[] = {
      {"StartedWithASessionId", 0, u"", 0, "bob", "c2VjcmV0", "1"},
      {"LoggedInAndForgotten", 1, u"bob", 0, "", "", "0"},
      {"LoggedInAsSomeoneElse", 1, u"eve", 1, "eve", "", "1"},
  };
  for (const Case& c : cases) {
    SetUp();
    WriteFileBytes(Ini(), "[VpnUser0]\nHostname=gw.example\nPort=4433\nLocaltime=100\nAccount=bob\n"
                          "Password=c2VjcmV0\nRemember=1\n");
    ASSERT_EQ(LoadSettings(), 0);
    UseGateway("gw.example", 4433);
    ClientSettings.clientLogin = c.clientLogin;
    platform::CopyText(ClientSettings.account, c.account);
    ClientSettings.Remember = c.remember;
    ASSERT_EQ(SaveSettings(), 0);
    EXPECT_EQ(Get("VpnUser0", "Account"), c.expectedAccount) << c.name;
    EXPECT_EQ(Get("VpnUser0", "Password"), c.expectedPassword) << c.name;
    EXPECT_EQ(Get("VpnUser0", "Remember"), c.expectedRemember) << c.name;
    EXPECT_NE(Get("VpnUser0", "Localtime"), "100") << c.name << ": the profile was used now";
  }
}

TEST_F(Settings, ARunWithoutAGatewaySavesNoProfile) {
  const std::string five = ProfileText(0, "a", 443, 100) + ProfileText(1, "b", 443, 200) +
                           ProfileText(2, "c", 443, 300) + ProfileText(3, "d", 443, 400) +
                           ProfileText(4, "e", 443, 500);
  struct Case {
    const char* host;
    uint16_t port;
  } cases[] = {{"", 0}, {"", 443}, {"gw.example", 0}};
  for (const Case& c : cases) {
    SetUp();
    WriteFileBytes(Ini(), five);
    ASSERT_EQ(LoadSettings(), 0);
    UseGateway(c.host, c.port);
    ASSERT_EQ(SaveSettings(), 0);
    const char* hosts[] = {"a", "b", "c", "d", "e"};
    for (int slot = 0; slot < 5; ++slot) {
      EXPECT_EQ(Get(("VpnUser" + std::to_string(slot)).c_str(), "Hostname"), hosts[slot])
          << "'" << c.host << "':" << c.port;
    }
  }
  SetUp();
  // With no file at all, a save without a gateway still succeeds and writes no profile.
  ASSERT_EQ(::unlink(Ini().c_str()), 0);
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("VpnUser0", "Hostname"), "<missing>");
}

// Everything one save writes reaches the file in one replacement, so a crash in the
// middle of a save leaves the file as it was or as it should be, never half of each.
TEST_F(Settings, ASaveReplacesTheFileOnce) {
  WriteFileBytes(Ini(), ProfileText(0, "a", 443, 100) + ProfileText(1, "b", 443, 200) +
                            "[PreferencesSetting]\nTunMode=3\n");
  ASSERT_EQ(LoadSettings(), 0);
  UseGateway("new.example", 443);
  ClientSettings.HideRes = 1;
  ClientSettings.AlwaysOnline = 1;
  ClientSettings.IE = 1;
  // Non-blocking, so the read loop ends as soon as the queued events are drained.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watches the folder, not the file: a replacement shows as a rename onto sslvpn.ini
  // (IN_MOVED_TO); writes closed on other names are also reported but not counted.
  ASSERT_GE(::inotify_add_watch(watch, tree.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_EQ(SaveSettings(), 0);
  int replacements = 0;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::string(e->name) == "sslvpn.ini") ++replacements;
      // Each event is a fixed header followed by a name of e->len bytes, so this steps to the next
      // event.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  // Exactly one rename means the profile, the preferences and the ClenTraces values all arrived in
  // a single replacement.
  EXPECT_EQ(replacements, 1);
  EXPECT_EQ(Get("VpnUser2", "Hostname"), "new.example");
  EXPECT_EQ(Get("PreferencesSetting", "HideRes"), "1");
  EXPECT_EQ(Get("ClenTraces", "IE"), "1");
}

TEST_F(Settings, ASaveThatCannotTakeTheFilesLockIsLoggedAndItsChangesGoWithTheNextSave) {
  // Captures the client's log inside the tree so the failed save's message can be checked.
  testsupport::ClientLog log(tree);
  ASSERT_EQ(LoadSettings(), 0);
  ClientSettings.HideRes = 1;
  {
    // Another of the client's processes holds the settings files' lock past the wait.
    platform::LockFile held;
    ASSERT_TRUE(held.TakeForFolder("profile", tree.path(), 0));
    // The blocked save still returns 0; it writes nothing and leaves its reason in the log, naming
    // the file.
    ASSERT_EQ(SaveSettings(), 0);
    EXPECT_EQ(Get("PreferencesSetting", "HideRes"), "<missing>");
    EXPECT_TRUE(log.Contains("SaveSettings: cannot write " + Ini())) << log.Text();
  }
  // With the lock released the change is written now, so the failed save must not have moved the
  // snapshot.
  ASSERT_EQ(SaveSettings(), 0);
  EXPECT_EQ(Get("PreferencesSetting", "HideRes"), "1");
}
