/*
 * Builds the account page and the certificate and USB-key pages of the login dialog, and runs
 * their background work. Each page keeps a shared stop event and one worker thread. A worker
 * captures a QPointer to its page and its own copy of the stop event, makes the blocking call
 * (verification-code fetch, driver file choice or driver download), then posts the result to the
 * UI thread, where the QPointer check drops it if the page has gone. A busy flag (fetching_ or
 * downloading_) is set before a worker starts and cleared in the posted callback, or at once when
 * StartWorker reports that nothing started. Destructors set the stop event, then join the worker
 * with a bounded wait.
 */
#include "client/ui/login_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdio>

#include "client/core/log.h"
#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/login/driver_download.h"
#include "client/login/gateway_request.h"
#include "client/login/verification_code.h"
#include "client/login/vpn_cert_manager.h"
#include "client/ui/login_widgets.h"
#include "client/ui/ui_thread.h"
#include "platform/text.h"

namespace {

// Object names for the pages and their controls, passed through ControlName; the certificate and
// USB-key pages each get their own set, picked by the usbKey flag.
constexpr int kAccountPageId = 169;
constexpr int kAccountUrlLabel = 1036;
constexpr int kAccountUrl = 1020;
constexpr int kAccountLabel = 1037;
constexpr int kAccountEdit = 1096;
constexpr int kPasswordLabel = 1038;
constexpr int kPasswordEdit = 1097;
constexpr int kCodeLabel = 1039;
constexpr int kCodeEdit = 1099;
constexpr int kCodeImage = 1132;
constexpr int kAccountRemember = 1041;
constexpr int kAccountAutoLogin = 1044;

constexpr int kCertPageId = 170;
constexpr int kCertUrlLabel = 1048;
constexpr int kCertUrl = 1049;
constexpr int kCertLabel = 1106;
constexpr int kCertList = 1107;
constexpr int kCertRemember = 1108;
constexpr int kCertAutoLogin = 1050;

constexpr int kUsbKeyPageId = 171;
constexpr int kUsbKeyUrlLabel = 1051;
constexpr int kUsbKeyUrl = 1052;
constexpr int kUsbKeyLabel = 1112;
constexpr int kUsbKeyList = 1113;
constexpr int kUsbKeyHint = 1111;
constexpr int kDriverLink = 1101;

// Resource string used as the snprintf format for the overwrite question, given the path as its
// one argument.
constexpr uint32_t kStringFileExists = 8001;
// kFieldUnits caps the account, password and code read through LineEditText, kDisplayNameUnits
// caps each certificate list entry, and kExistsPathBytes caps the path put into the overwrite
// question.
constexpr size_t kFieldUnits = 32;
constexpr size_t kDisplayNameUnits = 2047;
constexpr size_t kExistsPathBytes = 255;
constexpr int kCodeImageWidth = 96;
constexpr int kCodeImageHeight = 28;
// A page waits no longer for its stopped worker when it goes.
constexpr uint32_t kWorkerStopWaitMs = 5000;

// The file the driver was last saved as, for the rest of the run.
std::string driverPath = "Brimwick.exe";

// Remember and Auto Login go together: Auto Login implies Remember, and clearing
// Remember clears Auto Login. Both go straight into ClientSettings.
void WireRememberBoxes(QCheckBox* remember, QCheckBox* autoLogin) {
  // setChecked does not emit clicked, so unchecking Auto Login from here does not run the other
  // handler in turn.
  QObject::connect(remember, &QCheckBox::clicked, remember, [remember, autoLogin](bool on) {
    ClientSettings.Remember = on ? 1 : 0;
    if (!on && ClientSettings.AutoLogin) {
      autoLogin->setChecked(false);
      ClientSettings.AutoLogin = 0;
    }
  });
  QObject::connect(autoLogin, &QCheckBox::clicked, autoLogin, [remember, autoLogin](bool on) {
    ClientSettings.AutoLogin = on ? 1 : 0;
    if (on && !ClientSettings.Remember) {
      remember->setChecked(true);
      ClientSettings.Remember = 1;
    }
  });
}

// Copies the stored flags into the boxes; it is called at construction and on each show, so boxes
// on one page pick up changes made on another.
void ShowRememberBoxes(QCheckBox* remember, QCheckBox* autoLogin) {
  remember->setChecked(ClientSettings.Remember != 0);
  autoLogin->setChecked(ClientSettings.AutoLogin != 0);
}

// A read-only but selectable label holding the gateway text, taken once when the page is built.
QLabel* UrlLabel(QWidget* parent, int id) {
  auto* url = NamedControl<QLabel>(parent, id, SettingsGatewayText());
  url->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return url;
}

}  // namespace

