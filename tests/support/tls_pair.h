#pragma once
// A TLS server and client in this process, on the two ends of a stream socket pair
// (both blocking until the client's channel makes its end non-blocking). The server's
// certificate is a throw-away self-signed one. The test plays the gateway on the
// server's side: it reads, stops reading, or drains at will.
#include <openssl/ssl.h>

namespace testsupport {

class TlsPair {
 public:
  TlsPair();
  ~TlsPair();
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;

  // True when both ends completed the handshake.
  bool ok() const { return ok_; }
  SSL* server() const { return server_; }
  SSL* client() const { return client_; }
  int serverSocket() const { return fds_[1]; }
  int clientSocket() const { return fds_[0]; }
  // The client is left to its new owner, which frees it; its socket stays with the pair.
  SSL* ReleaseClient();

 private:
  int fds_[2] = {-1, -1};
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* serverContext_ = nullptr;
  SSL_CTX* clientContext_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
  bool ok_ = false;
};

}  // namespace testsupport
