/*
 * Tests how a login judges the gateway's answer, which step each tab begins with, how each
 * authentication step gathers its input through the window, and how a whole run walks its chain
 * against the shared fake gateway. ScriptedWindow stands in for the login window: each callback
 * answers from its fields and appends a name to asked, so a test can check which prompts appeared
 * and in what order. The CollectInput fixture gives each test an empty user certificate folder and
 * an unloaded certificate context; HaveCertificates fills both from the gateway's CA.
 */
#include "client/login/login_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/login/login_steps.h"
#include "client/login/vpn_cert_manager.h"
#include "common/http/certificate_store.h"
#include "login_test_support.h"
#include "platform/paths.h"
#include "support/login_gateway.h"

namespace {

// Expected outcomes: result 0 logs in; 32 neither logs in nor shows text; -2 turns the code into a
// message in the given language (1033 gets the English text, 2052 the Chinese), except code 22,
// which asks about kicking out instead; -1 and any other result give the plain failure text.
TEST(LoginResult, TheStatusLineSaysWhyInTheUsersLanguage) {
  const struct {
    int32_t result;
    int32_t code;
    uint16_t language;
    bool loggedIn;
    bool askKickOut;
    const char* status;
  } cases[] = {
      {0, 7, 1033, true, false, ""},
      {32, 7, 1033, false, false, ""},  // the password was changed: log in again
      {-2, 7, 1033, false, false, "Valid code error!"},
      {-2, 7, 2052, false, false, "验证码填写错误!"},
      {-2, 0, 1033, false, false,
       "The login session has been canceled by administrator or the account has been logged elsewhere!"},
      {-2, 25, 1033, false, false, "Authentication failed!"},
      {-2, 26, 1033, false, false, "Login failed! (Error 26)"},
      {-2, 31, 2052, false, false, "登录失败! (Error 31)"},
      {-2, -5, 1033, false, false, "Login failed! (Error -5)"},
      {-2, 22, 1033, false, true, ""},
      {-1, 7, 1033, false, false, "Login failed!"},
      {-1, 7, 2052, false, false, "登录失败!"},
      {4, 0, 1033, false, false, "Login failed!"},
  };
  // Each failure message carries result/code so the failing row can be found.
  for (const auto& c : cases) {
    LoginOutcome o = JudgeLoginResult(c.result, c.code, c.language);
    EXPECT_EQ(o.loggedIn, c.loggedIn) << c.result << "/" << c.code;
    EXPECT_EQ(o.askKickOut, c.askKickOut) << c.result << "/" << c.code;
    EXPECT_EQ(o.status, c.status) << c.result << "/" << c.code;
  }
}

TEST(LoginTabs, EachTabStartsWithItsStep) {
  EXPECT_EQ(FirstStepOfTab(LOGIN_TAB_ACCOUNT), AUTH_ACCOUNT);
  EXPECT_EQ(FirstStepOfTab(LOGIN_TAB_CERT), AUTH_CERT);
  EXPECT_EQ(FirstStepOfTab(LOGIN_TAB_USB_KEY), AUTH_USB_KEY);
  // Tab numbers outside the three known tabs, such as 7 and -1, fall back to the account step.
  EXPECT_EQ(FirstStepOfTab(7), AUTH_ACCOUNT);
  EXPECT_EQ(FirstStepOfTab(-1), AUTH_ACCOUNT);
}

// A login window that answers from a script and notes what it was asked.
struct ScriptedWindow {
  // Tests compare the whole list, so any extra or missing prompt fails them.
  std::vector<std::string> asked;
  bool accountAvailable = true;
  // -1 is the default answer of the certificate page; in the slot cases it leaves no certificate
  // chosen.
  int slot = -1;
  int32_t smsEnd = 0;
  int32_t passwordEnd = 0;
  bool kickOut = false;
  // The callbacks capture this, so the ScriptedWindow must outlive the LoginWindow and any
  // LoginRun using it.
  LoginWindow window() {
    LoginWindow w;
    w.accountInput = [this](std::u16string* code, std::u16string* check) {
      asked.push_back("account");
      *code = u"1234";
      *check = u"check";
      // false plays the window having gone: the step then returns -1.
      return accountAvailable;
    };
    w.selectedCertificate = [this](bool usbKey) {
      asked.push_back(usbKey ? "usb-key page" : "cert page");
      return slot;
    };
    w.runSmsDialog = [this] {
      asked.push_back("sms");
      return smsEnd;
    };
    w.runChangePasswordDialog = [this] {
      asked.push_back("password");
      return passwordEnd;
    };
    w.askKickOut = [this] {
      asked.push_back("kick out");
      return kickOut;
    };
    return w;
  }
};

class CollectInput : public logintest::GatewaySuite {
 protected:
  static void SetUpTestSuite() { StartGateway(); }
  void SetUp() override {
    GatewaySuite::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check keeps the
    // rest of the setup from running against a missing gateway.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(UserCertificateFolder());
    // Drops any certificate context left by an earlier test, so a test sees certificates only
    // after HaveCertificates.
    vpnCertManager.Release();
  }
  void TearDown() override {
    vpnCertManager.Release();
    GatewaySuite::TearDown();
  }
  // Copies each user's PEM from the gateway's CA as "<user>.pem", then reloads the context, which
  // must report 0.
  void HaveCertificates(std::vector<std::string> users) {
    for (const auto& u : users)
      std::filesystem::copy_file(gateway_->ca().UserPem(u), UserCertificateFolder() + u + ".pem");
    ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  }
};

// With an empty folder the certificate step fails with -1; after alice's certificate is added it
// returns 0 without asking the window, because the account step has already run, and stepsDone
// holds the bits of both steps.
TEST_F(CollectInput, ACertificateStepAfterTheAccountStepNeedsNoChoiceButSomeCertificate) {
  ScriptedWindow script;
  LoginWindow window = script.window();
  LoginRun run(window);
  AuthInput input;
  ASSERT_EQ(run.CollectAuthInput(AUTH_ACCOUNT, input), 0);
  EXPECT_EQ(input.code, u"1234");
  EXPECT_EQ(input.check, u"check");
  AuthInput cert;
  EXPECT_EQ(run.CollectAuthInput(AUTH_CERT, cert), -1) << "no certificate to choose from";
  HaveCertificates({"alice"});
  AuthInput again;
  EXPECT_EQ(run.CollectAuthInput(AUTH_CERT, again), 0);
  EXPECT_FALSE(again.certificate.Valid()) << "the client chooses it itself";
  EXPECT_EQ(script.asked, (std::vector<std::string>{"account"})) << "the certificate page was not asked";
  EXPECT_EQ(run.stepsDone(), static_cast<uint32_t>(AUTH_ACCOUNT | AUTH_CERT));
}

// slot indexes the loaded certificates: with alice and bob, slot 1 gives bob and slot 0 alice,
// while -1 and 5, past the end, give none yet still return 0. Each case uses a fresh run so no
// earlier account step skips the page.
TEST_F(CollectInput, TheChosenListItemNamesTheCertificateOfItsSlot) {
  HaveCertificates({"alice", "bob"});
  const struct {
    int32_t step;
    int slot;
    const char* expected;  // the certificate handed to the step, "" none
    const char* page;
  } cases[] = {
      {AUTH_CERT, 1, "bob", "cert page"},
      {AUTH_CERT, -1, "", "cert page"},
      {AUTH_USB_KEY, 0, "alice", "usb-key page"},
      {AUTH_USB_KEY, 5, "", "usb-key page"},
  };
  for (const auto& c : cases) {
    ScriptedWindow script;
    script.slot = c.slot;
    LoginWindow window = script.window();
    LoginRun run(window);
    AuthInput input;
    EXPECT_EQ(run.CollectAuthInput(c.step, input), 0);
    EXPECT_EQ(input.certificate.Valid() ? UserCertificateDisplayName(input.certificate) : "", c.expected);
    EXPECT_EQ(script.asked, (std::vector<std::string>{c.page}));
  }
}

// The SMS dialog's end value passes through when not negative (4 names the next step) and any
// negative one becomes -1; the password dialog's 2 counts as success and -1 fails; the kick-out
// answer lands in input.kickOut; the hard-info step returns 0 and leaves kickOut false.
TEST_F(CollectInput, DialogsAndTheQuestionDecideWhetherTheChainGoesOn) {
  const struct {
    int32_t step;
    int32_t smsEnd, passwordEnd;
    bool kickOut;
    bool accountAvailable;
    int32_t result;
    bool kickOutInput;
  } cases[] = {
      {AUTH_SMS, 0, 0, false, true, 0, false},
      {AUTH_SMS, 4, 0, false, true, 4, false},   // the SMS dialog names the next step
      {AUTH_SMS, -7, 0, false, true, -1, false},
      {AUTH_CHANGE_PASSWORD, 0, 2, false, true, 0, false},   // cancelled: like a change
      {AUTH_CHANGE_PASSWORD, 0, -1, false, true, -1, false},
      {AUTH_KICK_OUT, 0, 0, true, true, 0, true},
      {AUTH_KICK_OUT, 0, 0, false, true, 0, false},
      {AUTH_ACCOUNT, 0, 0, false, false, -1, false},  // the window has gone
      {AUTH_HARD_INFO, 0, 0, false, true, 0, false},
  };
  for (const auto& c : cases) {
    ScriptedWindow script;
    script.smsEnd = c.smsEnd;
    script.passwordEnd = c.passwordEnd;
    script.kickOut = c.kickOut;
    script.accountAvailable = c.accountAvailable;
    LoginWindow window = script.window();
    LoginRun run(window);
    AuthInput input;
    EXPECT_EQ(run.CollectAuthInput(c.step, input), c.result) << c.step;
    EXPECT_EQ(input.kickOut, c.kickOutInput) << c.step;
  }
}

// A wrong account is refused after the account step alone; the second run, from the USB-key tab,
// has only its own step in stepsDone, so the account bit of the first run is gone.
TEST_F(CollectInput, ALoginRunsTheChainFromItsTabAndForgetsTheStepsOfTheLastOne) {
  ScriptedWindow script;
  LoginWindow window = script.window();
  LoginRun run(window);
  logintest::SetAccount(u"nobody", u"wrong");
  EXPECT_EQ(run.Run(LOGIN_TAB_ACCOUNT), AUTH_REFUSED);
  EXPECT_EQ(run.stepsDone(), static_cast<uint32_t>(AUTH_ACCOUNT));
  EXPECT_EQ(run.Run(LOGIN_TAB_USB_KEY), AUTH_REFUSED) << "no certificate: the gateway refuses";
  EXPECT_EQ(run.stepsDone(), static_cast<uint32_t>(AUTH_USB_KEY));
}

}  // namespace