// Fills account and password from ClientSettings, hides the code row until an image arrives, and
// starts a fetch at once when the settings' verify flag is non-zero.
AccountPage::AccountPage(QWidget* parent) : QWidget(parent) {
  setObjectName(ControlName(kAccountPageId));
  auto* urlLabel = NamedControl<QLabel>(this, kAccountUrlLabel, DlgText("Server Address:"));
  url_ = UrlLabel(this, kAccountUrl);
  auto* accountLabel = NamedControl<QLabel>(this, kAccountLabel, DlgText("Account:"));
  account_ = NamedControl<QLineEdit>(this, kAccountEdit);
  auto* passwordLabel = NamedControl<QLabel>(this, kPasswordLabel, DlgText("Password:"));
  password_ = NamedControl<QLineEdit>(this, kPasswordEdit);
  password_->setEchoMode(QLineEdit::Password);
  codeLabel_ = NamedControl<QLabel>(this, kCodeLabel, DlgText("Verification:"));
  code_ = NamedControl<QLineEdit>(this, kCodeEdit);
  codeImage_ = NamedControl<QLabel>(this, kCodeImage);
  codeImage_->setFixedSize(kCodeImageWidth, kCodeImageHeight);
  codeImage_->setFrameShape(QFrame::Box);
  codeImage_->setCursor(Qt::PointingHandCursor);
  remember_ = NamedControl<QCheckBox>(this, kAccountRemember, DlgText("Remember"));
  autoLogin_ = NamedControl<QCheckBox>(this, kAccountAutoLogin, DlgText("Auto Login"));

  // Labels go in column 0 and the edits span columns 1 and 2, except on the code row, where the
  // edit takes column 1 and the image column 2.
  auto* grid = new QGridLayout(this);
  grid->addWidget(urlLabel, 0, 0);
  grid->addWidget(url_, 0, 1, 1, 2);
  grid->addWidget(accountLabel, 1, 0);
  grid->addWidget(account_, 1, 1, 1, 2);
  grid->addWidget(passwordLabel, 2, 0);
  grid->addWidget(password_, 2, 1, 1, 2);
  grid->addWidget(codeLabel_, 3, 0);
  grid->addWidget(code_, 3, 1);
  grid->addWidget(codeImage_, 3, 2);
  auto* boxes = new QHBoxLayout();
  boxes->addWidget(remember_);
  boxes->addWidget(autoLogin_);
  boxes->addStretch(1);
  grid->addLayout(boxes, 4, 1, 1, 2);
  grid->setColumnStretch(1, 1);

  account_->setText(QString::fromStdString(platform::Utf16ToUtf8(platform::FieldText(ClientSettings.account))));
  password_->setText(QString::fromStdString(platform::Utf16ToUtf8(platform::FieldText(ClientSettings.password))));
  account_->setFocus();
  ShowRememberBoxes(remember_, autoLogin_);
  WireRememberBoxes(remember_, autoLogin_);
  SetCodeControlsVisible(false);
  if (ClientSettings.verify != 0) StartVerifyCodeFetch();
}

