/*
 * Shows the change-password dialog and runs the change off the UI thread. OnOk reads the three
 * edits, disables OK and sets changing_; a worker then calls ChangePassword and posts the code
 * back to ShowResult through a QPointer, which drops it if the dialog is gone. ShowResult
 * re-enables OK, shows the code's message in the chosen language, and closes the dialog only for
 * codes PasswordResultEndsDialog accepts, with the end value it writes; other codes leave the
 * dialog open for another try. Cancel, Escape and the close box end it with 2.
 */
#include "client/ui/login_password_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/password_change.h"
#include "client/ui/login_widgets.h"
#include "client/ui/ui_thread.h"
#include "resources/strings.h"

namespace {

constexpr int kDialogId = 175;
constexpr int kOldLabel = 1116;
constexpr int kOldEdit = 1121;
constexpr int kNewLabel = 1117;
constexpr int kNewEdit = 1119;
constexpr int kConfirmLabel = 1118;
constexpr int kConfirmEdit = 1120;
constexpr int kOkButton = 1018;
constexpr int kHintLine = 1122;
constexpr int kCancelButton = 2;
constexpr int kCancelled = 2;
constexpr uint32_t kWorkerStopWaitMs = 5000;

QLineEdit* PasswordEdit(QWidget* parent, int id) {
  auto* edit = NamedControl<QLineEdit>(parent, id);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

ChangePasswordDialog::ChangePasswordDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(ControlName(kDialogId));
  setWindowTitle(DlgText("Please modify the password "));
  old_ = PasswordEdit(this, kOldEdit);
  new_ = PasswordEdit(this, kNewEdit);
  confirm_ = PasswordEdit(this, kConfirmEdit);
  ok_ = NamedControl<QPushButton>(this, kOkButton, DlgText("OK"));
  ok_->setDefault(true);
  auto* cancel = NamedControl<QPushButton>(this, kCancelButton, DlgText("Cancel"));
  auto* hint = RedLine(this, kHintLine);

  auto* grid = new QGridLayout(this);
  grid->addWidget(NamedControl<QLabel>(this, kOldLabel, DlgText("Old password:")), 0, 0);
  grid->addWidget(old_, 0, 1);
  grid->addWidget(NamedControl<QLabel>(this, kNewLabel, DlgText("New password:")), 1, 0);
  grid->addWidget(new_, 1, 1);
  grid->addWidget(NamedControl<QLabel>(this, kConfirmLabel, DlgText("Confirm:")), 2, 0);
  grid->addWidget(confirm_, 2, 1);
  grid->addWidget(hint, 3, 0, 1, 2);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 4, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  setMinimumWidth(380);

  connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  old_->setFocus();
}

// Stops a running change and waits a bounded time for it; the worker keeps its own shared copy of
// the stop event.
ChangePasswordDialog::~ChangePasswordDialog() {
  stop_->Set();
  JoinWorker(worker_, kWorkerStopWaitMs);
}

void ChangePasswordDialog::OnOk() {
  // OK is the default button, so Enter lands here as well; a change already running is not started
  // twice.
  if (changing_) return;
  ok_->setEnabled(false);
  changing_ = true;
  QPointer<ChangePasswordDialog> self(this);
  auto stop = stop_;
  // The texts are read here on the UI thread and copied into the worker, which never touches the
  // widgets.
  const std::u16string oldPassword = LineEditText(old_, kPasswordFieldUnits),
                       newPassword = LineEditText(new_, kPasswordFieldUnits),
                       confirmation = LineEditText(confirm_, kPasswordFieldUnits);
  const bool started = StartWorker(worker_, [self, stop, oldPassword, newPassword, confirmation] {
    ScopedLoginRequestLimits limits(stop.get(), 0, 0);
    const int32_t result = ChangePassword(oldPassword, newPassword, confirmation);
    PostToUiThread([self, result] {
      if (self) self->ShowResult(result);
    });
  }, kWorkerStopWaitMs);
  // No worker started: the change is reported as failed at once, which also re-enables OK.
  if (!started) ShowResult(PASSWORD_CHANGE_FAILED);
}

void ChangePasswordDialog::ShowResult(int32_t result) {
  changing_ = false;
  ok_->setEnabled(true);
  ShowLoginMessageBox(LoadResStringLang(PasswordResultString(result), ClientSettings.language),
                      MB_OK | MB_ICONINFORMATION);
  int32_t end = 0;
  // Only results the helper accepts close the dialog, with the end code it writes into end.
  if (PasswordResultEndsDialog(result, &end)) done(end);
}

// Escape and the close box end the dialog as cancelled.
void ChangePasswordDialog::reject() { done(kCancelled); }
