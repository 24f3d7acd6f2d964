/*
 * Tests of the server address dialog, run against one local gateway that each suite starts once.
 * Each case builds a ServerAddressDialog and drives its address combo box and its Connect (id 1)
 * and Cancel (id 1114) buttons. It then reads the status label (id 1032), the shared
 * ClientSettings, and a file in which a shell-script updater notes each of its starts. SetUp
 * clears the known gateway, resets the first-showing flag and points the program-files and temp
 * directories into the test tree, so only cases that arrange it connect by themselves. Most cases
 * that start a pre-login wait for it to end before the dialog goes.
 */
#include "client/ui/login_server_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/net/route_library.h"
#include "login_fixture.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

using loginui::Find;
using loginui::WaitUntil;

class ServerDialog : public loginui::LoginUiTest {
 protected:
  // The login page's verify of 1 is what ASuccessfulPreLoginEndsTheDialogWithOne finds copied into
  // ClientSettings.verify.
  static void SetUpTestSuite() { StartGateway(R"({"login_page": {"verify": 1}})"); }
  static void TearDownTestSuite() { StopGateway(); }
  void SetUp() override {
    LoginUiTest::SetUp();
    // No gateway known yet, and a new run: nothing connects by itself.
    ClientSettings.host[0] = '\0';
    ClientSettings.port = 0;
    // Without this reset, the first dialog of an earlier case would use up the first showing, and
    // the connect-by-itself case would not show.
    ResetServerDialogFirstShowing();
    // The third argument 1 overwrites any value left from before, so every case sees this test
    // tree's directories.
    setenv("CORVANE_PROGRAM_FILES", tree.File("programfiles").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", tree.File("temp").c_str(), 1);
    std::filesystem::create_directories(tree.File("temp"));
    // Every case starts with an updater that succeeds;
    // FailuresShowTheirTextAndLeaveTheDialogUsable installs one that exits 2 for its own case.
    InstallUpdater(0);
  }
  void TearDown() override {
    unsetenv("CORVANE_PROGRAM_FILES");
    unsetenv("CORVANE_TEMP_DIR");
    // TheAddressMustBeAnHttpsUrl sets legacyMode per case, and resetting it here keeps it from
    // reaching later tests.
    legacyMode = 0;
    LoginUiTest::TearDown();
  }
  // An updater that notes each of its starts and ends with exitCode.
  void InstallUpdater(int exitCode) {
    // The script goes beneath CORVANE_PROGRAM_FILES, and the cancel case shows that a completed
    // Connect starts it from there.
    const std::string updater = tree.File("programfiles/Veyrolink/Update/Update");
    std::filesystem::create_directories(std::filesystem::path(updater).parent_path());
    // Each start appends one "started" line, so the newline count that UpdaterStarts returns is
    // the number of starts; the script's exit status is exitCode.
    testsupport::WriteFileBytes(updater, "#!/bin/sh\necho started >> '" + UpdaterStartsFile() + "'\nexit " +
                                             std::to_string(exitCode) + "\n");
    ::chmod(updater.c_str(), 0755);
  }
  std::string UpdaterStartsFile() const { return tree.File("updater-starts"); }
  int UpdaterStarts() const {
    const std::string starts = testsupport::ReadFileBytes(UpdaterStartsFile());
    return static_cast<int>(std::count(starts.begin(), starts.end(), '\n'));
  }
  // Widgets are found by their numeric ids: 1032 is the status label and 1093 is the address combo
  // box.
  static QString Status(ServerAddressDialog& d) { return Find<QLabel>(&d, 1032)->text(); }
  static QComboBox* Address(ServerAddressDialog& d) { return Find<QComboBox>(&d, 1093); }
  // Setting the edit text puts the address in the field without adding a list entry, and the click
  // on button 1 then starts the check and the run.
  static void Connect(ServerAddressDialog& d, const std::string& address) {
    Address(d)->setEditText(QString::fromStdString(address));
    Find<QPushButton>(&d, 1)->click();
  }
  // The profile has remember set, and localtime orders the saved list: a higher value is listed
  // earlier.
  static ServerProfile Profile(const char* host, uint16_t port, uint32_t localtime, const char16_t* account = u"",
                               const char16_t* password = u"") {
    ServerProfile p{};
    platform::CopyText(p.host, host);
    p.port = port;
    p.localtime = localtime;
    platform::CopyText(p.account, account);
    platform::CopyText(p.password, password);
    p.remember = 1;
    return p;
  }
  std::string GatewayAddress() const { return "https://127.0.0.1:" + std::to_string(gateway->port()); }
};

// The localtimes 100, 300 and 200 give the order b (300), c (200), a (100), and the newest one
// also becomes ClientSettings' host and port.
TEST_F(ServerDialog, SavedGatewaysAreListedNewestFirstAndTheNewestFillsTheField) {
  serverProfiles[0] = Profile("a.example", 443, 100);
  serverProfiles[1] = Profile("b.example", 4433, 300);
  serverProfiles[2] = Profile("c.example", 8443, 200);
  ServerAddressDialog d;
  QComboBox* address = Address(d);
  ASSERT_EQ(address->count(), 3);
  EXPECT_EQ(address->itemText(0).toStdString(), "https://b.example:4433");
  EXPECT_EQ(address->itemText(1).toStdString(), "https://c.example:8443");
  EXPECT_EQ(address->itemText(2).toStdString(), "https://a.example:443");
  EXPECT_EQ(address->currentText().toStdString(), "https://b.example:4433");
  EXPECT_STREQ(ClientSettings.host, "b.example");
  EXPECT_EQ(ClientSettings.port, 4433);
}

TEST_F(ServerDialog, OnlyTheFirstShowingConnectsByItselfUnlessAutomaticLoginIsOn) {
  // The saved gateway becomes the known one, and because nothing answers on port 1 each run that
  // starts fails soon.
  serverProfiles[0] = Profile("127.0.0.1", 1, 100);  // nothing answers there
  struct Showing {
    uint8_t autoLogin, remember;
    bool connects;
  } showings[] = {{0, 0, true}, {0, 0, false}, {1, 0, false}, {1, 1, true}};
  // The rows are: the first showing connects by itself; a second showing with the same settings
  // does not; automatic login alone does not; automatic login with remember connects even though
  // it is not the first showing.
  for (const Showing& s : showings) {
    ClientSettings.AutoLogin = s.autoLogin;
    ClientSettings.Remember = s.remember;
    ServerAddressDialog d;
    EXPECT_EQ(d.PreLoginRunning(), s.connects) << int(s.autoLogin) << int(s.remember);
    if (s.connects) {
      EXPECT_EQ(Status(d).toStdString(), "Connecting service,please wait...");
    }
    // Waiting here lets the run end before the next dialog is built and before this one is
    // destroyed.
    EXPECT_TRUE(WaitUntil([&] { return !d.PreLoginRunning(); }));
  }
}

TEST_F(ServerDialog, TheAddressMustBeAnHttpsUrl) {
  const struct {
    const char* address;
    bool legacy;
    const char* status;
    // The empty address, a missing scheme and http are refused before any port is taken. The IPv6
    // address in legacy mode is refused only after its port 4433 has been taken, and https with no
    // port takes 443.
    uint16_t port;  // the port taken, 0 when refused
  } cases[] = {
      {"", false, "Server address error!", 0},
      {"gw.example:4433", false, "Server address error!", 0},
      {"http://gw.example:4433", false, "Server address error!", 0},
      {"https://[fe80::1]:4433", true, "Windows XP don't support IPv6!", 4433},
      {"https://127.0.0.1:1", false, "Connecting service,please wait...", 1},
      {"https://127.0.0.1", false, "Connecting service,please wait...", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    legacyMode = c.legacy ? 1 : 0;
    // Reset per case, so the expected port shows only what this address set.
    ClientSettings.port = 0;
    ServerAddressDialog d;
    Connect(d, c.address);
    EXPECT_EQ(Status(d).toStdString(), c.status);
    EXPECT_EQ(ClientSettings.port, c.port);
    // A run is started exactly when the status reads "Connecting...", and Connect is disabled just
    // while that run goes on.
    const bool running = std::string(c.status) == "Connecting service,please wait...";
    EXPECT_EQ(d.PreLoginRunning(), running);
    EXPECT_EQ(Find<QPushButton>(&d, 1)->isEnabled(), !running) << "Connect is usable again after a refusal";
    EXPECT_TRUE(WaitUntil([&] { return !d.PreLoginRunning(); }));
  }
}

// A saved account is copied only when its password is saved too; otherwise the account field is
// emptied rather than keeping the typed "typed".
TEST_F(ServerDialog, TheAccountOfAProfileWithBothAccountAndPasswordIsTaken) {
  const uint16_t port = static_cast<uint16_t>(gateway->port());
  const struct {
    const char16_t* account;
    const char16_t* password;
    const char16_t* taken;
  } cases[] = {{u"alice", u"secret", u"alice"}, {u"alice", u"", u""}};
  for (const auto& c : cases) {
    // Clearing the profiles and resetting the first showing makes each dialog connect by itself to
    // the real gateway, which is the step that takes the profile's account.
    serverProfiles.clear();
    serverProfiles[0] = Profile("127.0.0.1", port, 100, c.account, c.password);
    platform::CopyText(ClientSettings.account, u"typed");
    ResetServerDialogFirstShowing();
    ServerAddressDialog d;  // connects by itself: a known gateway, the first showing
    EXPECT_EQ(platform::FieldText(ClientSettings.account), c.taken);
    // Rejecting the dialog stops the run, and the wait keeps it from overlapping the next case.
    d.reject();
    WaitUntil([&] { return !d.PreLoginRunning(); });
  }
}

// A full pre-login against the gateway hides the dialog with the result kServerDialogGoOn.
TEST_F(ServerDialog, ASuccessfulPreLoginEndsTheDialogWithOne) {
  ServerAddressDialog d;
  d.show();
  Connect(d, GatewayAddress());
  ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(d.result(), kServerDialogGoOn);
  EXPECT_EQ(ClientSettings.verify, 1) << "the login page's settings were read";
}

// Two ways to fail: the gateway answers the IP configuration request with a maintenance body, or
// the updater exits 2. Either way the status shows the failure, the dialog stays up, and Connect,
// the address field and the language combo (1020) are usable again.
TEST_F(ServerDialog, FailuresShowTheirTextAndLeaveTheDialogUsable) {
  const struct {
    const char* path;  // a scripted reply of the gateway, or none
    const char* reply;
    int updaterExit;
    const char* status;
  } cases[] = {
      {"/sslvpn/SSLVPN_IP_CONFIG", R"({"body": "maintenance"})", 0, "Connect service failed!"},
      {nullptr, nullptr, 2, "Connect service failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    InstallUpdater(c.updaterExit);
    // Script takes a JSON list of replies, so the one reply is wrapped in brackets.
    if (c.path) gateway->Script(c.path, std::string("[") + c.reply + "]");
    ServerAddressDialog d;
    d.show();
    Connect(d, GatewayAddress());
    ASSERT_TRUE(WaitUntil([&] { return !d.PreLoginRunning(); }));
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(Status(d).toStdString(), c.status);
    EXPECT_TRUE(Find<QPushButton>(&d, 1)->isEnabled());
    EXPECT_TRUE(Address(d)->isEnabled());
    EXPECT_TRUE(Find<QComboBox>(&d, 1020)->isEnabled());
  }
}

TEST_F(ServerDialog, AnInstallerThatFailsTheSignatureCheckIsReported) {
  // Removing the installed updater and offering an unsigned script as the installer makes the run
  // go through the installer's signature check.
  std::filesystem::remove_all(tree.File("programfiles/Veyrolink"));
  testsupport::WriteFileBytes(tree.File("unsigned.sh"), "#!/bin/sh\nexit 0\n");
  gateway->sim().Command(R"({"cmd": "login_set", "settings": {"installer_file": ")" + tree.File("unsigned.sh") +
                         R"("}})");
  ServerAddressDialog d;
  d.show();
  Connect(d, GatewayAddress());
  ASSERT_TRUE(WaitUntil([&] { return !d.PreLoginRunning(); }));
  // The installer setting is cleared before the checks, because the gateway and its settings serve
  // the rest of the suite.
  gateway->sim().Command(R"({"cmd": "login_set", "settings": {"installer_file": null}})");
  EXPECT_EQ(Status(d).toStdString(),
            "The setup signature information is illegal, please contact the administrator!");
  EXPECT_TRUE(Find<QPushButton>(&d, 1)->isEnabled());
}

