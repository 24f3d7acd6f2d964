#include "client/ui/login_windows.h"

#include <QInputDialog>
#include <QSocketNotifier>
#include <QStringList>

#include <memory>
#include <vector>

#include "client/core/client_parts.h"
#include "client/login/vpn_cert_manager.h"
#include "client/ui/login_dialog.h"
#include "client/ui/login_server_dialog.h"
#include "client/ui/ui_text.h"
#include "client/ui/ui_thread.h"
#include "common/http/certificate_store.h"
#include "common/http/internet_http_client.h"
#include "platform/named_event.h"

namespace {

// The gateway asks for a client certificate the request did not carry: the user picks
// one of the certificate folder, or cancels.
bool ChooseClientCertificate(ClientCertificate* chosen) {
  std::vector<ClientCertificate> certificates = ReadCertificateFolder(UserCertificateFolder());
  if (certificates.empty()) return false;
  QStringList names;
  for (const ClientCertificate& c : certificates) names << QString::fromStdString(UserCertificateDisplayName(c));
  auto choice = std::make_shared<int>(-1);
  RunOnUiThread(
      [names, choice] {
        bool ok = false;
        const QString item = QInputDialog::getItem(nullptr, QStringLiteral("SSL VPN"),
                                                   DlgText("Choose a certificate:"), names, 0, false, &ok);
        if (ok) *choice = static_cast<int>(names.indexOf(item));
      },
      nullptr);
  if (*choice < 0 || *choice >= static_cast<int>(certificates.size())) return false;
  *chosen = certificates[static_cast<size_t>(*choice)];
  return true;
}

// Runs the dialog modally, without owner, until the user ends it or the client is asked
// to end (then it ends as left by the user).
template <typename Dialog>
int RunUntilExit(platform::NamedEvent& exitEvent) {
  // Both dialogs end with 2 when the user leaves them.
  constexpr int kLeft = 2;
  if (exitEvent.IsSet()) return kLeft;
  Dialog dialog;
  QSocketNotifier exitRequest(exitEvent.fd(), QSocketNotifier::Read);
  QObject::connect(&exitRequest, &QSocketNotifier::activated, &dialog, [&dialog, &exitRequest] {
    exitRequest.setEnabled(false);  // the event stays set
    dialog.reject();
  });
  return dialog.exec();
}

int RunServerAddressDialog(platform::NamedEvent& exitEvent) {
  return RunUntilExit<ServerAddressDialog>(exitEvent);
}

int RunLoginDialog(platform::NamedEvent& exitEvent) { return RunUntilExit<LoginDialog>(exitEvent); }

}  // namespace

void InstallLoginWindows() {
  ClientParts& parts = clientParts();
  parts.ServerAddressDialog = RunServerAddressDialog;
  parts.LoginDialog = RunLoginDialog;
  SetClientCertificateChooser(ChooseClientCertificate);
}