// Stop first so a running fetch can give up; the worker's lambda holds its own shared copy of
// stop_.
AccountPage::~AccountPage() {
  stop_->Set();
  JoinWorker(fetch_, kWorkerStopWaitMs);
}

void AccountPage::SetCodeControlsVisible(bool visible) {
  codeLabel_->setVisible(visible);
  code_->setVisible(visible);
  codeImage_->setVisible(visible);
}

void AccountPage::showEvent(QShowEvent* event) {
  ShowRememberBoxes(remember_, autoLogin_);
  QWidget::showEvent(event);
}

void AccountPage::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // Clicks are ignored while a fetch runs, so they never queue; only calls from elsewhere, such as
  // OnLoginResult, are queued through fetchAgain_.
  if (ClientSettings.verify == 0 || event->button() != Qt::LeftButton || fetching_) return;
  // A click strictly inside the image's frame, not on its border, fetches a new code.
  const QRect r = codeImage_->geometry();
  // With the image at left 10 and width 96, right() is 105, so a click counts for x from 11 to
  // 105.
  const QPoint p = event->position().toPoint();
  if (r.left() < p.x() && p.x() < r.right() + 1 && r.top() < p.y() && p.y() < r.bottom() + 1)
    StartVerifyCodeFetch();
}

// At most one fetch runs at a time; any number of requests made during a fetch collapse into one
// more fetch after it.
void AccountPage::StartVerifyCodeFetch() {
  if (fetching_) {
    fetchAgain_ = true;
    return;
  }
  fetching_ = true;
  codeImage_->setEnabled(false);
  QPointer<AccountPage> self(this);
  auto stop = stop_;
  const bool started = StartWorker(fetch_, [self, stop] {
    ScopedLoginRequestLimits limits(stop.get(), 0, 0);
    // The sizes are set before the call; after a 0 result they are read back as the lengths to
    // copy out of the shared VerifyCodeRecord, so the UI callback gets its own copies.
    VerifyCodeRecord.imageSize = kVerifyImageBytes;
    VerifyCodeRecord.checkLength = kVerifyCheckBytes;
    const int32_t r = VerificationAuthGetCode(platform::FieldText(ClientSettings.host), ClientSettings.port);
    std::vector<uint8_t> image;
    std::string check;
    if (r == 0) {
      image.assign(VerifyCodeRecord.image, VerifyCodeRecord.image + VerifyCodeRecord.imageSize);
      check.assign(VerifyCodeRecord.check, VerifyCodeRecord.checkLength);
    }
    PostToUiThread([self, r, image, check] {
      // The page is gone: the result is dropped and a queued fetch never starts.
      if (!self) return;
      self->fetching_ = false;
      self->codeImage_->setEnabled(true);
      self->OnCodeResult(r, image, check);
      // The queued fetch starts only after fetching_ was cleared above, so this call starts a
      // worker instead of queuing again.
      if (self->fetchAgain_) {
        self->fetchAgain_ = false;
        self->StartVerifyCodeFetch();
      }
    });
  }, kWorkerStopWaitMs);
  // No worker started, so no callback will clear the busy state: it is cleared here.
  if (!started) {
    fetching_ = false;
    codeImage_->setEnabled(true);
  }
}

// Result 0 shows the row and stores the check value with the image; a failed decode leaves an
// empty pixmap and HasCodeImage false, though check_ is still replaced. -1 only logs and keeps the
// previous image and check; -3 hides the row; other codes change nothing.
void AccountPage::OnCodeResult(int32_t result, const std::vector<uint8_t>& image, const std::string& check) {
  if (result == 0) {
    SetCodeControlsVisible(true);
    check_ = check;
    image_ = QImage::fromData(image.data(), static_cast<int>(image.size()));
    codeImage_->setPixmap(image_.isNull() ? QPixmap() : QPixmap::fromImage(image_));
  } else if (result == -1) {
    LogInfo("AccountAuthDlg: Get verification code failed!");
  } else if (result == -3) {
    SetCodeControlsVisible(false);
  }
}

