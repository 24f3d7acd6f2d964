/*
 * Runs the login window: account, certificate and USB key tabs, a status line, and Login and Back
 * buttons. StartLogin runs the login steps on a worker thread. Whenever those steps need the user
 * (typed input, a certificate slot, the SMS or password dialog, the kick-out question), they ask
 * the UI thread through AskUi and wait, unless the run's stop event is set first. Results come
 * back through PostToUiThread and are matched against the current LoginThreadState, so an older
 * run's result is dropped. The dialog ends with kLoginDialogLoggedIn, kLoginDialogBack or
 * kLoginDialogLeft.
 */
#include "client/ui/login_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <optional>

#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/login_steps.h"
#include "client/login/login_thread.h"
#include "client/ui/login_pages.h"
#include "client/ui/login_password_dialog.h"
#include "client/ui/login_sms_dialog.h"
#include "client/ui/login_widgets.h"
#include "client/ui/ui_thread.h"
#include "resources/strings.h"

namespace {

constexpr int kDialogId = 168;
constexpr int kTabControl = 1094;
constexpr int kStatusLine = 1045;
constexpr int kLoginButton = 1;
constexpr int kBackButton = 1095;
constexpr int kBanner = 1104;

constexpr uint32_t kStringAccountTab = 3001;
constexpr uint32_t kStringUsbKeyTab = 3002;
constexpr uint32_t kStringCertTab = 3003;
constexpr uint32_t kStringLoginFailed = 3004;
constexpr uint32_t kStringLoggingIn = 3006;
constexpr uint32_t kStringDownloadFailed = 3009;
constexpr uint32_t kStringDownloadDone = 3010;
constexpr uint32_t kStringDownloading = 3011;
constexpr uint32_t kStringKickOut = 3012;

// A stopped login ends within a second or two; the dialog does not wait longer.
constexpr uint32_t kLoginStopWaitMs = 5000;

// A Yes/No box in the configured language; only Yes counts as consent.
bool AskKickOut() {
  return ShowLoginMessageBox(LoadResStringLang(kStringKickOut, ClientSettings.language),
                             MB_YESNO | MB_ICONINFORMATION) == IDYES;
}

// Runs fn on the user-interface thread for the login thread and hands back its answer;
// none when the dialog is being closed (stop) before it answered.
template <typename T, typename Fn>
std::optional<T> AskUi(const platform::Event& stop, Fn fn) {
  // Shared so that the UI-thread lambda can still write the answer after this frame has stopped
  // waiting for it.
  auto answer = std::make_shared<std::optional<T>>();
  // When RunOnUiThread returns false because stop was set first, the caller gets nullopt, whatever
  // the lambda may write later.
  if (!RunOnUiThread([fn, answer] { *answer = fn(); }, &stop)) return std::nullopt;
  return *answer;
}

}  // namespace

