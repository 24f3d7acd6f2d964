#include "client/ui/login_windows.h"

#include <cstdlib>

#include "client/core/client_parts.h"
#include "client/ui/certificate_chooser.h"
#include "client/ui/exit_request_watch.h"
#include "client/ui/login_dialog.h"
#include "client/ui/login_server_dialog.h"
#include "client/ui/ui_script.h"
#include "common/http/internet_http_client.h"
#include "platform/named_event.h"
#include "platform/qt_environment.h"

namespace {

// Runs the dialog modally, without owner, until the user ends it or the client is asked
// to end: then it ends as left by the user, with every window open over it.
template <typename Dialog>
int RunUntilExit(platform::NamedEvent& exitEvent) {
  // Both dialogs end with 2 when the user leaves them.
  constexpr int kLeft = 2;
  if (exitEvent.IsSet()) return kLeft;
  ExitRequestWatch exitRequest(exitEvent);
  Dialog dialog;
  return dialog.exec();
}

int RunServerAddressDialog(platform::NamedEvent& exitEvent) {
  return RunUntilExit<ServerAddressDialog>(exitEvent);
}

int RunLoginDialog(platform::NamedEvent& exitEvent) { return RunUntilExit<LoginDialog>(exitEvent); }

// Where Qt draws into memory only, a dialog ends only through a UI script (tests).
bool LoginDialogsUnseen() {
  const char* script = std::getenv(kUiScriptVariable);
  return platform::WindowsUnseen() && !(script && *script);
}

}  // namespace

void InstallLoginWindows() {
  ClientParts& parts = clientParts();
  parts.ServerAddressDialog = RunServerAddressDialog;
  parts.LoginDialog = RunLoginDialog;
  parts.LoginDialogsUnseen = LoginDialogsUnseen;
  SetClientCertificateChooser(ChooseClientCertificate);
}
