/*
 * Drives the login dialog against a gateway simulator that is started once per suite with the
 * accounts in kAccounts. Each test builds a LoginDialog, fills fields found by resource id and
 * clicks buttons. WaitUntil keeps the event loop turning while the login thread works. The tests
 * then check the status label, button states, ClientSettings, the message boxes recorded by the
 * fixture, and the request paths the gateway saw. The SMS, change-password and save dialogs, which
 * open in nested modal loops, are driven by WhenShown actions or by replacing the global
 * chooseDriverFile. TearDown restores chooseDriverFile.
 */
#include "client/ui/login_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/login/login_thread.h"
#include "client/ui/login_pages.h"
#include "client/ui/login_password_dialog.h"
#include "client/ui/login_sms_dialog.h"
#include "client/ui/login_widgets.h"
#include "login_fixture.h"
#include "platform/text.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "support/no_free_descriptors.h"
#include "support/other_user.h"
#include "support/process_environment.h"

namespace {

using loginui::BoxTexts;
using loginui::Find;
using loginui::WaitUntil;
using loginui::WhenShown;

// Accounts with a next step lead to the SMS step (sam) or to a forced password change (pat). The
// resend countdown test expects the first tick after retry_time 5 to show 04 s.
constexpr char kAccounts[] = R"({"accounts": {
    "alice": {"password": "secret"},
    "sam": {"password": "secret", "next": "sslvpn_message"},
    "pat": {"password": "oldpass1", "next": "change_password"},
    "kim": {"password": "secret"}},
  "retry_time": 5, "password_level": "2"})";

class LoginWindow : public loginui::LoginUiTest {
 protected:
  // One gateway serves the whole suite, so settings a test changes through Settle must be set back
  // by that test.
  static void SetUpTestSuite() { StartGateway(kAccounts); }
  static void TearDownTestSuite() { StopGateway(); }
  // The chooser is restored before the base teardown, so a chooser replaced by one test never
  // reaches the next.
  void TearDown() override {
    chooseDriverFile = savedChooser_;
    LoginUiTest::TearDown();
  }
  static void Type(LoginDialog& d, const char* account, const char* password) {
    Find<QLineEdit>(d.accountPage(), 1096)->setText(QString::fromUtf8(account));
    Find<QLineEdit>(d.accountPage(), 1097)->setText(QString::fromUtf8(password));
  }
  static QString Status(LoginDialog& d) { return Find<QLabel>(&d, 1045)->text(); }
  static QPushButton* LoginButton(LoginDialog& d) { return Find<QPushButton>(&d, 1); }
  static QPushButton* Back(LoginDialog& d) { return Find<QPushButton>(&d, 1095); }
  // Presses Login and waits for the login to end; true when it did.
  static bool Login(LoginDialog& d) {
    LoginButton(d)->click();
    // This returns whether the login ended within WaitUntil's 30 s limit, not whether it
    // succeeded.
    return WaitUntil([&] { return !d.LoginRunning(); });
  }
  static void Settle(const char* settingsJson) {
    // settingsJson is spliced into the command as it stands, so it must itself be valid JSON.
    gateway->sim().Command(std::string(R"({"cmd": "login_set", "settings": )") + settingsJson + "}");
  }
  // The certificate the gateway saw on the last certificate login.
  static std::string LastClientCertificate() {
    gateway->sim().Command(R"({"cmd": "login_sessions"})");  // every earlier event is read by now
    std::string name = "<none>";
    while (auto e = gateway->sim().WaitRequest("/certLogin", std::chrono::milliseconds(0)))
      name = testsupport::JsonText(e.get(), "client_cert");
    return name;
  }
  // The default member initializer runs for each test object, so each test saves the chooser in
  // place when it starts.
  DriverFileChoice (*savedChooser_)(const std::string&, const platform::Waitable*) = chooseDriverFile;
};

