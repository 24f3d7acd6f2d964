/*
 * Runs the server-address dialog: the user picks or types an https gateway address and a language,
 * and Connect starts a pre-login run on a worker. Each run gets a fresh PreLoginControl shared
 * with its worker; its stop event and cancel flag carry a Cancel press to the run, and its
 * cancelClosed hook lets the run disable Cancel on the UI thread. The posted result is ignored
 * when the dialog is gone or control_ has been replaced by a newer run. A finished pre-login ends
 * the dialog with kServerDialogGoOn; Cancel with no run pending, Escape and the close box end it
 * with kServerDialogLeft.
 */
#include "client/ui/login_server_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/net/route_library.h"
#include "client/ui/login_widgets.h"
#include "client/ui/ui_thread.h"
#include "common/http/cookie_store.h"
#include "common/http/cracked_url.h"
#include "platform/text.h"

namespace {

constexpr int kDialogId = 167;
constexpr int kBanner = 1105;
constexpr int kLanguageList = 1020;
constexpr int kAddressLabel = 1031;
constexpr int kAddressCombo = 1093;
constexpr int kStatusLine = 1032;
constexpr int kConnectButton = 1;
constexpr int kCancelButton = 1114;

constexpr uint32_t kStringCancelling = 4000;
constexpr uint32_t kStringConnectFailed = 4001;
constexpr uint32_t kStringAddressError = 4002;
constexpr uint32_t kStringConnecting = 4003;
constexpr uint32_t kStringServerAddress = 4004;
constexpr uint32_t kStringConnect = 4005;
constexpr uint32_t kStringCancel = 4006;
constexpr uint32_t kStringNoIpv6 = 4007;
constexpr uint32_t kStringBadSignature = 10013;

// OnConnectClicked's failure codes; OnConnectCommand turns -5 into the no-IPv6 message and any
// other non-zero code into the address error.
constexpr int kConnectIpv6OnLegacy = -5;
constexpr int kConnectFailed = -1;
constexpr size_t kAddressUnits = 2083;
// A stopped pre-login ends within a second or two; the dialog does not wait longer.
constexpr uint32_t kPreLoginStopWaitMs = 5000;

// Set at the end of every initialisation: only the first showing of a run connects
// by itself without automatic login.
bool firstShowingDone = false;

// The saved profiles, the most recently used first (ties in slot order).
std::vector<const ServerProfile*> ProfilesNewestFirst() {
  // The list points into serverProfiles and is used at once by OnInit.
  std::vector<const ServerProfile*> list;
  for (const auto& [slot, profile] : serverProfiles) list.push_back(&profile);
  std::stable_sort(list.begin(), list.end(),
                   [](const ServerProfile* a, const ServerProfile* b) { return a->localtime > b->localtime; });
  return list;
}

// The credentials of the first profile of this gateway that holds both; every profile
// passed over before it empties them.
void TakeStoredCredentials() {
  // With profiles A (this gateway, no password) and B (this gateway, both set), A clears the
  // fields and B then fills them. If none matches, the fields end up empty, and with no profiles
  // at all they stay as they were.
  for (const auto& [slot, p] : serverProfiles) {
    if (std::string_view(p.host) == platform::FieldText(ClientSettings.host) && p.port == ClientSettings.port &&
        p.account[0] != u'\0' && p.password[0] != u'\0') {
      platform::CopyText(ClientSettings.account, platform::FieldText(p.account));
      platform::CopyText(ClientSettings.password, platform::FieldText(p.password));
      ClientSettings.Remember = p.remember;
      return;
    }
    ClientSettings.account[0] = u'\0';
    ClientSettings.password[0] = u'\0';
    ClientSettings.Remember = 0;
  }
}

}  // namespace

// Lets the next initialisation connect by itself again, as on a run's first showing.
void ResetServerDialogFirstShowing() { firstShowingDone = false; }

