/*
 * Builds the SMS dialog and runs each gateway request on its own worker thread. StartRequest
 * starts a platform::Thread and RunRequest picks the call for the request kind. The result is
 * posted back to the UI thread into OnRequestResult, where SmsFlow turns it into actions on the
 * controls. The resend countdown is a QTimer whose ticks SmsFlow labels. All workers share one
 * stop event, which the destructor sets before it joins them.
 */
#include "client/ui/login_sms_dialog.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/sms_and_password.h"
#include "client/ui/icons.h"
#include "client/ui/login_widgets.h"
#include "client/ui/ui_thread.h"
#include "platform/text.h"

namespace {

constexpr int kDialogId = 178;
constexpr int kIcon = 1123;
constexpr int kTitle = 1124;
constexpr int kPhone = 1128;
constexpr int kCodeEdit = 1125;
constexpr int kSubmit = 1126;
constexpr int kReacquire = 1127;
constexpr int kConnectedIcon = 100;
constexpr int kIconSize = 32;
constexpr uint32_t kStringReacquire = 10001;
constexpr size_t kSmsCodeBufferUnits = 2084;
// A dialog waits no longer for its stopped workers when it goes.
constexpr uint32_t kWorkerStopWaitMs = 5000;

// One request of the dialog, on the calling (worker) thread.
int32_t RunRequest(int request, std::u16string code) {
  // Host and port are read from the settings when the request runs on the worker, whichever call
  // it is.
  const std::string_view host = platform::FieldText(ClientSettings.host);
  switch (request) {
    case SMS_PHONE_QUERY:
      return GetUserAttr(host, ClientSettings.port, ClientSettings.smsPhone);
    case SMS_CODE_SENT:
      return RequestSmsCode(host, ClientSettings.port);
    // Covers SMS_CODE_VERIFIED and any other request value: the typed code is copied into a
    // zero-filled buffer of kSmsCodeBufferUnits units, and that buffer, not the string, goes to
    // SMSAuth.
    default: {
      std::u16string buffer(kSmsCodeBufferUnits, u'\0');
      platform::CopyText(std::span<char16_t>(buffer), code);
      return SMSAuth(host, ClientSettings.port, buffer);
    }
  }
}

}  // namespace