TEST_F(LoginWindow, AnAccountLoginEndsTheDialogWithTheSession) {
  LoginDialog d;
  d.show();
  Type(d, "alice", "secret");
  LoginButton(d)->click();
  // The status and the disabled buttons are checked right after the click, while the login thread
  // still runs.
  EXPECT_EQ(Status(d).toStdString(), "Being login,please wait...");
  EXPECT_FALSE(LoginButton(d)->isEnabled());
  EXPECT_FALSE(Back(d)->isEnabled());
  ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(d.result(), kLoginDialogLoggedIn);
  // A completed login stores a 32-character session id and the typed account.
  EXPECT_EQ(std::string(ClientSettings.sessionId).size(), 32u);
  EXPECT_EQ(platform::FieldText(ClientSettings.account), u"alice");
}

TEST_F(LoginWindow, ARefusalShowsTheGatewaysTextAndTheDialogStays) {
  const struct {
    const char* script;  // reply of "/" or none (a wrong password)
    uint16_t language;
    const char* status;
  } cases[] = {
      {nullptr, kLanguageEnglish, "Wrong Username or Password!"},
      {nullptr, kLanguageChinese, "用户名或密码错误!"},
      {R"({"errcode": 31})", kLanguageEnglish, "Login failed! (Error 31)"},
      {R"({"status": 200})", kLanguageEnglish, "Login failed!"},  // no session, no step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ClientSettings.language = c.language;
    SetUiLanguage(c.language);
    // The script is a one-element JSON array that replaces the reply to the next "/" request.
    if (c.script) gateway->Script("/", std::string("[") + c.script + "]");
    LoginDialog d;
    d.show();
    // Without a script the gateway refuses on its own, because the password is wrong.
    Type(d, "alice", c.script ? "secret" : "wrong");
    ASSERT_TRUE(Login(d));
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(Status(d).toStdString(), c.status);
    EXPECT_TRUE(LoginButton(d)->isEnabled());
    EXPECT_TRUE(Back(d)->isEnabled());
    // No refusal may leave a session id behind.
    EXPECT_EQ(ClientSettings.sessionId[0], '\0');
  }
  // The UI language is set back because the cases changed it.
  SetUiLanguage(kLanguageEnglish);
}

TEST_F(LoginWindow, AVerificationCodeIsShownSentAndRenewedAfterAFailure) {
  // The gateway's code is fixed at 4321, and verify = 1 makes the page show the code controls.
  Settle(R"({"verify_code": "4321"})");
  ClientSettings.verify = 1;
  LoginDialog d;
  d.show();
  AccountPage* page = d.accountPage();
  // The code image is fetched in the background after show, so the test waits for it.
  ASSERT_TRUE(WaitUntil([&] { return page->HasCodeImage(); }));
  EXPECT_TRUE(Find<QLineEdit>(page, 1099)->isVisible());
  EXPECT_FALSE(Find<QLabel>(page, 1132)->pixmap().isNull()) << "the gateway's picture is drawn";
  Type(d, "alice", "secret");
  Find<QLineEdit>(page, 1099)->setText("9999");
  ASSERT_TRUE(Login(d));
  EXPECT_EQ(Status(d).toStdString(), "Valid code error!");
  ASSERT_TRUE(WaitUntil([&] { return !page->Fetching(); }));
  // The expected order is the fetch at show, the failed login, then a new fetch started by the
  // failure.
  EXPECT_EQ(LoginPaths(), (std::vector<std::string>{"/sslvpn/validate", "/", "/sslvpn/validate"}))
      << "a failed login consumes the code";
  Find<QLineEdit>(page, 1099)->setText("4321");
  LoginButton(d)->click();
  ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(d.result(), kLoginDialogLoggedIn);
  // The gateway is shared by the suite, so the fixed code is removed for later tests.
  Settle(R"({"verify_code": null})");
}

TEST_F(LoginWindow, WithoutAVerificationCodeItsControlsStayHiddenAndClicksDoNothing) {
  ClientSettings.verify = 0;
  LoginDialog d;
  d.show();
  AccountPage* page = d.accountPage();
  EXPECT_FALSE(Find<QLineEdit>(page, 1099)->isVisible());
  EXPECT_FALSE(Find<QLabel>(page, 1132)->isVisible());
  // The click lands where the hidden image sits and must start no fetch.
  QTest::mouseClick(page, Qt::LeftButton, {}, Find<QLabel>(page, 1132)->geometry().center());
  EXPECT_FALSE(page->Fetching());
  EXPECT_TRUE(LoginPaths().empty());
}

