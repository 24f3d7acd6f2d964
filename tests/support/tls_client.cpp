/*
 * Connects the client's own gateway code to the gateway simulator. ConnectClientToSimulator fills
 * the client's global settings and lets ConnectToServer open the socket. It then hands that socket
 * to a TlsClient, which owns it and its SSL objects and uses the channel's handshake and shutdown.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "client/core/settings.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/gateway_connection.h"
#include "support/gateway_simulator.h"

namespace testsupport {

TlsClient::TlsClient(int socket) : socket_(socket) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) return;
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(context_);
  // With a negative socket the SSL object is made but gets no descriptor, and Handshake then
  // reports failure.
  if (ssl_ != nullptr && socket_ >= 0) SSL_set_fd(ssl_, socket_);
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) {
    // The channel shutdown runs before SSL_free and before the socket is closed.
    ChannelShutdown(ssl_);
    SSL_free(ssl_);
  }
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (socket_ >= 0) ::close(socket_);
}

bool TlsClient::Handshake() {
  int error = 0;
  return ssl_ != nullptr && socket_ >= 0 && ChannelHandshake(ssl_, &error) == 1;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<TlsClient> ConnectClientToSimulator(GatewaySimulator& sim, const char* sessionId) {
  if (!sim.ready()) return nullptr;
  // Clearing the buffer first leaves no bytes of an earlier, longer host after the new one.
  std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = static_cast<uint16_t>(sim.port());
  // sessionId is read for the full size of ClientSettings.sessionId, so the caller's buffer must
  // be at least that long.
  std::memcpy(ClientSettings.sessionId, sessionId, sizeof ClientSettings.sessionId);
  std::memcpy(gatewayConnection.host, ClientSettings.host, sizeof gatewayConnection.host);
  gatewayConnection.port = ClientSettings.port;
  int socket = kInvalidSocket;
  gatewayConnection.ConnectToServer(&socket);
  if (socket == kInvalidSocket) return nullptr;
  auto tls = std::make_unique<TlsClient>(socket);
  if (!tls->Handshake() || !sim.WaitEvent("connected")) return nullptr;
  return tls;
}

}  // namespace testsupport