void AccountPage::OnLoginResult(int32_t result) {
  // A success, or a gateway without verification, fetches nothing.
  if (result != 0 && ClientSettings.verify != 0) StartVerifyCodeFetch();
}

void AccountPage::GetInput(std::u16string* code, std::u16string* check) {
  platform::CopyText(ClientSettings.account, LineEditText(account_, kFieldUnits));
  platform::CopyText(ClientSettings.password, LineEditText(password_, kFieldUnits));
  *code = LineEditText(code_, kFieldUnits);
  *check = platform::Utf8ToUtf16(check_).substr(0, 63);
}

// Both variants share the server label and the certificate list. Only the USB-key page gets the
// hint line and the driver link, and only the certificate page the hidden boxes, so link_ stays
// null on the certificate page and remember_ stays null on the USB-key page.
CertificatePage::CertificatePage(QWidget* parent, bool usbKey) : QWidget(parent), usbKey_(usbKey) {
  setObjectName(ControlName(usbKey ? kUsbKeyPageId : kCertPageId));
  auto* urlLabel = NamedControl<QLabel>(this, usbKey ? kUsbKeyUrlLabel : kCertUrlLabel, DlgText("Server Address:"));
  auto* url = UrlLabel(this, usbKey ? kUsbKeyUrl : kCertUrl);
  auto* label = NamedControl<QLabel>(this, usbKey ? kUsbKeyLabel : kCertLabel,
                                     DlgText(usbKey ? "USB-KEY User:" : "Cert User:"));
  list_ = NamedControl<QComboBox>(this, usbKey ? kUsbKeyList : kCertList);
  auto* grid = new QGridLayout(this);
  grid->addWidget(urlLabel, 0, 0);
  grid->addWidget(url, 0, 1);
  grid->addWidget(label, 1, 0);
  grid->addWidget(list_, 1, 1);
  grid->setColumnStretch(1, 1);
  if (usbKey) {
    auto* hint = RedLine(this, kUsbKeyHint);
    hint->setText(DlgText("Please insert a valid USB key"));
    link_ = NamedControl<QLabel>(this, kDriverLink);
    link_->setText(QStringLiteral("<a href=\"driver\">") + DlgText("Download USB-KEY driver") + QStringLiteral("</a>"));
    link_->setTextFormat(Qt::RichText);
    connect(link_, &QLabel::linkActivated, this, [this] { OnDownloadDriverLink(); });
    grid->addWidget(hint, 2, 1);
    grid->addWidget(link_, 3, 1);
  } else {
    // Kept, not shown: they follow the settings like the account page's.
    remember_ = NamedControl<QCheckBox>(this, kCertRemember, DlgText("Remember"));
    autoLogin_ = NamedControl<QCheckBox>(this, kCertAutoLogin, DlgText("Auto Login"));
    remember_->hide();
    autoLogin_->hide();
    ShowRememberBoxes(remember_, autoLogin_);
    WireRememberBoxes(remember_, autoLogin_);
  }
  // Row 4 takes the spare height and keeps the rows above it at the top.
  grid->setRowStretch(4, 1);
  // Entries follow the manager's certificate order, which is what makes a list index equal to a
  // slot; the first entry is preselected, and an empty list leaves the index at -1.
  for (const ClientCertificate& c : vpnCertManager.Certificates())
    list_->addItem(QString::fromStdString(UserCertificateDisplayName(c)).left(static_cast<int>(kDisplayNameUnits)));
  if (list_->count() > 0) list_->setCurrentIndex(0);
}

// Same stop-then-bounded-join as the account page; both the file choice and the download are
// handed this event.
CertificatePage::~CertificatePage() {
  stop_->Set();
  JoinWorker(download_, kWorkerStopWaitMs);
}