TEST_F(LoginWindow, OnlyAClickInsideTheImageFetchesANewCode) {
  ClientSettings.verify = 1;
  LoginDialog d;
  d.show();
  AccountPage* page = d.accountPage();
  ASSERT_TRUE(WaitUntil([&] { return page->HasCodeImage() && !page->Fetching(); }));
  // This drains the fetch made at show, so only the clicks count in the final check.
  LoginPaths();
  // Points of the image's frame, as the layout has placed it at the time of the click.
  const struct {
    const char* where;
    QPoint (*at)(const QRect& r);
    bool fetches;
  } clicks[] = {
      {"top-left corner", [](const QRect& r) { return r.topLeft(); }, false},
      {"left border", [](const QRect& r) { return QPoint(r.left(), r.center().y()); }, false},
      {"just right of it", [](const QRect& r) { return QPoint(r.right() + 1, r.center().y()); }, false},
      {"just inside", [](const QRect& r) { return QPoint(r.left() + 1, r.top() + 1); }, true},
      {"centre", [](const QRect& r) { return r.center(); }, true},
  };
  for (const auto& c : clicks) {
    // The geometry is read at each click, so a layout change between clicks does not move the
    // targets.
    QTest::mouseClick(page, Qt::LeftButton, {}, c.at(Find<QLabel>(page, 1132)->geometry()));
    EXPECT_EQ(page->Fetching(), c.fetches) << c.where;
    // Waiting lets each fetch end before the next click. The result is ignored because clicks that
    // fetch nothing are already done.
    WaitUntil([&] { return !page->Fetching(); });
  }
  EXPECT_EQ(LoginPaths(), (std::vector<std::string>{"/sslvpn/validate", "/sslvpn/validate"}));
}

TEST_F(LoginWindow, AutoLoginImpliesRememberAndClearingRememberClearsAutoLogin) {
  LoginDialog d;
  d.show();
  QCheckBox* remember = Find<QCheckBox>(d.accountPage(), 1041);
  QCheckBox* autoLogin = Find<QCheckBox>(d.accountPage(), 1044);
  // Checking auto login checks remember as well, and both values are written to ClientSettings at
  // once.
  autoLogin->click();
  EXPECT_TRUE(remember->isChecked());
  EXPECT_EQ(ClientSettings.Remember, 1);
  EXPECT_EQ(ClientSettings.AutoLogin, 1);
  remember->click();
  EXPECT_FALSE(autoLogin->isChecked());
  EXPECT_EQ(ClientSettings.Remember, 0);
  EXPECT_EQ(ClientSettings.AutoLogin, 0);
}

TEST_F(LoginWindow, AccountAndPasswordAreTakenCutTo32Units) {
  LoginDialog d;
  // Forty and thirty-five characters go in. GetInput must cut both to 32 UTF-16 units; its code
  // and check outputs are not checked here.
  Type(d, std::string(40, 'a').c_str(), std::string(35, 'p').c_str());
  std::u16string code, check;
  d.accountPage()->GetInput(&code, &check);
  EXPECT_EQ(platform::FieldText(ClientSettings.account), std::u16string(32, u'a'));
  EXPECT_EQ(platform::FieldText(ClientSettings.password), std::u16string(32, u'p'));
}

