#include "updater/dialog/update_dialog.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>
#include <climits>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/qt_environment.h"
#include "platform/terminal_line.h"
#include "updater/update_log.h"
#include "updater/update_app.h"
#include "updater/update_strings.h"

namespace {

constexpr char kMessageBoxRecordVariable[] = "CORVANE_MESSAGE_BOXES";

int ToInt(int64_t v) { return static_cast<int>(v > INT_MAX ? INT_MAX : v < 0 ? 0 : v); }

std::string ProgramName() {
  std::string path = platform::ProgramPath();
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

void ShowUpdateMessageBox(const std::string& text) {
  const std::string caption = ProgramName();
  if (const char* file = std::getenv(kMessageBoxRecordVariable); file && *file) {
    const std::string line = caption + "\t0\t" + text + "\n";
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    return;
  }
  // No one could press its OK: the box is told on standard error and in the log, and
  // the updater goes on as after the click.
  if (platform::WindowsUnseen()) {
    // The caption is the program's name, which begins the line already.
    platform::TerminalLine(text);
    UpdateLogInfo("Message box (no display, closed at once): %s: %s",
                  platform::LogSafeText(caption, kLoggedCaptionBytes).c_str(),
                  platform::LogSafeText(text, kLoggedTextBytes).c_str());
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.exec();
}

CQuorixUpdateDlg::CQuorixUpdateDlg(CQuorixUpdateApp& app, Worker worker)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint),
      app_(app),
      work_(worker ? std::move(worker) : Worker(UpdateThreadProc)),
      view_(InitialProgressView()) {
  setWindowTitle(QString::fromUtf8(UpdateString(kStrInitializing)));
  status_ = new QLabel(this);
  detail_ = new QLabel(this);
  percent_ = new QLabel(this);
  percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  percent_->setMinimumWidth(40);
  bar_ = new QProgressBar(this);
  bar_->setTextVisible(false);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  auto* barRow = new QHBoxLayout;
  barRow->addWidget(bar_, 1);
  barRow->addWidget(percent_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(line);
  layout->addWidget(detail_);
  layout->addLayout(barRow);
  setMinimumWidth(360);
  Draw();
  // Ending the process from the worker closes the window instead, so the program's
  // orderly end runs on its own thread.
  app_.m_env.endProcess = [this](int code) {
    {
      std::lock_guard g(postedLock_);
      posted_.push_back({true, code, 0});
    }
    WakeWindow();
  };
}

CQuorixUpdateDlg::~CQuorixUpdateDlg() {
  if (thread_.joinable()) thread_.join();
}

int CQuorixUpdateDlg::Run() {
  thread_ = std::thread([this] { work_(app_, [this](int32_t code, int32_t value) { Post(code, value); }); });
  return exec();
}

void CQuorixUpdateDlg::Post(int32_t code, int32_t value) {
  {
    std::lock_guard g(postedLock_);
    posted_.push_back({false, code, value});
  }
  WakeWindow();
}

void CQuorixUpdateDlg::WakeWindow() {
  // The event is allocated by Qt (clone), which owns it from here on and deletes it
  // once delivered: nothing of our own making crosses to the window's thread.
  QCoreApplication::postEvent(this, QEvent(QEvent::User).clone());
}

void CQuorixUpdateDlg::customEvent(QEvent*) {
  // The window posts no other event of its own: every one means "take what is queued".
  TakePosted();
}

void CQuorixUpdateDlg::TakePosted() {
  std::deque<Posted> posted;
  {
    std::lock_guard g(postedLock_);
    posted.swap(posted_);
  }
  for (const Posted& p : posted) {
    if (!p.end) {
      Apply(p.code, p.value);
      continue;
    }
    closing_ = true;
    done(p.code);
  }
}

void CQuorixUpdateDlg::Apply(int32_t code, int32_t value) {
  if (closing_) return;
  OnUpdateStatus(&view_, code, value);
  Draw();
  if (!view_.closed) return;
  closing_ = true;
  if (view_.messageBox != 0) ShowUpdateMessageBox(UpdateString(view_.messageBox));
  done(view_.closeCode);
}

void CQuorixUpdateDlg::Draw() {
  status_->setText(QString::fromStdString(view_.status));
  detail_->setText(QString::fromStdString(view_.detail));
  percent_->setText(QString::fromStdString(view_.percent));
  bar_->setRange(0, ToInt(view_.upper));
  bar_->setValue(ToInt(std::min(view_.position, view_.upper)));
}

void CQuorixUpdateDlg::reject() {
  if (closing_) QDialog::reject();
}

void CQuorixUpdateDlg::closeEvent(QCloseEvent* event) {
  if (!closing_) event->ignore();
}
