#pragma once
// A TLS client on a connected socket, as the session makes one, for tests that talk to
// the gateway simulator. Certificates are not checked (the simulator's is self-signed).
#include <openssl/ssl.h>

#include <memory>

namespace testsupport {

class TlsClient {
 public:
  // Takes ownership of the socket.
  explicit TlsClient(int socket);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  // True when the handshake completed. As the session's connections, the socket is
  // non-blocking from here on.
  bool Handshake();
  SSL* ssl() const { return ssl_; }
  int socket() const { return socket_; }

 private:
  int socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

class GatewaySimulator;
// Points ClientSettings (host, port, session id) and the gateway connection at the
// simulator, connects with the client's own ConnectToServer, completes the TLS
// handshake and waits until the simulator knows the connection (raw sends reach it
// then). Null when any step failed.
std::unique_ptr<TlsClient> ConnectClientToSimulator(GatewaySimulator& sim, const char* sessionId);

}  // namespace testsupport