// Only the two together log in by themselves; either alone waits for the user.
TEST_F(LoginWindow, StoredAutoLoginWithRememberLogsInAsSoonAsTheDialogShows) {
  const struct {
    uint8_t autoLogin, remember;
    bool logsIn;
  } cases[] = {{1, 1, true}, {0, 1, false}, {1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "AutoLogin " << int(c.autoLogin) << ", Remember " << int(c.remember));
    ClientSettings.AutoLogin = c.autoLogin;
    ClientSettings.Remember = c.remember;
    // The session id and the gateway's requests are cleared so each case starts from nothing.
    ClientSettings.sessionId[0] = '\0';
    ForgetRequests();
    platform::CopyText(ClientSettings.account, u"alice");
    platform::CopyText(ClientSettings.password, u"secret");
    LoginDialog d;
    d.show();
    // LoginRunning is read right after show: an automatic login must already have started by then.
    EXPECT_EQ(d.LoginRunning(), c.logsIn);
    if (c.logsIn) {
      ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
      EXPECT_EQ(d.result(), kLoginDialogLoggedIn);
      continue;
    }
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(Status(d).toStdString(), "");
    EXPECT_TRUE(LoginButton(d)->isEnabled());
    EXPECT_TRUE(LoginPaths().empty()) << "no login request went out";
    EXPECT_EQ(ClientSettings.sessionId[0], '\0');
  }
}

TEST_F(LoginWindow, AnSmsCodeCompletesTheLoginThroughTheSmsDialog) {
  LoginDialog d;
  d.show();
  Type(d, "sam", "secret");
  std::string phone;
  // The action runs in the SMS dialog's modal loop, which opens after sam's password step.
  WhenShown(178, [&](QWidget* w) {
    auto* sms = static_cast<SmsDialog*>(w);
    // Submit is enabled only once the gateway has sent a code.
    ASSERT_TRUE(WaitUntil([&] { return Find<QPushButton>(sms, 1126)->isEnabled(); }));
    phone = Find<QLabel>(sms, 1128)->text().toStdString();
    EXPECT_FALSE(Find<QPushButton>(sms, 1127)->isEnabled()) << "no new code before the countdown";
    Find<QLineEdit>(sms, 1125)->setText("246810");
    Find<QPushButton>(sms, 1126)->click();
  });
  LoginButton(d)->click();
  ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
  EXPECT_EQ(d.result(), kLoginDialogLoggedIn);
  // The label shows the phone number the gateway gave for sam.
  EXPECT_EQ(phone, "13800000000");
}

TEST_F(LoginWindow, ThreeWrongSmsCodesFailTheLogin) {
  LoginDialog d;
  d.show();
  Type(d, "sam", "secret");
  WhenShown(178, [&](QWidget* w) {
    // The loop stops early if the dialog has closed after a failure.
    for (int i = 0; i < 3 && w->isVisible(); ++i) {
      QPushButton* submit = Find<QPushButton>(w, 1126);
      ASSERT_TRUE(WaitUntil([&] { return submit->isEnabled() || !w->isVisible(); }));
      Find<QLineEdit>(w, 1125)->setText("000000");
      submit->click();
      // This waits up to 1 s for Submit to disable after a send. The result is ignored because the
      // dialog may close instead.
      WaitUntil([&] { return !submit->isEnabled(); }, 1000);
    }
  });
  ASSERT_TRUE(Login(d));
  EXPECT_EQ(Status(d).toStdString(), "Login failed!");
  // Each wrong code shows one box, and the third ends the login as failed.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>(3, "SMS auth code error!")));
}

TEST_F(LoginWindow, TheResendButtonCountsDownFromTheGatewaysDelay) {
  LoginDialog d;
  d.show();
  Type(d, "sam", "secret");
  std::vector<std::string> texts;
  bool usableAfter = false;
  WhenShown(178, [&](QWidget* w) {
    auto* sms = static_cast<SmsDialog*>(w);
    QPushButton* reacquire = Find<QPushButton>(sms, 1127);
    ASSERT_TRUE(WaitUntil([&] { return Find<QPushButton>(sms, 1126)->isEnabled(); }));
    // With the real timer stopped, only the six manual ticks move the countdown: 04 to 00 s, then
    // the plain label with the button enabled.
    sms->resendTimer()->stop();  // the test moves the clock itself
    for (int i = 0; i < 6; ++i) {
      sms->OnResendTick();
      texts.push_back(reacquire->text().toStdString());
    }
    usableAfter = reacquire->isEnabled();
    // Rejecting the SMS dialog ends the login as a failure.
    sms->reject();
  });
  ASSERT_TRUE(Login(d));
  EXPECT_EQ(texts, (std::vector<std::string>{"Reacquire SMS(04 s)", "Reacquire SMS(03 s)", "Reacquire SMS(02 s)",
                                             "Reacquire SMS(01 s)", "Reacquire SMS(00 s)", "Reacquire SMS"}));
  EXPECT_TRUE(usableAfter);
  EXPECT_EQ(Status(d).toStdString(), "Login failed!") << "closing the SMS dialog stops the login";
}

