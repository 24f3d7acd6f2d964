/*
 * Lets the user pick one client certificate from the user certificate folder.
 * ChooseClientCertificate reads the folder and builds one display name per certificate, in folder
 * order. It then runs a CertificateChooser on the user-interface thread and waits for it. The
 * combo box keeps that same order, so the index it reports addresses the certificate vector
 * directly.
 */
#include "client/ui/certificate_chooser.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include <memory>
#include <vector>

#include "client/login/vpn_cert_manager.h"
#include "client/ui/ui_text.h"
#include "client/ui/ui_thread.h"
#include "common/http/certificate_store.h"
#include "common/http/client_certificate.h"

CertificateChooser::CertificateChooser(const QStringList& names) {
  setWindowTitle(QStringLiteral("SSL VPN"));
  auto* label = new QLabel(DlgText("Choose a certificate:"), this);
  list_ = new QComboBox(this);
  list_->addItems(names);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(DlgText("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(DlgText("Cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(list_);
  layout->addWidget(buttons);
}

int CertificateChooser::Chosen() const { return list_->currentIndex(); }

bool ChooseClientCertificate(ClientCertificate* chosen) {
  std::vector<ClientCertificate> certificates = ReadCertificateFolder(UserCertificateFolder());
  if (certificates.empty()) return false;
  QStringList names;
  for (const ClientCertificate& c : certificates) names << QString::fromStdString(UserCertificateDisplayName(c));
  // Shared so that the lambda's copy and this frame read and write the same int; it stays -1 when
  // the dialog is rejected.
  auto choice = std::make_shared<int>(-1);
  RunOnUiThread(
      [names, choice] {
        CertificateChooser dialog(names);
        if (dialog.exec() == QDialog::Accepted) *choice = dialog.Chosen();
      },
      nullptr);
  // Rejects -1 (cancelled, or an empty combo box) and any index past the end, e.g. 3 when there
  // are three certificates.
  if (*choice < 0 || *choice >= static_cast<int>(certificates.size())) return false;
  *chosen = certificates[static_cast<size_t>(*choice)];
  return true;
}
