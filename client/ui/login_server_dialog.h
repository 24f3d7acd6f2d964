#pragma once
// The server-address dialog (167): the user picks a saved gateway or types one, and
// the pre-login runs on a thread of the dialog. Ends with 1 when the pre-login
// succeeded (the login dialog comes next) and 2 when the user leaves.
#include <QDialog>

#include <cstdint>
#include <memory>

#include "client/login/prelogin.h"
#include "platform/thread.h"

class QComboBox;
class QLabel;
class QPushButton;

constexpr int kServerDialogGoOn = 1;
constexpr int kServerDialogLeft = 2;

// The first showing of the dialog in a run connects by itself to a known gateway;
// tests start a "new run" with this.
void ResetServerDialogFirstShowing();

class ServerAddressDialog : public QDialog {
 public:
  ServerAddressDialog();
  ~ServerAddressDialog() override;

  // The Connect button's work: 0 when the pre-login runs, -5 for an IPv6 gateway in
  // legacy mode, -1 for anything else (the status line then says why).
  int OnConnectClicked();
  // The pre-login's report.
  void OnPreLoginResult(int32_t result, uint32_t updaterExitCode);
  bool PreLoginRunning() const { return running_; }

  // Escape and the close box leave the dialog (2).
  void reject() override;

 private:
  void OnInit();
  void OnConnectCommand();
  void OnCancel();
  void OnLanguageChanged(int index);
  void Relabel();
  void SetInputsEnabled(bool enabled);
  void ShowStatus(uint32_t stringId);
  void StopPreLogin();

  QComboBox* language_;
  QLabel* addressLabel_;
  QComboBox* address_;
  QLabel* status_;
  QPushButton* connect_;
  QPushButton* cancel_;

  std::shared_ptr<PreLoginControl> control_;
  std::unique_ptr<platform::Thread> thread_;
  bool running_ = false;
};