// A request of the SMS dialog whose thread cannot start shows nothing and leaves its
// button as it was, so the user can try again.
TEST_F(LoginWindow, AnSmsRequestThatCannotStartLeavesItsButtonUsable) {
  const struct {
    const char* name;
    int button;
  } cases[] = {{"Submit", 1126}, {"Reacquire SMS", 1127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loginui::boxes.clear();
    LoginDialog d;
    d.show();
    Type(d, "sam", "secret");
    bool usable = false, counting = true;
    std::string text;
    WhenShown(178, [&](QWidget* w) {
      auto* sms = static_cast<SmsDialog*>(w);
      ASSERT_TRUE(WaitUntil([&] { return Find<QPushButton>(sms, 1126)->isEnabled(); }));
      sms->resendTimer()->stop();  // the countdown is run out at once
      // Ticking up to 100 times runs the countdown out without waiting real seconds, so Reacquire
      // is enabled before the click.
      for (int tick = 0; tick < 100 && !Find<QPushButton>(sms, 1127)->isEnabled(); ++tick) sms->OnResendTick();
      Find<QLineEdit>(sms, 1125)->setText("246810");
      {
        // NoFreeDescriptors takes every free descriptor within this block, so the click's request
        // thread cannot start. The descriptors come back before the button states are read.
        testsupport::NoFreeDescriptors full;
        ASSERT_TRUE(full.ok());
        Find<QPushButton>(sms, c.button)->click();
      }
      usable = Find<QPushButton>(sms, c.button)->isEnabled();
      counting = sms->resendTimer()->isActive();
      text = Find<QPushButton>(sms, 1127)->text().toStdString();
      sms->reject();
    });
    ASSERT_TRUE(Login(d));
    EXPECT_TRUE(usable);
    EXPECT_FALSE(counting) << "no countdown without a request";
    EXPECT_EQ(text, "Reacquire SMS");
    EXPECT_TRUE(BoxTexts().empty());
  }
}

TEST_F(LoginWindow, AChangedPasswordLeadsBackToTheLoginWithTheNewOne) {
  LoginDialog d;
  d.show();
  Type(d, "pat", "oldpass1");
  // The first attempt gives two different new passwords. A local check shows a box and keeps the
  // dialog open; the second attempt matches.
  WhenShown(175, [&](QWidget* w) {
    auto* dialog = static_cast<ChangePasswordDialog*>(w);
    Find<QLineEdit>(w, 1121)->setText("oldpass1");
    Find<QLineEdit>(w, 1119)->setText("newpass22");
    Find<QLineEdit>(w, 1120)->setText("newpass23");
    Find<QPushButton>(w, 1018)->click();
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Changing(); }));
    EXPECT_TRUE(w->isVisible()) << "a local rule keeps the dialog open";
    Find<QLineEdit>(w, 1120)->setText("newpass22");
    Find<QPushButton>(w, 1018)->click();
  });
  ASSERT_TRUE(Login(d));
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(Status(d).toStdString(), "") << "the password was changed: the user logs in again";
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Two password is not consistent",
                                                  "Password modify success,please login again!"}));
  // The gateway takes the new password, and (this account always must) asks again;
  // dismissing the dialog ends the login like a change.
  Type(d, "pat", "newpass22");
  bool askedAgain = false;
  WhenShown(175, [&](QWidget* w) {
    askedAgain = true;
    // This button dismisses the dialog, which ends the login in the same way as a completed
    // change.
    Find<QPushButton>(w, 2)->click();
  });
  ASSERT_TRUE(Login(d));
  EXPECT_TRUE(askedAgain);
  EXPECT_EQ(Status(d).toStdString(), "");
  EXPECT_TRUE(d.isVisible());
}

