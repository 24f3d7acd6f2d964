// The login windows drawn on the offscreen platform in both languages, saved as PNG
// files under <build>/artefacts/ui beside the other windows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <set>
#include <string>

#include "client/ui/certificate_chooser.h"
#include "client/ui/login_dialog.h"
#include "client/ui/login_pages.h"
#include "client/ui/login_password_dialog.h"
#include "client/ui/login_server_dialog.h"
#include "client/ui/login_sms_dialog.h"
#include "client/ui/login_widgets.h"
#include "login_fixture.h"
#include "platform/text.h"
#include "render_support.h"

namespace {

using loginui::Find;
using loginui::WaitUntil;

// Texts that read the same in both languages: names, numbers, addresses.
const std::set<std::string> kSameInBothLanguages = {
    "", "SSL VPN", "English", "简体中文", "USB-KEY", "13800000000", "alice", "bob",
    "https://vpn.example.com:443", "https://vpn.example.com:4433"};

// Each case runs once per language. SetUp sets both the thread's UI language and
// ClientSettings.language, and TearDown puts the UI back to English.
class LoginWindowsRender : public loginui::LoginUiTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  static void SetUpTestSuite() { StartGateway(R"({"retry_time": 60})"); }
  static void TearDownTestSuite() { StopGateway(); }
  void SetUp() override {
    LoginUiTest::SetUp();
    language = GetParam();
    SetUiLanguage(language);
    ClientSettings.language = language;
  }
  void TearDown() override {
    SetUiLanguage(kLanguageEnglish);
    LoginUiTest::TearDown();
  }
  // The gateway text from the settings is added to the texts allowed to read the same in both
  // languages, since it is an address.
  void Render(QWidget* window, const std::string& name) {
    std::set<std::string> same = kSameInBothLanguages;
    same.insert(SettingsGatewayText().toStdString());
    uitest::RenderAndCheck(window, name, language, same);
  }
  uint16_t language = kLanguageEnglish;
};

TEST_P(LoginWindowsRender, ServerAddressDialog) {
  ClientSettings.host[0] = '\0';
  { ServerAddressDialog first; }  // the run's first showing, which would connect by itself
  ServerProfile p{};
  platform::CopyText(p.host, "vpn.example.com");
  p.port = 443;
  // The higher localtime is listed first, so the 443 entry comes before the 4433 one.
  p.localtime = 2;
  serverProfiles[0] = p;
  p.port = 4433;
  p.localtime = 1;
  serverProfiles[1] = p;
  ServerAddressDialog d;
  Render(&d, "login-server-address");
}

TEST_P(LoginWindowsRender, LoginDialogWithItsThreePages) {
  HaveCertificates({"alice", "bob"});
  platform::CopyText(ClientSettings.account, u"alice");
  platform::CopyText(ClientSettings.password, u"secret");
  ClientSettings.Remember = 1;
  ClientSettings.verify = 1;
  LoginDialog d;
  // The drawing waits until the account page holds its code image, so that the image is in the
  // drawing.
  ASSERT_TRUE(WaitUntil([&] { return d.accountPage()->HasCodeImage(); }));
  Render(&d, "login-account");
  d.tabs()->setCurrentIndex(1);
  Render(&d, "login-certificate");
  d.tabs()->setCurrentIndex(2);
  Render(&d, "login-usb-key");
}

TEST_P(LoginWindowsRender, SmsAndChangePasswordDialogs) {
  SmsDialog sms(nullptr);
  // The drawing of the SMS dialog waits until button 1126 is enabled.
  ASSERT_TRUE(WaitUntil([&] { return Find<QPushButton>(&sms, 1126)->isEnabled(); }));
  Render(&sms, "login-sms");
  ChangePasswordDialog password(nullptr);
  Render(&password, "login-change-password");
}

TEST_P(LoginWindowsRender, CertificateChooser) {
  CertificateChooser chooser({"alice", "bob"});
  Render(&chooser, "login-certificate-chooser");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, LoginWindowsRender, ::testing::Values(kLanguageEnglish, kLanguageChinese),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           // The parameter names become the test names, so each window's drawings
                           // are told apart as English or Chinese.
                           return info.param == kLanguageChinese ? std::string("Chinese") : std::string("English");
                         });

}  // namespace
