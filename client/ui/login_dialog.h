#pragma once
// The login dialog (168): three pages in a tab control (account, certificate, USB
// key), the login thread that runs the login chain from the chosen page, the red
// status line, and the driver download's state. Ends with 1 when logged in, 2 when the
// user leaves and 1095 for Back (the server-address dialog again).
#include <QDialog>

#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

class AccountPage;
class CertificatePage;
class QLabel;
class QPushButton;
class QTabWidget;

constexpr int kLoginDialogLoggedIn = 1;
constexpr int kLoginDialogLeft = 2;
constexpr int kLoginDialogBack = 1095;

class LoginDialog : public QDialog {
 public:
  LoginDialog();
  ~LoginDialog() override;

  // The Login button.
  void StartLogin();
  // The chain's result (and the kick-out's, after code 22).
  void OnAuthResult(int32_t result);
  void OnDriverDownloadState(int state);
  bool LoginRunning() const { return loginRunning_; }

  QTabWidget* tabs() const { return tabs_; }
  AccountPage* accountPage() const { return account_; }
  CertificatePage* certPage() const { return cert_; }
  CertificatePage* usbKeyPage() const { return usbKey_; }

  // Escape and the close box leave the dialog (2), also while a login runs: its
  // thread is told to stop and the dialog waits a moment for it.
  void reject() override;

 private:
  struct LoginThreadState {
    platform::Event stop{true, false};
  };
  void UpdateButtons();
  void StartKickOut();
  void StopLogin();

  QTabWidget* tabs_;
  AccountPage* account_;
  CertificatePage* cert_;
  CertificatePage* usbKey_;
  QLabel* status_;
  QPushButton* login_;
  QPushButton* back_;
  bool loginRunning_ = false;
  bool downloadRunning_ = false;
  std::shared_ptr<LoginThreadState> state_;
  std::unique_ptr<platform::Thread> thread_;
};