TEST_F(LoginWindow, CertificateAndUsbKeyLoginsPresentTheChosenCertificate) {
  // This copies the gateway's user certificates for alice and bob, then loads them as the
  // pre-login does.
  HaveCertificates({"alice", "bob"});
  const struct {
    int tab;
    int item;
    const char* presented;
  } cases[] = {{LOGIN_TAB_CERT, 1, "bob"}, {LOGIN_TAB_USB_KEY, 0, "alice"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presented);
    LoginDialog d;
    d.show();
    d.tabs()->setCurrentIndex(c.tab);
    CertificatePage* page = c.tab == LOGIN_TAB_CERT ? d.certPage() : d.usbKeyPage();
    ASSERT_EQ(page->list()->count(), 2);
    EXPECT_EQ(page->list()->itemText(0).toStdString(), "alice");
    EXPECT_EQ(page->list()->currentIndex(), 0);
    page->list()->setCurrentIndex(c.item);
    LoginButton(d)->click();
    ASSERT_TRUE(WaitUntil([&] { return !d.isVisible(); }));
    EXPECT_EQ(d.result(), kLoginDialogLoggedIn);
    // The gateway reports the common name of the certificate that was presented.
    EXPECT_EQ(LastClientCertificate(), c.presented);
  }
}

TEST_F(LoginWindow, ALoginElsewhereIsEndedOnlyWhenTheUserAgrees) {
  const struct {
    int answer;
    bool loggedIn;
    const char* status;
  } cases[] = {{IDNO, false, "Login failed!"}, {IDYES, true, ""}};
  for (const auto& c : cases) {
    // kim is marked logged in again for each case, because the IDYES case ends that session.
    Settle(R"({"logged_in": ["kim"]})");
    loginui::boxes.clear();
    // RecordBox hands out this answer to the first box asked.
    loginui::answers = {c.answer};
    LoginDialog d;
    d.show();
    Type(d, "kim", "secret");
    ASSERT_TRUE(Login(d));
    // This waits up to 2 s for the dialog to close. In the IDNO case the dialog stays, so the
    // result is ignored.
    WaitUntil([&] { return !d.isVisible(); }, 2000);
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"The user has been logged in,kickout?"}));
    EXPECT_EQ(!d.isVisible(), c.loggedIn);
    if (!c.loggedIn) {
      EXPECT_EQ(Status(d).toStdString(), c.status);
    }
  }
}

TEST_F(LoginWindow, ACertificateLoginRefusedAsLoggedInElsewhereAsksTheSameQuestion) {
  HaveCertificates({"alice"});
  // The test expects this certificate-login refusal to raise the same question as an account login
  // does.
  gateway->Script("/certLogin", R"([{"errcode": 22}])");
  loginui::answers = {IDNO};
  LoginDialog d;
  d.show();
  d.tabs()->setCurrentIndex(LOGIN_TAB_CERT);
  ASSERT_TRUE(Login(d));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"The user has been logged in,kickout?"}));
  EXPECT_EQ(Status(d).toStdString(), "Login failed!");
  EXPECT_TRUE(LoginButton(d)->isEnabled());
}

TEST_F(LoginWindow, ClosingTheDialogDuringALoginEndsItAtOnce) {
  // A silent reply keeps the login running until something stops it.
  gateway->Script("/", R"([{"silent": true}])");
  auto d = std::make_unique<LoginDialog>();
  d->show();
  Type(*d, "alice", "secret");
  LoginButton(*d)->click();
  ASSERT_TRUE(d->LoginRunning());
  // Escape closes the dialog with result Left while the login thread still runs.
  QTest::keyClick(d.get(), Qt::Key_Escape);
  EXPECT_EQ(d->result(), kLoginDialogLeft);
  // Destroying the dialog stops the login and waits for its thread, so no session id is stored.
  d.reset();  // the login is stopped and its thread waited for
  EXPECT_EQ(ClientSettings.sessionId[0], '\0');
}