ServerAddressDialog::ServerAddressDialog() {
  setObjectName(ControlName(kDialogId));
  setWindowTitle(QStringLiteral("SSL VPN"));
  auto* banner = BannerLabel(this, kBanner);
  language_ = NamedControl<QComboBox>(this, kLanguageList);
  addressLabel_ = NamedControl<QLabel>(this, kAddressLabel);
  address_ = NamedControl<QComboBox>(this, kAddressCombo);
  address_->setEditable(true);
  address_->setInsertPolicy(QComboBox::NoInsert);
  address_->lineEdit()->setMaxLength(static_cast<int>(kAddressUnits));
  address_->setMinimumWidth(300);
  status_ = RedLine(this, kStatusLine);
  connect_ = NamedControl<QPushButton>(this, kConnectButton);
  connect_->setDefault(true);
  cancel_ = NamedControl<QPushButton>(this, kCancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 10);
  layout->addWidget(banner);
  auto* body = new QVBoxLayout();
  body->setContentsMargins(14, 6, 14, 0);
  auto* row = new QHBoxLayout();
  row->addWidget(addressLabel_);
  row->addWidget(address_, 1);
  body->addLayout(row);
  body->addWidget(status_);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(language_);
  buttons->addStretch(1);
  buttons->addWidget(connect_);
  buttons->addWidget(cancel_);
  body->addLayout(buttons);
  layout->addLayout(body);

  connect(connect_, &QPushButton::clicked, this, [this] { OnConnectCommand(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OnCancel(); });
  // OnInit may start a connection from inside the constructor, before the dialog is shown.
  OnInit();
  // Connected after OnInit, so setting the index from the settings does not fire OnLanguageChanged
  // and rewrite the cookies.
  connect(language_, &QComboBox::currentIndexChanged, this, [this](int index) { OnLanguageChanged(index); });
}

// Stops any run still going and waits briefly for it.
ServerAddressDialog::~ServerAddressDialog() { StopPreLogin(); }

void ServerAddressDialog::OnInit() {
  language_->addItem(QStringLiteral("English"));
  language_->addItem(QString::fromUtf8("简体中文"));
  // Index 1 is Chinese and 0 English, the same mapping OnLanguageChanged uses.
  language_->setCurrentIndex(ClientSettings.language == kLanguageChinese ? 1 : 0);
  Relabel();

  const std::vector<const ServerProfile*> profiles = ProfilesNewestFirst();
  for (const ServerProfile* p : profiles)
    address_->addItem(QString::fromStdString(GatewayUrl(platform::FieldText(p->host), p->port, "")));
  // The newest profile's gateway becomes the current one; with no profiles, the host in the
  // settings is kept.
  if (!profiles.empty()) {
    ClientSettings.port = profiles.front()->port;
    platform::CopyText(ClientSettings.host, platform::FieldText(profiles.front()->host));
    address_->setCurrentIndex(0);
  }
  address_->setFocus();

  // With a host set, for example, a later showing with AutoLogin on but Remember off stays idle
  // until Connect is pressed.
  if (ClientSettings.host[0] != '\0' && (!firstShowingDone || (ClientSettings.AutoLogin && ClientSettings.Remember)))
    OnConnectCommand();
  firstShowingDone = true;
}

void ServerAddressDialog::Relabel() {
  addressLabel_->setText(ResText(kStringServerAddress));
  connect_->setText(ResText(kStringConnect));
  cancel_->setText(ResText(kStringCancel));
}

void ServerAddressDialog::SetInputsEnabled(bool enabled) {
  language_->setEnabled(enabled);
  address_->setEnabled(enabled);
  connect_->setEnabled(enabled);
}

// Id 0 clears the line.
void ServerAddressDialog::ShowStatus(uint32_t stringId) { status_->setText(stringId ? ResText(stringId) : QString()); }

void ServerAddressDialog::OnConnectCommand() {
  int r = OnConnectClicked();
  // Only failures before the run starts show here; the run's own outcome comes through
  // OnPreLoginResult.
  if (r != 0) ShowStatus(r == kConnectIpv6OnLegacy ? kStringNoIpv6 : kStringAddressError);
}

int ServerAddressDialog::OnConnectClicked() {
  // Every early return goes through fail, which re-enables the inputs; Cancel is never disabled
  // here, so a run can be stopped.
  SetInputsEnabled(false);
  auto fail = [this](int code) {
    SetInputsEnabled(true);
    return code;
  };
  const std::string text = address_->currentText().left(static_cast<int>(kAddressUnits)).toStdString();
  if (text.empty()) return fail(kConnectFailed);
  CrackedUrl url;
  // Only https URLs that CrackedUrl parses are accepted. Host and port are stored before the IPv6
  // check, so a refused IPv6 address still replaces them in the settings.
  if (!url.Crack(text) || url.m_nScheme != kSchemeHttps) return fail(kConnectFailed);
  platform::CopyText(ClientSettings.host, url.m_strHost);
  ClientSettings.port = static_cast<uint16_t>(url.m_nPort);
  // A colon in the host is taken as an IPv6 literal, which legacy mode refuses.
  if (std::string_view(ClientSettings.host).find(':') != std::string_view::npos && legacyMode)
    return fail(kConnectIpv6OnLegacy);
  TakeStoredCredentials();
  ShowStatus(kStringConnecting);

  // A fresh control per run; an earlier run's worker keeps its own control, and its posted result
  // fails the control_ comparison.
  control_ = std::make_shared<PreLoginControl>();
  QPointer<ServerAddressDialog> self(this);
  // The run waits until Cancel is disabled (or the dialog goes): a Cancel pressed before
  // that is seen by the run, none comes after. The run keeps its control alive.
  const platform::Event* stop = &control_->stop;
  // Called from the run's thread; the QPointer makes it do nothing once the dialog is gone.
  control_->cancelClosed = [self, stop] {
    RunOnUiThread(
        [self] {
          if (self) self->cancel_->setEnabled(false);
        },
        stop);
  };
  auto control = control_;
  // running_ stays true until the current run's result arrives; OnCancel reads it to choose
  // between stopping the run and leaving.
  running_ = StartWorker(thread_, [control, self] {
    const PreLoginOutcome o = PreLoginReport(*control, RunPreLogin(*control));
    PostToUiThread([self, control, o] {
      if (!self || self->control_ != control) return;
      self->running_ = false;
      self->OnPreLoginResult(o.result, o.updaterExitCode);
    });
  }, kPreLoginStopWaitMs);
  if (!running_) return fail(kConnectFailed);
  return 0;
}

// CANCELLING is set by OnCancel itself and leaves Connect and the language list disabled until the
// run reports. A PRELOGIN_DONE with a non-zero updater exit code takes the last branch and shows
// the connect failure.
void ServerAddressDialog::OnPreLoginResult(int32_t result, uint32_t updaterExitCode) {
  bool ended = false;
  auto enable = [this] {
    language_->setEnabled(true);
    cancel_->setEnabled(true);
    connect_->setEnabled(true);
  };
  if (result == PRELOGIN_DONE && updaterExitCode == 0) {
    ended = true;
    done(kServerDialogGoOn);
  } else if (result == PRELOGIN_CANCELLING) {
    ShowStatus(kStringCancelling);
    cancel_->setEnabled(false);
  } else if (result == PRELOGIN_BAD_SIGNATURE) {
    enable();
    ShowStatus(kStringBadSignature);
  } else if (result == PRELOGIN_CANCELLED) {
    enable();
    ShowStatus(0);
  } else {
    if (control_) control_->cancel = false;
    ShowStatus(kStringConnectFailed);
    enable();
  }
  if (!ended) address_->setFocus();
  address_->setEnabled(true);
}

void ServerAddressDialog::OnCancel() {
  // With no run pending, Cancel leaves the dialog.
  if (!running_) {
    done(kServerDialogLeft);
    return;
  }
  // The run ends at its next step (its requests at once) and reports as cancelled.
  control_->cancel = true;
  control_->stop.Set();
  OnPreLoginResult(PRELOGIN_CANCELLING, 0);
}

void ServerAddressDialog::OnLanguageChanged(int index) {
  // Index 1 selects Chinese and any other index English; the index itself is the cookie value, so
  // choosing Chinese sends SSLVPN_lang=1 and QXSSLVPN_language=1, each followed by kCookieLasting,
  // for the gateway's root URL.
  ClientSettings.language = index == 1 ? kLanguageChinese : kLanguageEnglish;
  // The gateway's pages follow the choice too.
  const std::string url = SettingsGatewayUrl("/");
  for (const char* name : {"SSLVPN_lang=", "QXSSLVPN_language="})
    InternetSetCookie(url, nullptr, name + std::to_string(index) + kCookieLasting);
  SetUiLanguage(ClientSettings.language);
  // Relabels after the switch, so the three resource texts come from the new language.
  Relabel();
}

void ServerAddressDialog::reject() { done(kServerDialogLeft); }

void ServerAddressDialog::StopPreLogin() {
  // Does nothing when no run was ever started.
  if (!control_) return;
  control_->stop.Set();
  JoinWorker(thread_, kPreLoginStopWaitMs);
}
