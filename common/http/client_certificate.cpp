/*
 * Holds one counted reference each on an OpenSSL certificate and its private key. The constructor,
 * copies and Load take references, and moves take over the other object's references. Release
 * drops them; it is called from the destructor and before any pair is replaced. Load fills the
 * pair from a file, CertPem and KeyPem write it out through memory BIOs, and CertificateSimpleName
 * picks a display name from any certificate.
 */
#include "common/http/client_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <memory>
#include <utility>

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

ClientCertificate::ClientCertificate(X509* cert, EVP_PKEY* key) {
  // A failed up-ref leaves that member null, so the object is then not Valid rather than holding a
  // pointer it has no reference on.
  if (cert && X509_up_ref(cert) == 1) cert_ = cert;
  if (key && EVP_PKEY_up_ref(key) == 1) key_ = key;
}

ClientCertificate::ClientCertificate(const ClientCertificate& other)
    : ClientCertificate(other.cert_, other.key_) {}

ClientCertificate& ClientCertificate::operator=(const ClientCertificate& other) {
  if (this != &other) {
    // Copies first, then moves in: the move releases the old pair only after the new references
    // are taken.
    ClientCertificate copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ClientCertificate::ClientCertificate(ClientCertificate&& other) noexcept
    : cert_(std::exchange(other.cert_, nullptr)), key_(std::exchange(other.key_, nullptr)) {}

ClientCertificate& ClientCertificate::operator=(ClientCertificate&& other) noexcept {
  if (this != &other) {
    Release();
    cert_ = std::exchange(other.cert_, nullptr);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

ClientCertificate::~ClientCertificate() { Release(); }

void ClientCertificate::Release() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  cert_ = nullptr;
  key_ = nullptr;
}

bool ClientCertificate::Load(const std::string& path, const std::string& password) {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return false;
    // Tried first as binary PKCS#12; a file that does not parse as PKCS#12, or gives no key or no
    // certificate, falls through to PEM.
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (p12) {
      PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr);
      PKCS12_free(p12);
    }
  }
  if (!cert || !key) {
    X509_free(cert);
    EVP_PKEY_free(key);
    cert = nullptr;
    key = nullptr;
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return false;
    cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // Reading the certificate moved the position; going back to the start lets the key be found
    // wherever it stands in the file.
    BIO_reset(bio.get());
    // Always hand over the password text, even empty: without one OpenSSL would ask for
    // it on the terminal.
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(password.c_str()));
  }
  // The key must belong to the certificate; on any failure the object keeps the pair it held
  // before.
  bool ok = cert && key && X509_check_private_key(cert, key) == 1;
  if (ok) {
    Release();
    cert_ = cert;
    key_ = key;
  } else {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  return ok;
}

std::string ClientCertificate::CertPem() const {
  if (!Valid()) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert_) != 1) return {};
  return BioText(bio.get());
}

std::string ClientCertificate::KeyPem() const {
  if (!Valid()) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Written without a cipher, so the text holds the key in the clear.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return BioText(bio.get());
}

std::string CertificateSimpleName(X509* certificate) {
  if (!certificate) return {};
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    // Only the first entry of each kind counts. The first kind present decides the result: if its
    // text cannot be converted, the result is "" and the later kinds are not tried.
    if (at < 0) continue;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) {
      ERR_clear_error();
      return {};
    }
    std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}
