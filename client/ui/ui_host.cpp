#include "client/ui/ui_host.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/core/client_main.h"
#include "client/core/client_parts.h"
#include "client/core/log.h"
#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/tunnel/session.h"
#include "client/ui/main_dialog.h"
#include "client/ui/ui_script.h"
#include "client/ui/ui_thread.h"
#include "platform/event.h"
#include "platform/qt_environment.h"
#include "platform/terminal_line.h"

namespace {

// QApplication keeps references to argc and argv for its whole life.
int appArgc = 0;
std::vector<std::string> appArgText;
std::vector<char*> appArgv;
std::unique_ptr<QApplication> app;
QPointer<MainDialog> mainDialog;
constexpr uint32_t kOverlapNoticeWaitMs = 5000;
// How much of Qt's own failure text goes into the log's line.
constexpr size_t kQtFailureLogBytes = 256;

void InitCommonControls() { EnsureQtApplication(); }

bool CreateMainDialog() {
  EnsureQtApplication();
  // Hidden until the user asks for the Status page; the tray lives on it.
  mainDialog = new MainDialog();
  return !mainDialog.isNull();
}

bool MainDialogExists() { return !mainDialog.isNull(); }

void DestroyMainDialog() { delete mainDialog.data(); }

bool LoadAccelerators() {
  if (!mainDialog) return false;
  mainDialog->InstallAccelerators();
  return true;
}

// The session's overlap notice, from the supervisor thread: it waits until the
// balloon is up, but not beyond a limit, since a loop that has ended (the exit) runs
// nothing more.
void OverlapNotice() {
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    if (mainDialog) mainDialog->ShowOverlapBalloon();
    return;
  }
  auto shown = std::make_shared<platform::Event>(true, false);
  PostToUiThread([shown] {
    if (mainDialog) mainDialog->ShowOverlapBalloon();
    shown->Set();
  });
  shown->Wait(kOverlapNoticeWaitMs);
}

int RunUiLoop(platform::NamedEvent& exitEvent) {
  EnsureQtApplication();
  if (exitEvent.IsSet()) return 0;
  bool byExitEvent = false;
  QSocketNotifier notifier(exitEvent.fd(), QSocketNotifier::Read);
  // The event stays readable once set: one wake-up is enough.
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    notifier.setEnabled(false);
    byExitEvent = true;
    QCoreApplication::exit(0);
  });
  int code = app->exec();
  if (byExitEvent) return 0;
  // The interface quit on its own: its window is gone; the exit event ends the loop.
  mainDialog.clear();
  exitEvent.Set();
  return code;
}

QString ButtonText(uint16_t language, int button) {
  const bool chinese = language == kLanguageChinese;
  switch (button) {
    case IDOK: return QString::fromUtf8(chinese ? "确定" : "OK");
    case IDCANCEL: return QString::fromUtf8(chinese ? "取消" : "Cancel");
    case IDYES: return QString::fromUtf8(chinese ? "是" : "Yes");
    default: return QString::fromUtf8(chinese ? "否" : "No");
  }
}

int ShowOnUiThread(const MessageBoxRequest& r) {
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(r.caption));
  box.setText(QString::fromStdString(r.text));
  switch (r.flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  if (r.flags & MB_SYSTEMMODAL) {
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  std::vector<std::pair<QPushButton*, int>> buttons;
  auto add = [&](int id, QMessageBox::ButtonRole role) {
    buttons.emplace_back(box.addButton(ButtonText(r.buttonLanguage, id), role), id);
  };
  switch (r.flags & 0xF) {
    case MB_OKCANCEL: add(IDOK, QMessageBox::AcceptRole); add(IDCANCEL, QMessageBox::RejectRole); break;
    case MB_YESNO: add(IDYES, QMessageBox::YesRole); add(IDNO, QMessageBox::NoRole); break;
    default: add(IDOK, QMessageBox::AcceptRole); break;
  }
  std::unique_ptr<QSocketNotifier> dismiss;
  if (r.dismiss) {
    dismiss = std::make_unique<QSocketNotifier>(r.dismiss->fd(), QSocketNotifier::Read);
    QObject::connect(dismiss.get(), &QSocketNotifier::activated, &box, [&] {
      dismiss->setEnabled(false);
      box.done(QDialog::Rejected);
    });
  }
  box.exec();
  if (dismiss && !dismiss->isEnabled()) return UnansweredButton(r.flags);
  for (const auto& [button, id] : buttons)
    if (box.clickedButton() == button) return id;
  return UnansweredButton(r.flags);
}

// While the application object is made: Qt's fatal message (no platform could start)
// ends the client with -1 and a line instead of an abort; the others go on as usual.
void EndOnQtStartFailure(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    qt_message_output(type, context, message);
    return;
  }
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  const std::string text = message.left(message.indexOf('.')).toStdString();
  platform::TerminalLine(std::string("the windows cannot start on ") +
                         (display && *display ? "the display \"" + std::string(display) + "\"" : "this display") +
                         (platformName && *platformName ? " (" + std::string(platformName) + ")" : "") + ": " + text +
                         "; start the client without a display, or on one that lets root draw");
  LogError("Qt could not start: %s", LogSafeText(text, kQtFailureLogBytes).c_str());
  EndClientProcess(-1);
}

}  // namespace

// Boxes are widgets and live on the user-interface thread; a worker's box blocks only
// the worker until it is closed.
int PresentQtMessageBox(const MessageBoxRequest& r) {
  EnsureQtApplication();
  int result = 0;
  RunOnUiThread([&] { result = ShowOnUiThread(r); }, nullptr);
  return result;
}

void EnsureQtApplication() {
  if (app) return;
  if (appArgv.empty()) {
    // Started without the program's arguments (tests): the application still needs a name.
    appArgText = {"corvane"};
    appArgv = {appArgText[0].data(), nullptr};
    appArgc = 1;
  }
  platform::DefaultToOffscreen();
  // The display was asked before (platform::UseDisplayThatAnswers), but one that
  // answers may still refuse this process (no authorisation): Qt's end for that is an
  // abort, with a crash dump, which says nothing to the person at the terminal.
  const QtMessageHandler earlier = qInstallMessageHandler(EndOnQtStartFailure);
  app = std::make_unique<QApplication>(appArgc, appArgv.data());
  qInstallMessageHandler(earlier);
  app->setQuitOnLastWindowClosed(false);
  StartUiScript();
}

void InstallQtClientUi(int argc, char** argv) {
  appArgText.assign(argv, argv + argc);
  appArgv.clear();
  for (std::string& a : appArgText) appArgv.push_back(a.data());
  appArgv.push_back(nullptr);
  appArgc = argc;

  ClientParts& parts = clientParts();
  parts.InitCommonControls = InitCommonControls;
  parts.CreateMainDialog = CreateMainDialog;
  parts.MainDialogExists = MainDialogExists;
  parts.DestroyMainDialog = DestroyMainDialog;
  parts.LoadAccelerators = LoadAccelerators;
  parts.RunUiLoop = RunUiLoop;
  SetMessageBoxPresenter(PresentQtMessageBox);
  sessionHooks.overlapNotice = OverlapNotice;
}

void ShutdownQtApplication() {
  delete mainDialog.data();
  app.reset();
}
