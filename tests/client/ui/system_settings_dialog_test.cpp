/*
 * Drives the system settings dialog through its check boxes and radio buttons, which are found by
 * object names equal to their numeric ids, and checks what the dialog shows and what it leaves
 * behind. OnCommand(1) acts as Save and OnCommand(2) as Cancel. After Save, the tests read back
 * the ini file, the machine-wide run value and the autostart desktop entry under the fixture's
 * tree. NextStart shows what a fresh start would load without disturbing the live record that
 * later steps rely on.
 */
#include "client/ui/system_settings_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QRadioButton>
#include <QTabWidget>

#include <string>

#include "platform/profile.h"
#include "platform/registry.h"
#include "ui_fixture.h"

using testsupport::FileExists;
using testsupport::ReadFileBytes;

namespace {

class SystemSettings : public uitest::UiTest {
 protected:
  // findChild returns null when no child carries that name, so the dialog must name each control
  // with its id in decimal.
  QCheckBox* Box(SystemSettingsDialog& d, int id) { return d.findChild<QCheckBox*>(QString::number(id)); }
  QRadioButton* Radio(SystemSettingsDialog& d, int id) { return d.findChild<QRadioButton*>(QString::number(id)); }
  // Both paths are resolved in the fixture's tree, so every test reads and writes its own copy.
  std::string Ini() const { return tree.File("sslvpn.ini"); }
  std::string Entry() const { return tree.File("home/.config/autostart/corvane.desktop"); }
  // What the next start of the client reads.
  static ClientSettingsRecord NextStart() {
    // Clears the live record, the server profiles and their loaded flag so LoadSettings starts
    // from nothing. It then restores the record but leaves the profiles cleared.
    ClientSettingsRecord now = ClientSettings;
    ClientSettings = {};
    serverProfiles.clear();
    serverProfilesLoaded = false;
    LoadSettings();
    ClientSettingsRecord read = ClientSettings;
    ClientSettings = now;
    return read;
  }
};

}  // namespace

// Each case builds a fresh dialog after setting ClientSettings, so the boxes show the values
// stored at construction.
TEST_F(SystemSettings, PagesShowThePreferencesOfTheSettings) {
  struct Case {
    uint8_t tunMode;
    int checkedRadio;
  } cases[] = {{1, 1099}, {2, 1100}, {3, 1098}, {0, 1098}, {9, 1098}};
  for (const Case& c : cases) {
    ClientSettings.AutoStart = 1;
    ClientSettings.AlwaysOnline = 0;
    ClientSettings.Remember = 1;
    ClientSettings.AutoLogin = 0;
    ClientSettings.HideRes = 1;
    ClientSettings.IE = 0;
    ClientSettings.Firfox = 1;
    ClientSettings.tunMode = c.tunMode;
    SystemSettingsDialog d;
    EXPECT_TRUE(Box(d, 1089)->isChecked());
    EXPECT_FALSE(Box(d, 1090)->isChecked());
    EXPECT_TRUE(Box(d, 1067)->isChecked());
    EXPECT_FALSE(Box(d, 1068)->isChecked());
    EXPECT_TRUE(Box(d, 1069)->isChecked());
    EXPECT_FALSE(Box(d, 1026)->isChecked());
    EXPECT_TRUE(Box(d, 1027)->isChecked());
    for (int radio : {1098, 1099, 1100}) EXPECT_EQ(Radio(d, radio)->isChecked(), radio == c.checkedRadio) << radio;
    EXPECT_EQ(d.tabs()->count(), 2);
    EXPECT_EQ(d.tabs()->tabText(0), "Preferences");
    EXPECT_EQ(d.tabs()->tabText(1), "Clean Traces");
    EXPECT_EQ(d.tabs()->currentIndex(), 0);
  }
}

TEST_F(SystemSettings, AutomaticLoginAlwaysComesWithRememberedCredentials) {
  struct Case {
    const char* name;
    bool remember, autoLogin;
    int click;
    bool rememberAfter, autoLoginAfter;
  } cases[] = {
      {"checking auto login checks remember", false, false, 1068, true, true},
      {"checking auto login with remember", true, false, 1068, true, true},
      {"unchecking remember unchecks auto login", true, true, 1067, false, false},
      {"unchecking auto login leaves remember", true, true, 1068, true, false},
      {"checking remember alone", false, false, 1067, true, false},
  };
  // Boxes 1067 and 1068 are tied. Checking 1068 forces 1067 on, unchecking 1067 forces 1068 off,
  // and the other moves leave the partner as it was.
  for (const Case& c : cases) {
    ClientSettings.Remember = c.remember;
    ClientSettings.AutoLogin = c.autoLogin;
    SystemSettingsDialog d;
    Box(d, c.click)->click();
    EXPECT_EQ(Box(d, 1067)->isChecked(), c.rememberAfter) << c.name;
    EXPECT_EQ(Box(d, 1068)->isChecked(), c.autoLoginAfter) << c.name;
  }
}

