#pragma once
// TLS handshakes with the gateway on a path that loses its large packets without a
// word. The gateway's first flight (its certificate chain) comes in full-size segments;
// a handshake that waits for it with nothing of its own outstanding is tried again on a
// new connection with smaller segments (TCP_MAXSEG, which binds only a connection not
// made yet), step by step as the data tunnel goes (tcp_segment_size.h). The control
// connection and the read of the gateway's certificate take their steps this way; the
// data tunnel's opens have their own (tcp_tunnel.cpp).
//
// The step such a handshake needed is kept for the next connection to the gateway (the
// next of these handshakes, and the data tunnel's first open): it starts at that step,
// one step larger for each raise time (tcpSegmentRaiseMs) since, so that a black hole
// costs its stalls once, not at every connection.
#include <cstdint>

#include "client/tunnel/tcp_segment_size.h"

class TcpHandshakeSteps {
 public:
  // Starts at the step the connections before needed (LearntTcpStep).
  explicit TcpHandshakeSteps(uint64_t nowMs);
  int step() const { return step_; }
  // The family of the connection last made.
  bool ipv6() const { return ipv6_; }
  // How often a handshake's wait looks at its connection.
  static uint32_t LookMs();
  // The new connection on fd is made: the first look at it.
  void Connected(int fd, uint64_t nowMs);
  // A look while the handshake waits for the gateway: true when it stalls on the
  // gateway's answer and a smaller size is left, which the next try takes.
  bool Stalls(int fd, uint64_t nowMs);
  // After a handshake that failed: true when a look found it stalled, and the next try
  // goes one step smaller (step() is then that one's).
  bool StepDown();
  // The handshake is done: its step is kept for the next ones.
  void Done(uint64_t nowMs) const;

 private:
  int step_ = 0;
  int asked_ = -1;
  bool ipv6_ = false;
  TcpStallWatch watch_;
};

// The step a new connection to the gateway starts at, after the step the last handshake
// needed (NoteTcpStep) and the raise times since; 0 when none was noted.
int LearntTcpStep(uint64_t nowMs);
// A handshake with the gateway needed step: the next connection starts there.
void NoteTcpStep(int step, uint64_t nowMs);

// The one line of every segment size a connection to the gateway takes: "TCP segment
// size is ... for <name> to <gateway>, cause <cause>".
void LogTcpSegmentSize(int step, bool ipv6, const char* name, const char* gateway, const char* cause);

// A stall look over a TcpHandshakeSteps (steps) at the connection on fd, now: as a
// login wait takes it (TlsWaiter::LookForStalls), and as a control channel's
// (ControlChannel::stalled), which looks only while the handshake runs.
bool HandshakeStallsNow(void* steps, int fd);
bool HandshakeStalls(void* steps, int fd, bool handshake);
