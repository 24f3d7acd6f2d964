// The updater program's entry point: the Qt application for its window and message
// boxes, then the run of CQuorixUpdateApp, whose result is the exit code.
#include <QApplication>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/dialog/update_dialog.h"
#include "updater/update_app.h"
#include "updater/update_strings.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  std::string commandLine;
  for (const std::string& a : args) commandLine += (commandLine.empty() ? "" : " ") + a;

  // Without a display the window runs offscreen, as in unattended runs.
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!platformName || !*platformName) && (!x11 || !*x11) && (!wayland || !*wayland)) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication qt(argc, argv);

  CQuorixUpdateApp app(UpdateEnvironment::System());
  UpdateUi ui;
  ui.messageBox = [](uint32_t id) { ShowUpdateMessageBox(UpdateString(id)); };
  ui.runProgressDialog = [](CQuorixUpdateApp& a) {
    CQuorixUpdateDlg dialog(a);
    return dialog.Run();
  };
  return app.InitInstance(args, commandLine, ui);
}
