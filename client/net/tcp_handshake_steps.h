#pragma once
// TLS handshakes with the gateway on a path that may lose its large packets without a
// word. The gateway's first flight (its certificate chain) comes in full-size segments;
// a handshake that waits for it with nothing of its own outstanding may be facing such a
// path, or only a gateway that is slow to answer (overloaded during a mass reconnect, or
// far away over a lossy link). The two look the same for seconds, so the connection that
// waits is kept: a new connection with smaller segments (TCP_MAXSEG, which binds only a
// connection not made yet) is tried beside it, and the first handshake to finish is used
// (tcp_handshake_race.h). The steps go as the data tunnel's do (tcp_segment_size.h).
//
// A size is learnt only from a smaller connection that finished while every larger one,
// opened before it, still had nothing from the gateway: a slow gateway answers the first
// connection first, and nothing is learnt. The step learnt is kept for the next
// connections to the gateway (the next of these handshakes, and the data tunnel's first
// open): they start at that step, one step larger for each raise time
// (tcpStepTimings.raiseMs) since, so that a black hole costs its stalls once, not at
// every connection.
#include <cstdint>

#include "client/net/tcp_segment_size.h"

// How a handshake and the TCP data tunnel judge their connections. The defaults are the
// real values; tests shorten them.
struct TcpStepTimingsRecord {
  // How long a handshake may wait for the gateway's answer, with all it sent taken,
  // before a smaller size is tried beside it.
  uint32_t openStallMs = 3000;
  // How often a waiting connection is looked at.
  uint32_t lookMs = 500;
  // How long a smaller size is kept before the next connection tries the next larger.
  uint32_t raiseMs = 300000;
};
extern TcpStepTimingsRecord tcpStepTimings;

// The segment-size steps of one handshake: its connections ("legs"), each opened at the
// step of its own, the first at the step it starts at, each later one a step below the
// one before when that one stalls. Only the latest is looked at.
class TcpHandshakeSteps {
 public:
  static constexpr int kMaxLegs = kTcpSegmentSteps;

  explicit TcpHandshakeSteps(int firstStep) : next_(firstStep) {}
  // The connections made so far, and the step of each.
  int legs() const { return legs_; }
  int step(int leg) const { return steps_[leg]; }
  // The step of the next connection to make.
  int nextStep() const { return next_; }
  // The family of the connection last made.
  bool ipv6() const { return ipv6_; }
  // The next connection, on fd, is made: it becomes the latest, judged from this first
  // look at it on.
  void Connected(int fd, uint64_t nowMs);
  // A look at the latest connection while its handshake waits for the gateway: true
  // when it stalls on the gateway's answer and a smaller size is left, which the next
  // connection takes (nextStep()). A connection that stalled is not asked again.
  bool Stalls(int fd, uint64_t nowMs);
  // The step the next connections start at, when connection `winner` finished first
  // and earlierHeard tells whether any connection opened before it had something from
  // the gateway by then: the winner's when none had, else the first connection's.
  int Kept(int winner, bool earlierHeard) const;

 private:
  // One look at the latest connection: true when it stalls.
  bool Judge(int fd, uint64_t nowMs, platform::TcpProgress* progress);

  int steps_[kMaxLegs] = {};
  int legs_ = 0;
  int next_ = 0;
  bool ipv6_ = false;
  bool stalled_ = false;
  TcpStallWatch watch_;
};

// The step a new connection to the gateway starts at, after the step the last handshake
// kept (NoteTcpStep) and the raise times since; 0 when none was noted.
int LearntTcpStep(uint64_t nowMs);
// A handshake with the gateway kept step: the next connection starts there. A step the
// next connection starts at anyway keeps the time it was learnt at, so that it is raised
// on time however often connections are made.
void NoteTcpStep(int step, uint64_t nowMs);

// The one line of every segment size a connection to the gateway takes: "TCP segment
// size is ... for <name> to <gateway>, cause <cause>".
void LogTcpSegmentSize(int step, bool ipv6, const char* name, const char* gateway, const char* cause);
