#include "client/tunnel/control_connection_open.h"

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/net/tcp_handshake_race.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/gateway_connection.h"
#include "platform/thread.h"

namespace {

constexpr const char* kControlName = "control connection";

// The control connection's tries: each its own socket and TLS object until the race
// names the one that is kept.
class ControlLegs : public HandshakeLegMaker {
 public:
  ControlLegs(SSL_CTX* context, platform::Event* stop) : context_(context), stop_(stop) {}

  bool Make(int leg, int step, HandshakeLeg* made) override {
    gatewayConnection.segmentStep = step;
    int socket = kInvalidSocket;
    // A stop request ends a connect that waits for a silent gateway.
    gatewayConnection.ConnectToServer(&socket, stop_);
    if (socket == kInvalidSocket) {
      if (leg == 0)
        LogError("Failed to connect server");
      else
        LogInfo("No further connection beside the one that waits for the gateway: the connect failed");
      return false;
    }
    sockets_[leg].reset(socket);
    if (leg == 0) {
      LogInfo("SSL Handshaking...");
      ConnectionState = STATE_HANDSHAKE;
    }
    ssls_[leg].reset(SSL_new(context_));
    SSL* ssl = ssls_[leg].get();
    // Every wait on the control connection that names no abort of its own (the set-up's
    // requests, the loop's reads and writes) ends on a stop request. The send thread
    // names its exit event on each call it makes here.
    ControlChannel* channel = ssl != nullptr && SSL_set_fd(ssl, socket) == 1 ? ChannelOf(ssl) : nullptr;
    if (channel == nullptr) {
      LogError("Can't create SSL object");
      Drop(leg);
      return false;
    }
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    channel->abort = stop_;
    made->fd = socket;
    made->ssl = ssl;
    return true;
  }

  void Drop(int leg) override {
    ssls_[leg].reset();
    sockets_[leg].reset();
  }

  // The winner's socket and TLS object move to control.
  void Keep(int leg, GatewayTlsConnection* control) {
    control->ssl.reset();
    control->socket = std::move(sockets_[leg]);
    control->ssl = std::move(ssls_[leg]);
  }

 private:
  SSL_CTX* context_;
  platform::Event* stop_;
  // The TLS objects go before their sockets.
  platform::UniqueFd sockets_[TcpHandshakeSteps::kMaxLegs];
  std::unique_ptr<SSL, SslFree> ssls_[TcpHandshakeSteps::kMaxLegs];
};

}  // namespace

int32_t OpenControlConnection(GatewayTlsConnection* control, platform::Event* stop) {
  TcpHandshakeSteps steps(LearntTcpStep(platform::TickCount64()));
  ControlLegs legs(control->context.get(), stop);
  HandshakeRaceLimits limits;
  limits.stop = stop;
  limits.idleLimitMs = controlStallLimitMs;
  limits.name = kControlName;
  limits.gateway = ClientSettings.gatewayAddress;
  const HandshakeRaceResult race = RaceTlsHandshakes(&steps, &legs, limits, "learnt");
  if (race.legs == 0) return -1;
  int handshakeError = race.sslError;
  if (race.winner >= 0) {
    legs.Keep(race.winner, control);
    gatewayConnection.segmentStep = steps.step(race.winner);
    // Done already: this only settles the channel's own view of the connection.
    if (ChannelHandshake(control->ssl.get(), &handshakeError) > 0) {
      NoteTcpStep(race.kept, platform::TickCount64());
      return 0;
    }
  }
  LogError("SSL handshake failed: %d", handshakeError);
  return -1;
}
