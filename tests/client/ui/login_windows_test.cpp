#include "client/ui/login_windows.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/client_main.h"
#include "client/core/client_parts.h"
#include "client/login/login_thread.h"
#include "client/ui/certificate_chooser.h"
#include "client/ui/login_dialog.h"
#include "client/ui/login_pages.h"
#include "client/ui/login_widgets.h"
#include "client/ui/ui_host.h"
#include "common/http/client_certificate.h"
#include "login_fixture.h"
#include "platform/named_event.h"
#include "platform/thread.h"

namespace {

using loginui::Find;
using loginui::WhenShown;

constexpr char kAccounts[] = R"({"accounts": {
    "sam": {"password": "secret", "next": "sslvpn_message"},
    "pat": {"password": "oldpass1", "next": "change_password"},
    "kim": {"password": "secret"}},
  "retry_time": 60, "password_level": "2"})";

// Longer than any window here takes to close; a loop still running then is given up.
constexpr int kGiveUpMs = 30000;

std::vector<QPointer<QDialog>> VisibleDialogs() {
  std::vector<QPointer<QDialog>> open;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) open.emplace_back(d);
  return open;
}

class ExitOverLoginWindows : public loginui::LoginUiTest {
 protected:
  static void SetUpTestSuite() {
    StartGateway(kAccounts);
    InstallLoginWindows();
  }
  static void TearDownTestSuite() { StopGateway(); }
  void SetUp() override {
    LoginUiTest::SetUp();
    // The real boxes: windows with loops of their own.
    SetMessageBoxPresenter(PresentQtMessageBox);
    NewExitEvent();
  }
  void TearDown() override {
    chooseDriverFile = savedChooser_;
    exitEvent_.reset();
    LoginUiTest::TearDown();
  }
  // Once set, the event stays set: each case takes a new one.
  void NewExitEvent() {
    exitEvent_.reset();
    bool existed = true;
    exitEvent_ = platform::NamedEvent::Create(kClientExitEventName, &existed);
    ASSERT_TRUE(exitEvent_);
    ASSERT_FALSE(existed);
  }
  static void LogIn(LoginDialog* d, const char* account, const char* password) {
    Find<QLineEdit>(d->accountPage(), 1096)->setText(QString::fromUtf8(account));
    Find<QLineEdit>(d->accountPage(), 1097)->setText(QString::fromUtf8(password));
    Find<QPushButton>(d, 1)->click();
  }
  static void DownloadDriver(LoginDialog* d) {
    d->tabs()->setCurrentIndex(LOGIN_TAB_USB_KEY);
    QTimer::singleShot(0, d, [d] { d->usbKeyPage()->OnDownloadDriverLink(); });
  }

  std::unique_ptr<platform::NamedEvent> exitEvent_;
  DriverFileChoice (*savedChooser_)(const std::string&, const platform::Waitable*) = chooseDriverFile;
};

std::string existingDriverFile;

