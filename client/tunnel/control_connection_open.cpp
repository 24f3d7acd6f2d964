#include "client/tunnel/control_connection_open.h"

#include <cstring>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/net/gateway_unreachable.h"
#include "client/net/tcp_handshake_race.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/gateway_connection.h"
#include "platform/thread.h"

namespace {

constexpr const char* kControlName = "control connection";

// The control connection's tries: each TLS object set up for the session's use of it
// until the race names the one that is kept.
class ControlLegs : public HandshakeLegs {
 public:
  ControlLegs(SSL_CTX* context, platform::Event* stop) : HandshakeLegs(context), stop_(stop) {}

  bool Prepare(int leg, SSL* ssl) override {
    if (leg == 0) {
      LogInfo("SSL Handshaking...");
      ConnectionState = STATE_HANDSHAKE;
    }
    // Every wait on the control connection that names no abort of its own (the set-up's
    // requests, the loop's reads and writes) ends on a stop request. The send thread
    // names its exit event on each call it makes here.
    ControlChannel* channel = ChannelOf(ssl);
    if (channel == nullptr) return false;
    channel->abort = stop_;
    return true;
  }

  void FirstFailed(HandshakeLegFailure failure, int error) override {
    if (failure == HandshakeLegFailure::kSocket)
      LogSocketFailure(error);
    else if (failure == HandshakeLegFailure::kConnect)
      LogConnectFailure(error);
    else
      LogError("Can't create SSL object");
  }

  // The winner's socket and TLS object move to control.
  void Keep(int leg, GatewayTlsConnection* control) {
    control->ssl.reset();
    control->socket = TakeSocket(leg);
    control->ssl = TakeSsl(leg);
  }

 private:
  platform::Event* stop_;
};

}  // namespace

int32_t OpenControlConnection(GatewayTlsConnection* control, platform::Event* stop) {
  // One lookup for the whole race: every connection dials the address it gave.
  GatewaySockaddr server{};
  if (!gatewayConnection.LookUp(stop, &server)) {
    LogError("Failed to connect server");
    return -1;
  }
  HandshakeTarget target;
  std::memcpy(&target.address, &server, sizeof server);
  target.length = GatewaySockaddrLength(server);
  target.where = GatewayPlace(ClientSettings.host, ClientSettings.port);
  const TcpGatewayKey key = TcpGatewayKeyOf(&server.base);
  ControlLegs legs(control->context.get(), stop);
  HandshakeRaceLimits limits;
  limits.stop = stop;
  limits.connectLimitMs = controlStallLimitMs;
  limits.idleLimitMs = controlStallLimitMs;
  limits.name = kControlName;
  HandshakeRaceResult race = RaceTlsHandshakes(target, LearntTcpStep(key, platform::TickCount64()), &legs, limits,
                                               "learnt");
  if (!race.connected) {
    LogError("Failed to connect server");
    return -1;
  }
  const bool noTlsObject =
      race.firstFailure == HandshakeLegFailure::kTlsObject || race.firstFailure == HandshakeLegFailure::kTlsAttach;
  if (race.winner < 0 && noTlsObject) return -1;
  int handshakeError = race.sslError;
  if (race.winner >= 0) {
    legs.Keep(race.winner, control);
    // The session's addresses come from the connection it goes on with, and from it
    // alone.
    if (!gatewayConnection.Record(server, control->socket.get())) return -1;
    // Done already: this only settles the channel's own view of the connection.
    if (ChannelHandshake(control->ssl.get(), &handshakeError) > 0) {
      NoteTcpStep(key, race.kept, platform::TickCount64(), std::move(race.witness));
      return 0;
    }
  }
  LogError("SSL handshake failed: %d", handshakeError);
  return -1;
}
