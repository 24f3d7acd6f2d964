// The updater program's entry point: the Qt application for its window and message
// boxes, then the run of CQuorixUpdateApp, whose result is the exit code.
#include <unistd.h>

#include <QApplication>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/qt_environment.h"
#include "platform/session_handoff.h"
#include "platform/terminal_line.h"
#include "updater/dialog/update_dialog.h"
#include "updater/update_app.h"
#include "updater/update_strings.h"

namespace {

// The session must not stay where every local user can read it (/proc/<pid>/cmdline):
// each place of argv that held one is overwritten as soon as it has been read.
void HideSessionArguments(int argc, char** argv) {
  CQXCmdLineInfo options;
  options.ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  for (size_t place : options.sessionPlaces) {
    if (place < static_cast<size_t>(argc)) platform::WipeArgument(argv[place]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A run by hand as another user could only fail later, in words no one explains.
  // The code is the design's for a run that installed nothing: the client goes on.
  if (::geteuid() != 0) {
    platform::TerminalLine(kUpdaterMustRunAsRootLine);
    return kExitGoOn;
  }
  // A download whose connection is reset fails instead of ending the program.
  platform::IgnoreBrokenPipes();
  const std::string handedOverSession = platform::TakeHandedOverSession();
  const std::vector<std::string> args(argv, argv + argc);
  HideSessionArguments(argc, argv);
  std::string commandLine;
  for (int i = 0; i < argc; ++i) commandLine += std::string(i == 0 ? "" : " ") + argv[i];

  // Qt's environment for a root program (a "qt.conf" beside the program is never read
  // either: the program carries its own, naming Qt's folders).
  platform::PrepareQtEnvironment();
  QApplication qt(argc, argv);

  CQuorixUpdateApp app(UpdateEnvironment::System());
  app.m_cmdInfo.session = handedOverSession;
  UpdateUi ui;
  ui.messageBox = [](uint32_t id) { ShowUpdateMessageBox(UpdateString(id)); };
  ui.runProgressDialog = [](CQuorixUpdateApp& a) {
    CQuorixUpdateDlg dialog(a);
    return dialog.Run();
  };
  return app.InitInstance(args, commandLine, ui);
}