void CertificatePage::showEvent(QShowEvent* event) {
  if (remember_) ShowRememberBoxes(remember_, autoLogin_);
  QWidget::showEvent(event);
}

int CertificatePage::SelectedSlot() const { return list_->currentIndex(); }

void CertificatePage::OnDownloadDriverLink() {
  // A click while busy does nothing, and the link is disabled until the work ends.
  if (downloading_) return;
  downloading_ = true;
  link_->setEnabled(false);
  QPointer<CertificatePage> self(this);
  auto stop = stop_;
  // driverPath is copied here on the UI thread, so the worker never reads the shared global.
  const std::string suggested = driverPath;
  // The save dialog runs as the desktop user, in a process of its own, for as long as
  // they take: this thread goes on meanwhile, and the page's end closes the dialog.
  const bool started = StartWorker(download_, [self, stop, suggested] {
    const DriverFileChoice choice = chooseDriverFile(suggested, stop.get());
    // Looked at as the user: a file system of theirs that never answers holds that
    // look, not this thread, and the page's end ends it. One that did not answer is
    // asked about as a file that stands there.
    const int exists = choice.path.empty() ? 0 : DriverFileExists(choice.path, stop.get());
    PostToUiThread([self, choice, exists] {
      if (self) self->OnDriverFileChosen(choice, exists);
    });
  }, kWorkerStopWaitMs);
  // No worker started, so nothing will call back: the link is freed here.
  if (!started) EndDriverLinkWork();
}

void CertificatePage::EndDriverLinkWork() {
  downloading_ = false;
  link_->setEnabled(true);
}

// Runs on the UI thread. A blocked chooser turns the link into plain text, leaving no anchor to
// click; the path then decides what happens, as for any other choice.
void CertificatePage::OnDriverFileChosen(const DriverFileChoice& choice, int exists) {
  if (choice.blocked != DriverChooserBlock::kNone) {
    // Nothing opens: the link says why, and takes no further click.
    link_->setText(DlgText(choice.blocked == DriverChooserBlock::kNoDesktopUser
                               ? "No desktop user to save the USB-KEY driver for"
                               : "No display to choose where the USB-KEY driver goes"));
    link_->setTextFormat(Qt::PlainText);
  }
  if (choice.path.empty()) {
    EndDriverLinkWork();
    return;
  }
  const std::string& path = choice.path;
  // Remembered even when the user then declines to overwrite, so the next save dialog suggests
  // this path.
  driverPath = path;
  if (exists != 0) {
    // snprintf cuts anything that would pass the 512-byte buffer, and the path is capped before
    // formatting.
    char question[512];
    std::snprintf(question, sizeof question, LoadResString(kStringFileExists),
                  path.substr(0, kExistsPathBytes).c_str());
    if (ShowLoginMessageBox(question, MB_YESNO | MB_ICONINFORMATION) != IDYES) {
      EndDriverLinkWork();
      return;
    }
  }
  QPointer<CertificatePage> self(this);
  auto stop = stop_;
  // From here on, the link is freed once on each path: in the posted callback, or below when no
  // worker started.
  const bool started = StartWorker(download_, [self, stop, path] {
    const bool ok = DownloadUsbKeyDriver(path, stop.get());
    PostToUiThread([self, ok] {
      if (!self) return;
      self->EndDriverLinkWork();
      // The callback is posted, so it runs after the STARTED report below; the listener sees
      // STARTED before DONE or FAILED.
      if (self->onDownloadState) self->onDownloadState(ok ? DRIVER_DOWNLOAD_DONE : DRIVER_DOWNLOAD_FAILED);
    });
  }, kWorkerStopWaitMs);
  if (!started) {
    EndDriverLinkWork();
    if (onDownloadState) onDownloadState(DRIVER_DOWNLOAD_FAILED);
    return;
  }
  if (onDownloadState) onDownloadState(DRIVER_DOWNLOAD_STARTED);
}