TEST_F(ServerDialog, CancelStopsTheRunAndTheDialogComesBackEmpty) {
  // The silent reply takes the request and never answers it, so the run stays in progress until it
  // is cancelled.
  gateway->Script("/sslvpn/SSLVPN_IP_CONFIG", R"([{"silent": true}])");
  ServerAddressDialog d;
  d.show();
  Connect(d, GatewayAddress());
  // The silent reply is taken (it would otherwise answer the next test's request).
  ASSERT_TRUE(gateway->sim().WaitRequest("/sslvpn/SSLVPN_IP_CONFIG"));
  QPushButton* cancel = Find<QPushButton>(&d, 1114);
  // While the run goes on, Cancel shows the cancelling text and disables itself. Once the run has
  // ended, the status is empty and both buttons work again.
  cancel->click();
  EXPECT_EQ(Status(d).toStdString(), "Connection is being cancelled,please wait...");
  EXPECT_FALSE(cancel->isEnabled());
  ASSERT_TRUE(WaitUntil([&] { return !d.PreLoginRunning(); }));
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(Status(d).toStdString(), "");
  EXPECT_TRUE(cancel->isEnabled());
  EXPECT_TRUE(Find<QPushButton>(&d, 1)->isEnabled());
  // A Cancel with no run in progress leaves the dialog with the result kServerDialogLeft.
  cancel->click();  // nothing runs now: the dialog is left
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), kServerDialogLeft);
}

