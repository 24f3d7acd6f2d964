/*
 * Checks that the certificate chooser returns the certificate of the line the user picked, even
 * when two certificates show the same name, and returns false on cancel. WriteCertificate puts two
 * self-signed certificates with different serials into the user's certificate folder.
 * WhenChooserShown registers an action that runs inside the chooser's modal loop, so
 * ChooseClientCertificate can block while the action picks a line and then accepts or rejects. The
 * serial read back from the returned certificate shows which file was taken.
 */
#include "client/ui/certificate_chooser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QComboBox>

#include <filesystem>
#include <functional>
#include <string>

#include "common/http/certificate_store.h"
#include "common/http/client_certificate.h"
#include "ui_fixture.h"

namespace {

// A certificate with its key, issued to commonName, written as one PEM file.
void WriteCertificate(const std::string& path, const char* commonName, long serial) {
  // The same key pair becomes the certificate's public key and signs it. With the issuer set to
  // the subject name, each certificate is self-signed.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASSERT_NE(cert, nullptr);
  // The version field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  // A length of -1 makes OpenSSL take the length of the zero-terminated commonName. A location of
  // -1 appends the entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // X509_sign returns the signature size, so any value above zero means success.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(PEM_write_X509(f, cert), 1);
  // The key follows the certificate in the same file. It is written without a cipher, so it loads
  // without a passphrase.
  EXPECT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Runs action on the chooser once it is shown (its modal loop runs meanwhile).
void WhenChooserShown(std::function<void(CertificateChooser*)> action) {
  // The predicate picks the chooser out of all shown widgets. The static_cast in the action relies
  // on the predicate having matched.
  uitest::WhenShownWhere([](QWidget* w) { return dynamic_cast<CertificateChooser*>(w) != nullptr; },
                         [action](QWidget* w) { action(static_cast<CertificateChooser*>(w)); });
}

class CertificateChoice : public uitest::UiTest {};

TEST_F(CertificateChoice, TheCertificateOfTheChosenLineIsTakenWhenTwoShowTheSameName) {
  const std::string folder = UserCertificateFolder();
  std::filesystem::create_directories(folder);
  // Both files carry the name alice, so only the serials 1 and 2 tell them apart.
  WriteCertificate(folder + "a.pem", "alice", 1);
  WriteCertificate(folder + "b.pem", "alice", 2);
  const struct {
    const char* name;
    int line;  // -1: Cancel
    bool chosen;
    long serial;
  } cases[] = {{"first line", 0, true, 1}, {"second line", 1, true, 2}, {"cancelled", -1, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList shown;
    // The action must be registered before ChooseClientCertificate, because that call does not
    // return until the modal loop ends.
    WhenChooserShown([&](CertificateChooser* chooser) {
      for (int i = 0; i < chooser->list()->count(); ++i) shown << chooser->list()->itemText(i);
      if (c.line < 0) {
        chooser->reject();
        return;
      }
      chooser->list()->setCurrentIndex(c.line);
      chooser->accept();
    });
    ClientCertificate chosen;
    EXPECT_EQ(ChooseClientCertificate(&chosen), c.chosen);
    // The shown lines are checked on cancel too: both show alice, so the name alone cannot pick
    // the certificate.
    EXPECT_EQ(shown, (QStringList{"alice", "alice"}));
    if (c.chosen) {
      ASSERT_TRUE(chosen.Valid());
      EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(chosen.cert())), c.serial);
    }
  }
}

}  // namespace