TEST_F(SystemSettings, SaveChangesWhatTheNextStartReadsAndTheAutostartEntryFollows) {
  UseGateway("gw.example", 443, "");
  LoadSettings();
  {
    SystemSettingsDialog d;
    // Every click toggles. From the loaded values this leaves AutoStart, AlwaysOnline, HideRes and
    // IE on, Firfox off and the mode TCP, which is what NextStart reads.
    Box(d, 1089)->click();
    Box(d, 1090)->click();
    Box(d, 1069)->click();
    Radio(d, 1100)->click();
    Box(d, 1026)->click();
    // The block ends the dialog before the settings are read back.
    d.OnCommand(1);
  }
  ClientSettingsRecord next = NextStart();
  EXPECT_EQ(next.AutoStart, 1);
  EXPECT_EQ(next.AlwaysOnline, 1);
  EXPECT_EQ(next.HideRes, 1);
  EXPECT_EQ(next.tunMode, kTunModeTcp);
  EXPECT_EQ(next.IE, 1);
  EXPECT_EQ(next.Firfox, 0);
  // Turning autostart on writes the program path both to the run value and into the desktop entry.
  EXPECT_EQ(platform::RegGetString(platform::Hive::LocalMachine, kRunKey, kAutoStartValue), platform::ProgramPath());
  EXPECT_NE(ReadFileBytes(Entry()).find(platform::ProgramPath()), std::string::npos);

  {
    SystemSettingsDialog d;
    // A second click turns autostart off, which removes both the run value and the desktop entry;
    // radio 1099 selects UDP.
    Box(d, 1089)->click();
    Radio(d, 1099)->click();
    d.OnCommand(1);
  }
  next = NextStart();
  EXPECT_EQ(next.AutoStart, 0);
  EXPECT_EQ(next.tunMode, kTunModeUdp);
  EXPECT_FALSE(platform::RegGetString(platform::Hive::LocalMachine, kRunKey, kAutoStartValue));
  EXPECT_FALSE(FileExists(Entry()));
}

TEST_F(SystemSettings, CancelLeavesTheSettingsAndTheFileAsTheyWere) {
  UseGateway("gw.example", 443, "");
  LoadSettings();
  // Saving first gives a file to compare byte for byte, so Cancel must write nothing at all.
  SaveSettings();
  const std::string fileBefore = ReadFileBytes(Ini());
  const ClientSettingsRecord before = ClientSettings;
  {
    SystemSettingsDialog d;
    Box(d, 1089)->click();
    Box(d, 1027)->click();
    Radio(d, 1099)->click();
    d.OnCommand(2);
  }
  EXPECT_EQ(ClientSettings.AutoStart, before.AutoStart);
  EXPECT_EQ(ClientSettings.Firfox, before.Firfox);
  EXPECT_EQ(ClientSettings.tunMode, before.tunMode);
  EXPECT_EQ(ReadFileBytes(Ini()), fileBefore);
  // Autostart was toggled but never saved, so no desktop entry appears.
  EXPECT_FALSE(FileExists(Entry()));
}

TEST_F(SystemSettings, SaveWithoutChangesWritesTheGatewayButNoPreference) {
  UseGateway("gw.example", 4433, "");
  ClientSettings.tunMode = kTunModeTcp;
  settingsSnapshot = ClientSettings;
  {
    SystemSettingsDialog d;
    d.OnCommand(1);
  }
  EXPECT_EQ(ClientSettings.tunMode, kTunModeTcp);
  EXPECT_EQ(platform::GetPrivateProfileString("VpnUser0", "Hostname", "", 300, Ini()), "gw.example");
  EXPECT_EQ(platform::GetPrivateProfileString("PreferencesSetting", "TunMode", "<none>", 300, Ini()), "<none>");
  EXPECT_EQ(platform::GetPrivateProfileString("ClenTraces", "IE", "<none>", 300, Ini()), "<none>");
}

// A start that read no settings file (one argument) has no tunnel mode: the dialog
// shows the automatic mode the session would take, and Save keeps it.
TEST_F(SystemSettings, AMissingTunnelModeIsShownAndSavedAsAutomatic) {
  UseGateway("gw.example", 4433, "");
  ClientSettings.tunMode = 0;
  // With mode 0 and a matching snapshot, Save still turns the mode into kTunModeAuto and writes 3
  // as TunMode.
  settingsSnapshot = ClientSettings;
  {
    SystemSettingsDialog d;
    d.OnCommand(1);
  }
  EXPECT_EQ(ClientSettings.tunMode, kTunModeAuto);
  EXPECT_EQ(platform::GetPrivateProfileString("PreferencesSetting", "TunMode", "<none>", 300, Ini()), "3");
  EXPECT_EQ(NextStart().tunMode, kTunModeAuto);
}