// The run does not go on to the updater before Cancel is disabled. Here the dialog's
// thread is busy (the test holds it) while the run has its replies: Cancel stays usable
// all that time, and a Cancel then ends the run with no updater started; the next
// Connect starts one.
TEST_F(ServerDialog, CancelBeforeItIsDisabledLeavesNoUpdaterStarted) {
  constexpr int kLongerThanARunTakesMs = 2000;
  ServerAddressDialog d;
  d.show();
  // Forgetting earlier requests makes the next wait match only this run's login request.
  ForgetRequests();
  Connect(d, GatewayAddress());
  ASSERT_TRUE(gateway->sim().WaitRequest("/virtualRequest/sslvpn_login", std::chrono::seconds(30)));
  // Not turning the event loop: whatever the run asks of this thread waits meanwhile.
  const uint64_t until = platform::TickCount64() + kLongerThanARunTakesMs;
  while (UpdaterStarts() == 0 && platform::TickCount64() < until) platform::SleepMs(10);
  // If the updater had started during the busy wait, the count check below fails instead of the
  // test waiting for the whole two seconds.
  QPushButton* cancel = Find<QPushButton>(&d, 1114);
  ASSERT_TRUE(cancel->isEnabled());
  cancel->click();
  ASSERT_TRUE(WaitUntil([&] { return !d.PreLoginRunning(); }));
  EXPECT_EQ(Status(d).toStdString(), "") << "the run ended as cancelled";
  EXPECT_EQ(UpdaterStarts(), 0);

  // With nothing cancelled, the second run goes through: the dialog ends with kServerDialogGoOn
  // and the updater has started once.
  Find<QPushButton>(&d, 1)->click();
  ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(d.result(), kServerDialogGoOn);
  EXPECT_EQ(UpdaterStarts(), 1);
}