TEST_F(LoginWindow, LoginAndBackStayDisabledWhileALoginRunsEvenWhenADownloadEnds) {
  gateway->Script("/", R"([{"silent": true}])");
  LoginDialog d;
  d.show();
  Type(d, "alice", "secret");
  LoginButton(d)->click();
  // The download ending would normally re-enable the buttons; a running login must keep them
  // disabled.
  d.OnDriverDownloadState(DRIVER_DOWNLOAD_STARTED);
  d.OnDriverDownloadState(DRIVER_DOWNLOAD_DONE);
  EXPECT_FALSE(LoginButton(d)->isEnabled());
  EXPECT_FALSE(Back(d)->isEnabled());
  d.reject();
}

TEST_F(LoginWindow, TheUsbKeyDriverIsSavedWhereTheUserChose) {
  // The chooser is a captureless lambda turned into a function pointer, so the path it returns
  // must live in a static.
  static std::string chosen;
  chosen = tree.File("driver.exe");
  chooseDriverFile = [](const std::string&, const platform::Waitable*) { return DriverFileChoice{chosen}; };
  testsupport::WriteFileBytes(tree.File("served.exe"), "driver bytes");
  // The gateway serves the contents of served.exe when asked for the driver URL.
  Settle((R"({"driver_file": ")" + tree.File("served.exe") + R"("})").c_str());
  // The driver URL points at the local gateway's port.
  platform::CopyText(ClientSettings.usbKeyDriverUrl,
                     platform::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(gateway->port()) +
                                           "/sslvpn/client/USBKeyDriver.exe"));
  const struct {
    bool exists;
    int answer;
    const char* script;  // a reply of the driver URL, or none
    const char* status;
    const char* content;
  } cases[] = {
      {true, IDNO, nullptr, "", "mine"},
      {true, IDYES, nullptr, "Download USB-KEY driver success", "driver bytes"},
      {true, IDYES, R"({"status": 404, "reason": "Not Found"})", "Download USB-KEY driver failed!", "mine"},
      {false, IDYES, nullptr, "Download USB-KEY driver success", "driver bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case starts without the file, then writes mine if the case says the file exists.
    std::filesystem::remove(chosen);
    if (c.exists) testsupport::WriteFileBytes(chosen, "mine");
    if (c.script) gateway->Script("/sslvpn/client/USBKeyDriver.exe", std::string("[") + c.script + "]");
    loginui::boxes.clear();
    loginui::answers = {c.answer};
    LoginDialog d;
    d.show();
    d.tabs()->setCurrentIndex(LOGIN_TAB_USB_KEY);
    d.usbKeyPage()->OnDownloadDriverLink();
    ASSERT_TRUE(WaitUntil([&] { return !d.usbKeyPage()->Downloading(); }));
    EXPECT_EQ(Status(d).toStdString(), c.status);
    EXPECT_EQ(testsupport::ReadFileBytes(chosen), c.content);
    // Only an existing file raises the replace question. With IDNO, or when the download fails,
    // the user's file keeps its contents.
    EXPECT_EQ(BoxTexts().size(), c.exists ? 1u : 0u);
    if (c.exists) {
      EXPECT_EQ(BoxTexts()[0], "File " + chosen + " already exists, whether or not to replace?");
    }
    EXPECT_TRUE(LoginButton(d)->isEnabled());
  }
}

