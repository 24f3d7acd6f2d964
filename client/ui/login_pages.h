#pragma once
// The three pages of the login dialog: account and password with the verification
// code (169), the certificate page (170) and the USB-key page (171) with its driver
// download. The login thread reads them through the login dialog, on this thread.
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/login/driver_file_choice.h"
#include "platform/event.h"
#include "platform/thread.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

// The account page.
class AccountPage : public QWidget {
 public:
  explicit AccountPage(QWidget* parent);
  ~AccountPage() override;

  // AccountAuthGetInput: account and password into ClientSettings (cut to 32 units),
  // the typed code and the check value of the image shown.
  void GetInput(std::u16string* code, std::u16string* check);
  // A login attempt ended: a failed one consumes the code, a new one is fetched.
  void OnLoginResult(int32_t result);
  // StartVerifyCodeFetch; a fetch asked for while one runs follows it.
  void StartVerifyCodeFetch();
  // The fetch's report: 0 image ready, -1 failed, -3 the gateway serves no code.
  void OnCodeResult(int32_t result, const std::vector<uint8_t>& image, const std::string& check);
  bool HasCodeImage() const { return !image_.isNull(); }
  bool Fetching() const { return fetching_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void SetCodeControlsVisible(bool visible);

  QLabel* url_;
  QLineEdit* account_;
  QLineEdit* password_;
  QLabel* codeLabel_;
  QLineEdit* code_;
  QLabel* codeImage_;
  QCheckBox* remember_;
  QCheckBox* autoLogin_;
  QImage image_;
  std::string check_;
  bool fetching_ = false;
  bool fetchAgain_ = false;
  std::shared_ptr<platform::Event> stop_ = std::make_shared<platform::Event>(true, false);
  std::unique_ptr<platform::Thread> fetch_;
};

// The certificate page and the USB-key page list the user certificates; list item n
// is slot n of the list.
class CertificatePage : public QWidget {
 public:
  // usbKey: the USB-key page (171), else the certificate page (170).
  CertificatePage(QWidget* parent, bool usbKey);
  ~CertificatePage() override;
  // The chosen list item, -1 when none.
  int SelectedSlot() const;
  QComboBox* list() const { return list_; }
  // The driver link's work (USB-key page): the user's file, chosen on a worker, then
  // the download.
  void OnDownloadDriverLink();
  // From the link's click until its work has ended: the choice, then the download.
  bool Downloading() const { return downloading_; }
  // Told about the download's start and end (DriverDownloadState).
  std::function<void(int state)> onDownloadState;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnDriverFileChosen(const DriverFileChoice& choice, int exists);
  void EndDriverLinkWork();

  bool usbKey_;
  QComboBox* list_;
  QCheckBox* remember_ = nullptr;
  QCheckBox* autoLogin_ = nullptr;
  QLabel* link_ = nullptr;
  bool downloading_ = false;
  std::shared_ptr<platform::Event> stop_ = std::make_shared<platform::Event>(true, false);
  std::unique_ptr<platform::Thread> download_;
};

// Driver download states, as the login dialog shows them.
enum DriverDownloadState : int {
  DRIVER_DOWNLOAD_STARTED = 0,
  DRIVER_DOWNLOAD_DONE = 1,
  DRIVER_DOWNLOAD_FAILED = 2,
};
