#pragma once
// One TLS handshake with the gateway that may run on several connections at once: the
// first connection is made at the step the steps start at; whenever the latest stalls
// on the gateway's answer (tcp_handshake_steps.h), a connection with smaller segments
// is made beside it, and the first handshake to finish wins. The others are dropped.
// A gateway that is only slow answers the first connection first, at the cost of one
// extra connection; a black hole is passed by the smaller one.
//
// The owner makes and drops the connections (its sockets and TLS objects, non-blocking,
// connected); the race drives their handshakes and waits. Every wait is a poll that also
// ends on the stop object, within the race's limits.
#include <openssl/ssl.h>

#include <cstdint>

#include "client/net/tcp_handshake_steps.h"
#include "platform/event.h"

// A connection of the race as its owner made it: the socket and the TLS object set on
// it. The owner keeps both until it drops the leg, or after the race for the winner.
struct HandshakeLeg {
  int fd = -1;
  SSL* ssl = nullptr;
};

class HandshakeLegMaker {
 public:
  virtual ~HandshakeLegMaker() = default;
  // Makes connection `leg` (0 the first) with the segments of step: connected, with its
  // TLS object ready. False when it cannot be made (logged by the owner).
  virtual bool Make(int leg, int step, HandshakeLeg* made) = 0;
  // Connection `leg` lost the race or failed: its owner closes it.
  virtual void Drop(int leg) = 0;
};

struct HandshakeRaceLimits {
  // Ends every wait, and the race, when signalled; may be null.
  const platform::Waitable* stop = nullptr;
  // The race fails when no connection moved for this long (0: no limit), or at the
  // tick count deadlineMs (0: none).
  uint32_t idleLimitMs = 0;
  uint64_t deadlineMs = 0;
  // For the log line of each connection's segment size (LogTcpSegmentSize).
  const char* name = "";
  const char* gateway = "";
};

struct HandshakeRaceResult {
  // The connection whose handshake finished, -1 when none did.
  int winner = -1;
  // The connections made (0: not even the first could be made).
  int legs = 0;
  // The step the next connections start at (TcpHandshakeSteps::Kept).
  int kept = 0;
  // When none finished: the TLS error of the last connection that failed
  // (SSL_ERROR_SYSCALL for a stop, the limits, or a connection that could not be made).
  int sslError = SSL_ERROR_NONE;
};

// Runs the race over steps (whose first connection is not made yet). The first
// connection's segment size is logged with firstCause when its step is not 0, each later
// one's with the cause "open", and a winner opened before the latest with "first answer".
HandshakeRaceResult RaceTlsHandshakes(TcpHandshakeSteps* steps, HandshakeLegMaker* maker,
                                      const HandshakeRaceLimits& limits, const char* firstCause);