// "close", a stop signal: the exit event is set while a window is open over the login
// dialog. That window and the login dialog end as left by the user, and start-up goes
// on to the exit, as it does when nothing is open over the login dialog.
TEST_F(ExitOverLoginWindows, AnExitRequestEndsTheLoginDialogWithEveryWindowOverIt) {
  HaveCertificates({"alice"});
  gateway->sim().Command(R"({"cmd": "login_set", "settings": {"logged_in": ["kim"]}})");
  existingDriverFile = tree.File("driver.exe");
  testsupport::WriteFileBytes(existingDriverFile, "mine");
  platform::Thread chooserThread;

  auto named = [](int id) { return [id](QWidget* w) { return w->objectName() == QString::number(id); }; };
  auto box = [](std::string text) {
    return [text](QWidget* w) {
      auto* b = qobject_cast<QMessageBox*>(w);
      return b && b->text().toStdString() == text;
    };
  };
  const struct {
    const char* window;
    std::function<void(LoginDialog*)> userAction;
    std::function<bool(QWidget*)> isWindow;
    std::function<void(QWidget*)> onShown = nullptr;  // before the exit request
  } cases[] = {
      {"the SMS dialog", [](LoginDialog* d) { LogIn(d, "sam", "secret"); }, named(178)},
      {"the SMS dialog, and a box that opens as it closes", [](LoginDialog* d) { LogIn(d, "sam", "secret"); },
       named(178),
       [](QWidget* w) {
         QObject::connect(static_cast<QDialog*>(w), &QDialog::finished, w,
                          [] { ShowLoginMessageBox("opened after the exit request", MB_OK); });
       }},
      {"the change-password dialog", [](LoginDialog* d) { LogIn(d, "pat", "oldpass1"); }, named(175)},
      {"a message box over the change-password dialog",
       [](LoginDialog* d) {
         WhenShown(175, [](QWidget* w) {
           Find<QLineEdit>(w, 1121)->setText("oldpass1");
           Find<QLineEdit>(w, 1119)->setText("newpass22");
           Find<QLineEdit>(w, 1120)->setText("newpass23");
           Find<QPushButton>(w, 1018)->click();
         });
         LogIn(d, "pat", "oldpass1");
       },
       box("Two password is not consistent")},
      {"the kick-out question", [](LoginDialog* d) { LogIn(d, "kim", "secret"); },
       box("The user has been logged in,kickout?")},
      {"the question about an existing driver file",
       [](LoginDialog* d) {
         chooseDriverFile = [](const std::string&, const platform::Waitable*) {
           return DriverFileChoice{existingDriverFile};
         };
         DownloadDriver(d);
       },
       box("File " + existingDriverFile + " already exists, whether or not to replace?")},
      {"the certificate chooser",
       [&chooserThread](LoginDialog*) {
         // As the login thread asks when a gateway insists on a client certificate.
         chooserThread.Start([] {
           ClientCertificate chosen;
           ChooseClientCertificate(&chosen);
         });
       },
       [](QWidget* w) { return dynamic_cast<CertificateChooser*>(w) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    NewExitEvent();
    bool shown = false;
    WhenShown(168, [&](QWidget* w) { c.userAction(static_cast<LoginDialog*>(w)); });
    uitest::WhenShownWhere(c.isWindow, [&](QWidget* w) {
      if (c.onShown) c.onShown(w);
      shown = true;
      exitEvent_->Set();
    });
    bool gaveUp = false;
    QElapsedTimer since;
    since.start();
    QTimer giveUp;
    giveUp.setInterval(100);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
      if (!since.hasExpired(kGiveUpMs)) return;
      gaveUp = true;
      for (const QPointer<QDialog>& d : VisibleDialogs())
        if (d) d->reject();
    });
    giveUp.start();

    const int result = clientParts().LoginDialog(*exitEvent_);
    giveUp.stop();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(gaveUp) << "the windows stayed open after the exit request";
    EXPECT_EQ(result, kLoginDialogLeft);
    EXPECT_TRUE(VisibleDialogs().empty());
    EXPECT_TRUE(chooserThread.Join(kGiveUpMs));
    chooseDriverFile = savedChooser_;
  }
}

// The driver's save dialog is a process of the desktop user's, not a window of the
// client's: an exit request while it is up ends the login dialog as it does with
// nothing open over it, and the dialog's process is closed with it.
TEST_F(ExitOverLoginWindows, AnExitRequestWhileTheUsersSaveDialogIsUpEndsTheLoginDialogAndClosesIt) {
  static std::atomic<bool> up{false}, closed{false};
  static platform::NamedEvent* exitEvent = nullptr;
  up = false;
  closed = false;
  exitEvent = exitEvent_.get();
  chooseDriverFile = [](const std::string&, const platform::Waitable* stop) {
    up = true;
    exitEvent->Set();
    for (const uint64_t end = platform::TickCount64() + kGiveUpMs; !closed && platform::TickCount64() < end;) {
      closed = platform::IsSignalledNow(stop);
      platform::SleepMs(10);
    }
    return DriverFileChoice{};
  };
  WhenShown(168, [](QWidget* w) { DownloadDriver(static_cast<LoginDialog*>(w)); });
  QElapsedTimer since;
  since.start();
  const int result = clientParts().LoginDialog(*exitEvent_);
  const qint64 took = since.elapsed();
  EXPECT_TRUE(up);
  EXPECT_EQ(result, kLoginDialogLeft);
  EXPECT_LT(took, kGiveUpMs) << "the login dialog waited for the user's dialog";
  EXPECT_TRUE(loginui::WaitUntil([] { return closed.load(); })) << "the user's dialog stayed up";
  EXPECT_TRUE(VisibleDialogs().empty());
  chooseDriverFile = savedChooser_;
}

}  // namespace
