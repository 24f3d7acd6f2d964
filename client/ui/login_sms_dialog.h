#pragma once
// The SMS dialog (178), run while a login waits for a code sent by SMS: it shows the
// phone number bound to the account, has the gateway send a code (again after a
// countdown) and checks the typed code. Its end code is the next login step (0 when
// the login is complete) or a negative value that stops the login.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/login/sms_flow.h"
#include "platform/event.h"
#include "platform/thread.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class SmsDialog : public QDialog {
 public:
  explicit SmsDialog(QWidget* owner);
  ~SmsDialog() override;

  // The Reacquire SMS button's work: a new code, and the countdown before the next.
  void StartSend();
  void Submit();
  void OnRequestResult(int request, int32_t result);
  // One tick of the resend timer (every second while the countdown runs).
  void OnResendTick();
  const SmsFlow& flow() const { return flow_; }
  QTimer* resendTimer() const { return timer_; }

  // Escape and the close box stop the login (-1).
  void reject() override;

 private:
  // Runs the request on a worker; its result comes back to OnRequestResult. False
  // when no worker could be started.
  bool StartRequest(int request, std::u16string code = {});

  SmsFlow flow_;
  QLabel* phone_;
  QLineEdit* code_;
  QPushButton* submit_;
  QPushButton* reacquire_;
  QTimer* timer_;
  std::shared_ptr<platform::Event> stop_ = std::make_shared<platform::Event>(true, false);
  std::vector<std::unique_ptr<platform::Thread>> workers_;
};