LoginDialog::LoginDialog() {
  setObjectName(ControlName(kDialogId));
  setWindowTitle(QStringLiteral("SSL VPN"));
  auto* banner = BannerLabel(this, kBanner);
  tabs_ = NamedControl<QTabWidget>(this, kTabControl);
  account_ = new AccountPage(tabs_);
  // Both certificate pages use the same type; the flag selects the USB key variant, and only that
  // page gets its download state wired in below.
  cert_ = new CertificatePage(tabs_, false);
  usbKey_ = new CertificatePage(tabs_, true);
  // LoginRun receives the current tab index unchanged, and setCurrentIndex(LOGIN_TAB_ACCOUNT)
  // relies on the same numbering, so this tab order is tied to the LOGIN_TAB values.
  tabs_->addTab(account_, ResText(kStringAccountTab));
  tabs_->addTab(cert_, ResText(kStringCertTab));
  tabs_->addTab(usbKey_, ResText(kStringUsbKeyTab));
  status_ = RedLine(this, kStatusLine);
  login_ = NamedControl<QPushButton>(this, kLoginButton, DlgText("Login"));
  login_->setDefault(true);
  back_ = NamedControl<QPushButton>(this, kBackButton, DlgText("Back"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 10);
  layout->addWidget(banner);
  auto* body = new QVBoxLayout();
  body->setContentsMargins(14, 6, 14, 0);
  body->addWidget(tabs_);
  body->addWidget(status_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(login_);
  buttons->addWidget(back_);
  body->addLayout(buttons);
  layout->addLayout(body);

  connect(login_, &QPushButton::clicked, this, [this] { StartLogin(); });
  connect(back_, &QPushButton::clicked, this, [this] { done(kLoginDialogBack); });
  usbKey_->onDownloadState = [this](int state) { OnDriverDownloadState(state); };
  tabs_->setCurrentIndex(LOGIN_TAB_ACCOUNT);

  // No session of an earlier login goes with this one.
  SetSessionCookie("deleted", kCookieExpired);
  // With both AutoLogin and Remember set, the login starts from the constructor, before the dialog
  // is even shown.
  if (ClientSettings.AutoLogin && ClientSettings.Remember) StartLogin();
}

// Sets the stop event and waits up to kLoginStopWaitMs for the worker before the pages its
// callbacks reach are destroyed.
LoginDialog::~LoginDialog() { StopLogin(); }

void LoginDialog::UpdateButtons() {
  // Login and Back stay disabled while either a login or a driver download runs.
  const bool idle = !loginRunning_ && !downloadRunning_;
  login_->setEnabled(idle);
  back_->setEnabled(idle);
}

void LoginDialog::StartLogin() {
  // A second click while a login is running is ignored.
  if (loginRunning_) return;
  // Each run gets fresh state: its stop event cancels only this run, and its posted result counts
  // only while state_ still points to it.
  state_ = std::make_shared<LoginThreadState>();
  auto state = state_;
  // The QPointer turns null once the dialog is destroyed, so every callback checks it before
  // touching members.
  QPointer<LoginDialog> self(this);
  // The tab is read here, on the UI thread, and copied into the worker.
  const int tab = tabs_->currentIndex();
  loginRunning_ = StartWorker(thread_, [self, state, tab] {
    LoginWindow window;
    window.accountInput = [self, state](std::u16string* code, std::u16string* check) {
      using Input = std::pair<std::u16string, std::u16string>;
      auto input = AskUi<std::optional<Input>>(state->stop, [self]() -> std::optional<Input> {
        if (!self) return std::nullopt;
        Input in;
        self->account_->GetInput(&in.first, &in.second);
        return in;
      });
      // Both a stop (no answer) and a missing dialog (no input) report failure to the login run.
      if (!input || !*input) return false;
      *code = (*input)->first;
      *check = (*input)->second;
      return true;
    };
    window.selectedCertificate = [self, state](bool usbKey) {
      return AskUi<int>(state->stop, [self, usbKey] {
               // -1 means no slot, including when the run is stopped or the dialog is gone.
               if (!self) return -1;
               return (usbKey ? self->usbKey_ : self->cert_)->SelectedSlot();
             }).value_or(-1);
    };
    window.runSmsDialog = [self, state] {
      return AskUi<int32_t>(state->stop, [self] {
               if (!self) return -1;
               SetUiLanguage(ClientSettings.language);
               SmsDialog dialog(self);
               // exec runs a nested modal loop on the UI thread while the worker waits; its result
               // is returned as is, or -1 when the run is stopped.
               return dialog.exec();
             }).value_or(-1);
    };
    window.runChangePasswordDialog = [self, state] {
      return AskUi<int32_t>(state->stop, [self] {
               if (!self) return -1;
               SetUiLanguage(ClientSettings.language);
               ChangePasswordDialog dialog(self);
               return dialog.exec();
             }).value_or(-1);
    };
    window.askKickOut = [self, state] {
      // Anything but an explicit Yes, including a stop, yields false.
      return AskUi<bool>(state->stop, [self] { return self && AskKickOut(); }).value_or(false);
    };
    // Closing the dialog cancels the request under way.
    ScopedLoginRequestLimits limits(&state->stop, 0, 0);
    LoginRun run(window);
    const int32_t result = run.Run(tab);
    PostToUiThread([self, state, tab, result] {
      // Drops the result of a run that has been replaced, for example by a kick-out run, or whose
      // dialog is gone.
      if (!self || self->state_ != state) return;
      self->loginRunning_ = false;
      self->OnAuthResult(result);
      // OnAuthResult may have called done(), so self is checked again before the account page is
      // used.
      if (tab == LOGIN_TAB_ACCOUNT && self) self->account_->OnLoginResult(result);
    });
  }, kLoginStopWaitMs);
  // StartWorker returned false, so no thread runs; this is shown as a failed login.
  if (!loginRunning_) {
    status_->setText(ResText(kStringLoginFailed));
    UpdateButtons();
    return;
  }
  status_->setText(ResText(kStringLoggingIn));
  UpdateButtons();
}

void LoginDialog::OnAuthResult(int32_t result) {
  // JudgeLoginResult turns the result code and the last error code into a status text and flags;
  // this method only acts on them.
  const LoginOutcome o = JudgeLoginResult(result, lastAuthErrorCode, ClientSettings.language);
  status_->setText(QString::fromStdString(o.status));
  if (o.loggedIn) {
    done(kLoginDialogLoggedIn);
    return;
  }
  if (o.askKickOut) {
    // Refusing is judged again as AUTH_FAILED, so the status line and the buttons follow the
    // failure path.
    if (AskKickOut()) {
      StartKickOut();
      return;
    }
    OnAuthResult(AUTH_FAILED);
    return;
  }
  UpdateButtons();
}

// The user agreed to end the other session: the request runs like a login, and its
// result is judged like one (it may close the dialog).
void LoginDialog::StartKickOut() {
  // Replacing state_ here makes any result still being posted by the previous run be ignored.
  state_ = std::make_shared<LoginThreadState>();
  auto state = state_;
  QPointer<LoginDialog> self(this);
  loginRunning_ = StartWorker(thread_, [self, state] {
    ScopedLoginRequestLimits limits(&state->stop, 0, 0);
    const int32_t result = KickOut();
    PostToUiThread([self, state, result] {
      if (!self || self->state_ != state) return;
      self->loginRunning_ = false;
      self->OnAuthResult(result);
    });
  }, kLoginStopWaitMs);
  // If the worker cannot start, the outcome is judged as a plain failure.
  if (!loginRunning_) OnAuthResult(AUTH_FAILED);
}

void LoginDialog::OnDriverDownloadState(int state) {
  switch (state) {
    case DRIVER_DOWNLOAD_STARTED:
      status_->setText(ResText(kStringDownloading));
      downloadRunning_ = true;
      break;
    case DRIVER_DOWNLOAD_DONE:
      status_->setText(ResText(kStringDownloadDone));
      downloadRunning_ = false;
      break;
    case DRIVER_DOWNLOAD_FAILED:
      status_->setText(ResText(kStringDownloadFailed));
      downloadRunning_ = false;
      break;
    default:
      // An unknown state leaves the status line and the buttons unchanged.
      return;
  }
  UpdateButtons();
}

// Escape and the window's close button end with kLoginDialogLeft instead of the default Rejected
// code.
void LoginDialog::reject() { done(kLoginDialogLeft); }

void LoginDialog::StopLogin() {
  // No login has ever started, so there is nothing to stop.
  if (!state_) return;
  state_->stop.Set();
  // Waits at most kLoginStopWaitMs for the worker to end.
  JoinWorker(thread_, kLoginStopWaitMs);
}
