#pragma once
// The change-password dialog (175), run when the gateway asks the user to change the
// password after the account step. Ends with 0 changed, 2 cancelled, -1 failed.
#include <QDialog>

#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

class QLabel;
class QLineEdit;
class QPushButton;

class ChangePasswordDialog : public QDialog {
 public:
  explicit ChangePasswordDialog(QWidget* owner);
  ~ChangePasswordDialog() override;

  // OK: the change runs on a worker; its result comes back to ShowResult.
  void OnOk();
  void ShowResult(int32_t result);
  bool Changing() const { return changing_; }

  void reject() override;

 private:
  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* confirm_;
  QPushButton* ok_;
  bool changing_ = false;
  std::shared_ptr<platform::Event> stop_ = std::make_shared<platform::Event>(true, false);
  std::unique_ptr<platform::Thread> worker_;
};
