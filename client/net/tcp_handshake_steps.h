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
// Silence is no verdict. A connection beside the first that hears nothing either is more
// likely a slow gateway than a narrower path still: each later one waits a stall time
// longer than the one before it before the next is tried. Packets that come behind a gap
// that does not close (the flight's small tail passes, its full-size segments do not)
// show a narrow path, and step down after one stall time.
//
// What the handshakes learn belongs to the gateway's address (TcpGatewayKey), not to
// the process: a smaller step, kept for the next connections to that address (the next
// of these handshakes, and the data tunnel's first open), which start at it, one step
// larger for each raise time (tcpStepTimings.raiseMs) since, so that a black hole costs
// its stalls once, not at every connection; and, for the session attempt under way, a
// gateway seen slow: the next handshakes toward it wait as long as it took before a
// connection is tried beside the first.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "client/net/tcp_segment_size.h"
#include "platform/unique_fd.h"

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
  // How long the first connection of a handshake that learnt a smaller size is kept
  // unanswered: an answer on it within this time withdraws what was learnt.
  uint32_t witnessMs = 60000;
};
extern TcpStepTimingsRecord tcpStepTimings;

// A gateway as its numeric address: what is learnt about it is kept under this.
struct TcpGatewayKey {
  int family = 0;
  uint8_t address[16] = {};
  bool operator==(const TcpGatewayKey& other) const;
};
// The key of an IPv4 or IPv6 socket address (family 0 for any other).
TcpGatewayKey TcpGatewayKeyOf(const sockaddr* address);
// The key of a numeric address text; family 0 when the text is none.
TcpGatewayKey TcpGatewayKeyOfText(const char* numeric);
// The numeric text of the key's address ("" for family 0).
std::string TcpGatewayKeyText(const TcpGatewayKey& key);

// The segment-size steps of one handshake: its connections ("legs"), each opened at the
// step of its own, the first at the step it starts at, each later one a step below the
// one before when that one stalls. Only the latest is looked at.
class TcpHandshakeSteps {
 public:
  static constexpr int kMaxLegs = kTcpSegmentSteps;

  // firstWaitMs: how long the first connection waits for the gateway's answer before a
  // smaller size is tried beside it; at least the stall time (a gateway seen slow is
  // given longer).
  explicit TcpHandshakeSteps(int firstStep, uint32_t firstWaitMs = 0);
  // The connections made so far, and the step of each.
  int legs() const { return legs_; }
  int step(int leg) const { return steps_[leg]; }
  // The step of the next connection to make.
  int nextStep() const { return next_; }
  // The family of the connection last made.
  bool ipv6() const { return ipv6_; }
  // The next connection, on fd, is made: it becomes the latest, judged from its first
  // look after its connect completed.
  void Connected(int fd, uint64_t nowMs);
  // A look at the latest connection while its handshake waits for the gateway: true
  // when it stalls on the gateway's answer and a smaller size is left, which the next
  // connection takes (nextStep()). A connection that stalled is not asked again.
  bool Stalls(int fd, uint64_t nowMs);
  // How long the latest connection may hear nothing before it stalls.
  uint32_t SilenceLimitMs() const;
  // The step the next connections start at, when connection `winner` finished first
  // and lost tells whether the larger ones opened before it were shown lost (still
  // unanswered well after its whole handshake): the winner's when they were, else the
  // first connection's.
  int Kept(int winner, bool lost) const;

 private:
  // One look at the latest connection: true when it stalls.
  bool Judge(int fd, uint64_t nowMs, platform::TcpProgress* progress);

  int steps_[kMaxLegs] = {};
  int legs_ = 0;
  int next_ = 0;
  uint32_t firstWaitMs_ = 0;
  bool ipv6_ = false;
  bool stalled_ = false;
  TcpStallWatch watch_;
};

// The first connection of a handshake that learnt a smaller size, still unanswered as
// the handshake ended: kept for a while, so that an answer that comes on it after all
// withdraws the smaller size (the gateway was slow, the path carried the larger one).
struct TcpStepWitness {
  platform::UniqueFd fd;
  // When its connect completed.
  uint64_t sinceMs = 0;
};

// Whether anything came from the gateway, in order, on the TCP connection fd.
bool HeardFromGateway(int fd);

// The step a new connection to the gateway starts at, after the step the last handshake
// with it kept (NoteTcpStep) and the raise times since; 0 when none was noted.
int LearntTcpStep(const TcpGatewayKey& gateway, uint64_t nowMs);
// A handshake with the gateway kept step: the next connection starts there. A step the
// next connection starts at anyway keeps the time it was learnt at, so that it is raised
// on time however often connections are made. A smaller step learnt with a witness is
// withdrawn when the witness is answered after all (the step before it comes back).
void NoteTcpStep(const TcpGatewayKey& gateway, int step, uint64_t nowMs, TcpStepWitness witness = {});
// Every witness is looked at: one answered withdraws its step, one past its time or
// ended is closed. The handshakes look at their own gateway's; a session that makes no
// handshake for hours calls this now and then, so that no witness stays open past its
// time.
void SettleTcpStepWitnesses(uint64_t nowMs);

// How long a handshake with the gateway waits before a connection beside the first,
// when the gateway was seen slow in this session attempt (0: it was not).
uint32_t SlowGatewayWaitMs(const TcpGatewayKey& gateway);
// The gateway answered a connection only after answerMs, while a smaller one waited or
// after the first had stalled: it is slow, not lost.
void NoteSlowGateway(const TcpGatewayKey& gateway, uint32_t answerMs);
// A new session attempt: what was seen of slow gateways is forgotten.
void ForgetSlowGateways();

// The one line of every segment size a connection to the gateway takes: "TCP segment
// size is ... for <name> to <gateway>, cause <cause>".
void LogTcpSegmentSize(int step, bool ipv6, const char* name, const char* gateway, const char* cause);
