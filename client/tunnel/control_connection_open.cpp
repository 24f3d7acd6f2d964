#include "client/tunnel/control_connection_open.h"

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/tcp_handshake_steps.h"
#include "platform/thread.h"

namespace {

constexpr const char* kControlName = "control connection";

}  // namespace

int32_t OpenControlConnection(GatewayTlsConnection* control, platform::Event* stop) {
  TcpHandshakeSteps steps(platform::TickCount64());
  for (bool first = true;; first = false) {
    gatewayConnection.segmentStep = steps.step();
    int socket = kInvalidSocket;
    // A stop request ends a connect that waits for a silent gateway.
    gatewayConnection.ConnectToServer(&socket, stop);
    if (socket == kInvalidSocket) {
      LogError("Failed to connect server");
      return -1;
    }
    control->ssl.reset();
    control->socket.reset(socket);
    if (first) {
      LogInfo("SSL Handshaking...");
      ConnectionState = STATE_HANDSHAKE;
    }
    control->ssl.reset(SSL_new(control->context.get()));
    if (!control->ssl || SSL_set_fd(control->ssl.get(), socket) != 1) {
      LogError("Can't create SSL object");
      return -1;
    }
    SSL* ssl = control->ssl.get();
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
    // Every wait on the control connection that names no abort of its own (the
    // handshake, the set-up's requests, the loop's reads and writes) ends on a stop
    // request. The send thread names its exit event on each call it makes here.
    ControlChannel* channel = ChannelOf(ssl);
    if (channel == nullptr) {
      LogError("Can't create SSL object");
      return -1;
    }
    channel->abort = stop;
    // The handshake's waits look at the connection as they go; the first look is now.
    steps.Connected(socket, platform::TickCount64());
    if (first && steps.step() > 0)
      LogTcpSegmentSize(steps.step(), steps.ipv6(), kControlName, ClientSettings.gatewayAddress, "learnt");
    channel->stalled = HandshakeStalls;
    channel->stallContext = &steps;
    channel->stallLookMs = TcpHandshakeSteps::LookMs();
    int handshakeError = SSL_ERROR_NONE;
    const int done = ChannelHandshake(ssl, &handshakeError);
    // The connection's later waits are the stall limit's alone: the looks belong to
    // the handshake, and the steps end here.
    channel->stalled = nullptr;
    channel->stallContext = nullptr;
    if (done > 0) {
      steps.Done(platform::TickCount64());
      return 0;
    }
    if ((stop != nullptr && stop->IsSet()) || !steps.StepDown()) {
      LogError("SSL handshake failed: %d", handshakeError);
      return -1;
    }
    LogTcpSegmentSize(steps.step(), steps.ipv6(), kControlName, ClientSettings.gatewayAddress, "open");
  }
}
