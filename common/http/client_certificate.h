#pragma once
// A user certificate with its private key, as the HTTP client presents it to a gateway
// that asks for one. Copies share the OpenSSL objects (reference counted), so handing a
// copy to a client is the "duplicate" that the client later frees.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

class ClientCertificate {
 public:
  ClientCertificate() = default;
  // Takes a reference of its own on both objects; the caller keeps its references.
  ClientCertificate(X509* cert, EVP_PKEY* key);
  ClientCertificate(const ClientCertificate& other);
  ClientCertificate& operator=(const ClientCertificate& other);
  ClientCertificate(ClientCertificate&& other) noexcept;
  ClientCertificate& operator=(ClientCertificate&& other) noexcept;
  ~ClientCertificate();

  // Reads a PEM file holding the certificate and its key, or a PKCS#12 file opened
  // with password (empty for none). False when the file holds no usable pair.
  bool Load(const std::string& path, const std::string& password = {});

  bool Valid() const { return cert_ && key_; }
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

  // The certificate and the key as PEM text (empty when not valid).
  std::string CertPem() const;
  std::string KeyPem() const;

 private:
  void Release();
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// The certificate's simple display name: the subject's first common name, else its
// organizational unit, organization or e-mail address (UTF-8, zero bytes kept); ""
// when it has none or the name cannot be read.
std::string CertificateSimpleName(X509* certificate);
