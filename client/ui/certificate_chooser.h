#pragma once
// The user's choice of a client certificate when a gateway insists on one that the
// request did not carry: the certificates of the user certificate folder by their
// display names, OK and Cancel. Two certificates may show the same name; the one
// chosen is the one of the chosen line.
#include <QDialog>
#include <QStringList>

class QComboBox;
class ClientCertificate;

class CertificateChooser : public QDialog {
 public:
  explicit CertificateChooser(const QStringList& names);
  // The line chosen, -1 when none.
  int Chosen() const;
  QComboBox* list() const { return list_; }

 private:
  QComboBox* list_;
};

// Shows the chooser on the user-interface thread (from any thread) and waits for the
// user. False when the folder holds no certificate or the user cancelled.
bool ChooseClientCertificate(ClientCertificate* chosen);