// flow_ takes the settings' language, so the texts it produces for labels and message boxes follow
// it.
SmsDialog::SmsDialog(QWidget* owner) : QDialog(owner), flow_(ClientSettings.language) {
  setObjectName(ControlName(kDialogId));
  setWindowTitle(QStringLiteral("SSL VPN"));
  auto* icon = NamedControl<QLabel>(this, kIcon);
  icon->setPixmap(IconPixmap(kConnectedIcon, kIconSize));
  auto* title = NamedControl<QLabel>(this, kTitle, DlgText("SMS Authentication"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  auto* sentTo = new QLabel(DlgText("Password was sent to:"), this);
  phone_ = NamedControl<QLabel>(this, kPhone);
  auto* enter = new QLabel(DlgText("Enter the password you received:"), this);
  code_ = NamedControl<QLineEdit>(this, kCodeEdit);
  submit_ = NamedControl<QPushButton>(this, kSubmit, DlgText("Submit"));
  submit_->setDefault(true);
  auto* group = new QGroupBox(this);
  auto* notReceived = new QLabel(DlgText("No text message is received?"), group);
  reacquire_ = NamedControl<QPushButton>(group, kReacquire, ResText(kStringReacquire));

  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout();
  head->addWidget(icon);
  head->addWidget(title, 1);
  layout->addLayout(head);
  layout->addWidget(line);
  auto* phoneRow = new QHBoxLayout();
  phoneRow->addWidget(sentTo);
  phoneRow->addWidget(phone_, 1);
  layout->addLayout(phoneRow);
  layout->addWidget(enter);
  auto* codeRow = new QHBoxLayout();
  codeRow->addWidget(code_, 1);
  codeRow->addWidget(submit_);
  layout->addLayout(codeRow);
  auto* groupRow = new QHBoxLayout(group);
  groupRow->addWidget(notReceived, 1);
  groupRow->addWidget(reacquire_);
  layout->addWidget(group);

  timer_ = new QTimer(this);
  // The timer only exists here; StartSend starts it and OnResendTick stops it when the countdown
  // ends.
  timer_->setInterval(static_cast<int>(kSmsResendTickMs));
  connect(timer_, &QTimer::timeout, this, [this] { OnResendTick(); });
  connect(submit_, &QPushButton::clicked, this, [this] { Submit(); });
  connect(reacquire_, &QPushButton::clicked, this, [this] { StartSend(); });

  code_->setFocus();
  // Submit stays disabled until a result's actions enable it; the first request asks for the phone
  // number bound to the account.
  submit_->setEnabled(false);
  StartRequest(SMS_PHONE_QUERY);
}

SmsDialog::~SmsDialog() {
  // The timer stops and the shared stop event is set before the joins; each worker is waited for
  // at most kWorkerStopWaitMs, and a result it posts later finds its QPointer null and is dropped.
  timer_->stop();
  stop_->Set();
  for (auto& w : workers_) w->Join(kWorkerStopWaitMs);
}

bool SmsDialog::StartRequest(int request, std::u16string code) {
  // self turns null when the dialog is destroyed, and stop is a copy of the shared pointer, so the
  // event stays alive for a worker that outlives the dialog; code is captured by value for the
  // same reason.
  QPointer<SmsDialog> self(this);
  auto stop = stop_;
  auto worker = std::make_unique<platform::Thread>();
  const bool started = worker->Start([self, stop, request, code] {
    ScopedLoginRequestLimits limits(stop.get(), 0, 0);
    const int32_t result = RunRequest(request, code);
    PostToUiThread([self, request, result] {
      if (self) self->OnRequestResult(request, result);
    });
  });
  // Only started workers are kept, so the destructor joins just the threads that run.
  if (started) workers_.push_back(std::move(worker));
  return started;
}

// A request that cannot be started shows nothing and leaves the buttons as they were.
void SmsDialog::StartSend() {
  // Focus goes back to the code field even when no request starts.
  code_->setFocus();
  if (!StartRequest(SMS_CODE_SENT)) return;
  reacquire_->setEnabled(false);
  flow_.StartCountdown(static_cast<int32_t>(ClientSettings.smsRetryTime));
  timer_->start();
}

void SmsDialog::Submit() {
  // The button is disabled only when the request started; OnRequestResult enables it again when
  // the verification result arrives, whatever that result is.
  if (StartRequest(SMS_CODE_VERIFIED, platform::Utf8ToUtf16(code_->text().toStdString())))
    submit_->setEnabled(false);
}

void SmsDialog::OnResendTick() {
  std::string text;
  // Tick fills the label text; false ends the countdown, after which the button can be pressed
  // again and shows that last text.
  if (!flow_.Tick(&text)) {
    timer_->stop();
    reacquire_->setEnabled(true);
  }
  reacquire_->setText(QString::fromStdString(text));
}

void SmsDialog::OnRequestResult(int request, int32_t result) {
  if (request == SMS_CODE_VERIFIED) submit_->setEnabled(true);
  const SmsAction a = flow_.OnResult(request, result);
  // The phone comes from the settings field, cut to kSmsPhoneUnits characters; clearPhone is
  // applied after it, so it wins when both are set.
  if (a.showPhone)
    phone_->setText(QString::fromStdString(platform::Utf16ToUtf8(platform::FieldText(ClientSettings.smsPhone)))
                        .left(static_cast<int>(kSmsPhoneUnits)));
  if (a.clearPhone) phone_->clear();
  if (a.enableSubmit) submit_->setEnabled(true);
  // The message box runs before done or StartSend, so the user reads it before the dialog ends or
  // a new code is sent.
  if (!a.message.empty()) ShowLoginMessageBox(a.message, MB_OK | MB_ICONINFORMATION);
  if (a.end) {
    done(a.endCode);
    // Returning here keeps an ended dialog from starting another send.
    return;
  }
  if (a.startSend) StartSend();
}

void SmsDialog::reject() { done(-1); }