TEST_F(ServerDialog, EscapeLeavesTheDialogEvenWhileAPreLoginRuns) {
  gateway->Script("/sslvpn/SSLVPN_IP_CONFIG", R"([{"silent": true}])");
  // Held in a unique_ptr so that the destruction point is explicit and comes while the silent
  // request is still pending.
  auto d = std::make_unique<ServerAddressDialog>();
  d->show();
  Connect(*d, GatewayAddress());
  ASSERT_TRUE(gateway->sim().WaitRequest("/sslvpn/SSLVPN_IP_CONFIG"));  // the silent reply is taken
  // Escape gives the result kServerDialogLeft at once, without waiting for the run.
  QTest::keyClick(d.get(), Qt::Key_Escape);
  EXPECT_EQ(d->result(), kServerDialogLeft);
  d.reset();  // the run is stopped, and its thread waited for
}

TEST_F(ServerDialog, ChoosingChineseRelabelsTheDialogAndTellsTheGateway) {
  { ServerAddressDialog first; }  // the run's first showing is over
  // With the first showing over and the gateway known, this dialog does not connect by itself, so
  // the language can be changed first.
  UseGateway("127.0.0.1", static_cast<uint16_t>(gateway->port()), "");
  ServerAddressDialog d;
  d.show();
  // Index 1 of the language combo is Chinese. Choosing it sets ClientSettings.language, relabels
  // the labels and buttons, and switches the texts this thread loads afterwards.
  Find<QComboBox>(&d, 1020)->setCurrentIndex(1);
  EXPECT_EQ(ClientSettings.language, kLanguageChinese);
  EXPECT_EQ(Find<QLabel>(&d, 1031)->text().toStdString(), "服务器地址：");
  EXPECT_EQ(Find<QPushButton>(&d, 1)->text().toStdString(), "连接");
  EXPECT_EQ(Find<QPushButton>(&d, 1114)->text().toStdString(), "取消");
  EXPECT_STREQ(LoadResString(4001), "服务器连接失败！") << "later texts of this thread come in Chinese";
  Connect(d, GatewayAddress());
  testsupport::Json request = gateway->sim().WaitRequest("/sslvpn/SSLVPN_IP_CONFIG");
  ASSERT_TRUE(request);
  const std::string cookies = testsupport::RequestHeader(request.get(), "Cookie");
  // Both language cookies carry 1 on the next request to the gateway.
  EXPECT_NE(cookies.find("SSLVPN_lang=1"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("QXSSLVPN_language=1"), std::string::npos) << cookies;
  WaitUntil([&] { return !d.isVisible(); });
  // The UI language belongs to the thread, so it is put back to English for the tests that follow.
  SetUiLanguage(kLanguageEnglish);
}

}  // namespace
