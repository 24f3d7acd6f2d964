#pragma once
// One TLS handshake with the gateway that may run on several connections at once: the
// first connection is made at the step the handshake starts at; whenever the latest
// stalls on the gateway's answer (tcp_handshake_steps.h), a connection with smaller
// segments is made beside the first, and the first handshake to finish wins. At most one
// connection stands beside the first at a time: a later one takes the place of the one
// before it. A gateway that is only slow answers the first connection first, at the cost
// of an extra connection; a black hole is passed by the smaller one.
//
// The race is one poll over non-blocking sockets. It makes every connection itself, to
// the one address its owner looked up, and drives each one's connect (completion seen
// as writable, SO_ERROR read) and handshake from the same loop: an answer on any
// connection is read within one turn, whatever the others wait for, and a connect that
// fails or never completes ends only its own connection. Every wait also ends on the
// stop object, within the race's limits.
//
// Only the race's end speaks for the gateway. The terminal names a failure to reach it
// only while no connection of the race has been answered; after that a connection that
// fails is a log line. A smaller step is learnt only when the larger connection opened
// before the winner is still unanswered well after the winner's whole handshake (not
// for the order of the answers alone); that connection is kept for a while as the
// step's witness (TcpStepWitness). A gateway that answered the first connection after
// it had stalled, or a larger one at all while a smaller one waited, is slow, not lost:
// that is remembered for the next handshakes toward it (NoteSlowGateway).
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "client/net/tcp_handshake_steps.h"
#include "client/net/tls_handles.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

// Where every connection of a race goes: the one address its owner's lookup gave, with
// the port.
struct HandshakeTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  // The gateway as the user named it ("host:port"), as the terminal's lines name it;
  // empty for a race whose connects the terminal is not told of.
  std::string where;
};

// The step at which a connection of the race could not be made.
enum class HandshakeLegFailure { kNone, kSocket, kConnect, kTlsObject, kTlsAttach, kHandshake };

// The connections of a race, each a socket and the TLS object on it, held here until
// the race drops them, or until the owner takes the winner's. An owner that needs more
// of its connections derives from it.
class HandshakeLegs {
 public:
  static constexpr int kMaxLegs = TcpHandshakeSteps::kMaxLegs;

  explicit HandshakeLegs(SSL_CTX* context) : context_(context) {}
  virtual ~HandshakeLegs() = default;
  HandshakeLegs(const HandshakeLegs&) = delete;
  HandshakeLegs& operator=(const HandshakeLegs&) = delete;

  // Connection `leg` (0 the first) has its socket, its connect not begun: false when the
  // owner cannot take it (the connection then fails as a connect does).
  virtual bool Adopt(int leg, platform::UniqueFd socket);
  // Its TLS object, made on the connected socket, is set up for the owner's later use:
  // false when it cannot be (logged by the owner).
  virtual bool Prepare(int /*leg*/, SSL* /*ssl*/) { return true; }
  // The first connection's socket could not be made, its connect failed while no
  // connection of the race had been answered (the race has told the terminal), or its
  // TLS object could not be made: the owner adds its own lines. error: the errno of a
  // socket or connect.
  virtual void FirstFailed(HandshakeLegFailure /*failure*/, int /*error*/) {}

  // The TLS object on leg's connected socket fd, set up by Prepare; null when it
  // cannot be made (*failure says where).
  SSL* MakeTls(int leg, int fd, HandshakeLegFailure* failure);
  // The connection lost the race or failed: its TLS object is freed, then its socket
  // closed.
  void Drop(int leg);
  SSL* ssl(int leg) const { return ssls_[leg].get(); }
  SslPtr TakeSsl(int leg) { return std::move(ssls_[leg]); }
  // The socket, when it is held here (invalid when the owner keeps it elsewhere).
  platform::UniqueFd TakeSocket(int leg) { return std::move(sockets_[leg]); }

 protected:
  // Closes the socket of a dropped connection.
  virtual void CloseSocket(int leg) { sockets_[leg].reset(); }
  // The TLS objects go before their sockets.
  platform::UniqueFd sockets_[kMaxLegs];

 private:
  SSL_CTX* context_;
  SslPtr ssls_[kMaxLegs];
};

struct HandshakeRaceLimits {
  // Ends every wait, and the race, when signalled; may be null.
  const platform::Waitable* stop = nullptr;
  // How long each connect may wait for the gateway (0: no limit of its own).
  uint32_t connectLimitMs = 0;
  // The race fails when no connection moved for this long (0: no limit), or at the
  // tick count deadlineMs (0: none).
  uint32_t idleLimitMs = 0;
  uint64_t deadlineMs = 0;
  // For the log lines (LogTcpSegmentSize, the end of a race that gives up).
  const char* name = "";
};

struct HandshakeRaceResult {
  // The connection whose handshake finished, -1 when none did.
  int winner = -1;
  // The connections made (0: not even the first socket could be made).
  int legs = 0;
  // Whether the gateway answered a connect of the race.
  bool connected = false;
  // Why the first connection failed (kNone while it did not), and its connect's errno.
  HandshakeLegFailure firstFailure = HandshakeLegFailure::kNone;
  int connectError = 0;
  // The step the next connections start at (TcpHandshakeSteps::Kept), and, when that is
  // a smaller one learnt here, its witness.
  int kept = 0;
  TcpStepWitness witness;
  // When none finished: the TLS error of the last connection that failed
  // (SSL_ERROR_SYSCALL for a stop, the limits, or a connection that could not be made).
  int sslError = SSL_ERROR_NONE;
};

// Runs the race to target with the handshake's first step. The first connection's
// segment size is logged with firstCause when its step is not 0 and firstCause is not
// null, each later one's with the cause "open", and a winner opened before the latest
// with "first answer".
HandshakeRaceResult RaceTlsHandshakes(const HandshakeTarget& target, int firstStep, HandshakeLegs* legs,
                                      const HandshakeRaceLimits& limits, const char* firstCause);
