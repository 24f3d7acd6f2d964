#pragma once
// The control connection's connect and TLS handshake at a session's set-up, on a path
// that may lose the gateway's full-size segments without a word: a handshake that
// stalls on the gateway's answer is tried again on a new connection with smaller
// segments (tcp_handshake_steps.h), down to the smallest.
#include <cstdint>

#include "client/tunnel/control_channel.h"
#include "platform/event.h"

// Connects control (whose context is made) to the gateway of gatewayConnection and runs
// the handshake; every wait ends on stop, and a stop is never followed by another try.
// 0 done: socket and TLS object set, the channel's waits end on stop. -1 failed (logged).
int32_t OpenControlConnection(GatewayTlsConnection* control, platform::Event* stop);