// The save dialog is the desktop user's process: while the user takes their time in
// it, the login window goes on (the chooser waits on a worker), the link takes no second
// click, and the window's end closes the dialog.
TEST_F(LoginWindow, TheLoginWindowGoesOnWhileTheUsersSaveDialogIsUpAndItsEndClosesIt) {
  // These are statics because the chooser cannot capture them; they are reset because statics
  // outlive the test.
  static std::atomic<int> choosers{0};
  static std::atomic<bool> closed{false};
  choosers = 0;
  closed = false;
  chooseDriverFile = [](const std::string&, const platform::Waitable* stop) {
    ++choosers;
    // The chooser polls the stop waitable every 10 ms for up to 30 s, and records in closed
    // whether stop was signalled.
    for (const uint64_t end = platform::TickCount64() + 30000; !closed && platform::TickCount64() < end;) {
      closed = platform::IsSignalledNow(stop);
      platform::SleepMs(10);
    }
    return DriverFileChoice{};
  };
  {
    LoginDialog d;
    d.show();
    d.tabs()->setCurrentIndex(LOGIN_TAB_USB_KEY);
    QLabel* link = Find<QLabel>(d.usbKeyPage(), 1101);
    // Emitting linkActivated stands for the user clicking the driver link.
    emit link->linkActivated(QStringLiteral("driver"));
    ASSERT_TRUE(WaitUntil([] { return choosers == 1; }));
    // The window takes the user's typing meanwhile.
    Find<QLineEdit>(d.accountPage(), 1096)->setText("alice");
    // Events are handled while the chooser blocks on its worker, which shows that the window keeps
    // working.
    QApplication::processEvents();
    EXPECT_FALSE(link->isEnabled());
    EXPECT_TRUE(d.usbKeyPage()->Downloading());
    d.usbKeyPage()->OnDownloadDriverLink();
    // 200 ms gives a second chooser time to start, if the second trigger were to open one.
    platform::SleepMs(200);
    EXPECT_EQ(choosers, 1) << "a second click opened a second dialog";
    d.reject();
  }
  // Leaving the block destroys the dialog. That must signal the chooser's stop, which sets closed.
  EXPECT_TRUE(WaitUntil([] { return closed.load(); })) << "the dialog stayed up after its window went";
  EXPECT_TRUE(BoxTexts().empty());
}

// As root for nobody at the desktop (no pkexec or sudo user), or without a display,
// the link opens nothing: it says why, and the client's process shows no dialog of its
// own either.
TEST_F(LoginWindow, WithoutADesktopUserOrADisplayTheLinkSaysSoAndNothingOpens) {
  // Only root can lack a desktop user, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "a user other than root is always a desktop user";
  const struct {
    const char* name;
    bool desktopUser;
    const char* text;
  } cases[] = {
      {"root for nobody", false, "No desktop user to save the USB-KEY driver for"},
      {"no display", true, "No display to choose where the USB-KEY driver goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testsupport::DesktopUserStart> user;
    // DesktopUserStart provides a desktop user, so that case fails only for lack of a display.
    if (c.desktopUser) user = std::make_unique<testsupport::DesktopUserStart>(tree.path());
    // A nullopt entry unsets the variable. PKEXEC_UID is also unset only in the case without a
    // desktop user.
    std::map<std::string, std::optional<std::string>> variables{
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SUDO_UID", std::nullopt}};
    if (!c.desktopUser) variables["PKEXEC_UID"] = std::nullopt;
    testsupport::ScopedVariables environment(variables);
    LoginDialog d;
    d.show();
    d.tabs()->setCurrentIndex(LOGIN_TAB_USB_KEY);
    d.usbKeyPage()->OnDownloadDriverLink();
    ASSERT_TRUE(WaitUntil([&] { return !d.usbKeyPage()->Downloading(); }));
    QLabel* link = Find<QLabel>(d.usbKeyPage(), 1101);
    EXPECT_EQ(link->text().toStdString(), c.text);
    // No QFileDialog may be among the top-level widgets, since the client must not draw its own.
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_FALSE(qobject_cast<QFileDialog*>(w)) << "the client drew a file dialog";
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(Status(d).toStdString(), "");
  }
}

TEST_F(LoginWindow, BackLeadsToTheServerAddressDialog) {
  LoginDialog d;
  d.show();
  Back(d)->click();
  // Back ends the dialog with the result that leads to the server address dialog.
  EXPECT_EQ(d.result(), kLoginDialogBack);
}

}  // namespace
