/*
 * Sets up both ends of a TLS connection inside one process. A fresh P-256 key signs a one-hour
 * self-signed certificate named "gateway", which the server context uses, and the client skips
 * verification. Both sides must run the handshake at once on blocking sockets, so the server
 * accepts on a thread while the constructor connects.
 */
#include "support/tls_pair.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace testsupport {

TlsPair::TlsPair() {
  // A write to a peer that went away must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Any failure returns early with ok_ still false; the destructor frees whatever was made.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  if (key_ == nullptr || cert_ == nullptr) return;
  // The value 2 selects an X.509 v3 certificate.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gateway"), -1, -1,
                             0);
  X509_set_issuer_name(cert_, name);
  X509_set_pubkey(cert_, key_);
  if (X509_sign(cert_, key_, EVP_sha256()) <= 0) return;

  serverContext_ = SSL_CTX_new(TLS_server_method());
  clientContext_ = SSL_CTX_new(TLS_client_method());
  if (!serverContext_ || !clientContext_) return;
  if (SSL_CTX_use_certificate(serverContext_, cert_) != 1 || SSL_CTX_use_PrivateKey(serverContext_, key_) != 1)
    return;
  SSL_CTX_set_verify(clientContext_, SSL_VERIFY_NONE, nullptr);
  server_ = SSL_new(serverContext_);
  client_ = SSL_new(clientContext_);
  if (!server_ || !client_) return;
  // fds_[1] is the server's end and fds_[0] the client's, matching serverSocket() and
  // clientSocket().
  SSL_set_fd(server_, fds_[1]);
  SSL_set_fd(client_, fds_[0]);
  SSL_set_mode(client_, SSL_MODE_AUTO_RETRY);
  bool accepted = false;
  // accepted is read only after join, so the thread's write is seen.
  std::thread accept([this, &accepted] { accepted = SSL_accept(server_) == 1; });
  const bool connected = SSL_connect(client_) == 1;
  accept.join();
  ok_ = connected && accepted;
}

TlsPair::~TlsPair() {
  if (client_) SSL_free(client_);
  if (server_) SSL_free(server_);
  SSL_CTX_free(clientContext_);
  SSL_CTX_free(serverContext_);
  X509_free(cert_);
  EVP_PKEY_free(key_);
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

SSL* TlsPair::ReleaseClient() {
  SSL* client = client_;
  client_ = nullptr;
  return client;
}

}  // namespace testsupport
