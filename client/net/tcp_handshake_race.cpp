#include "client/net/tcp_handshake_race.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>

#include "client/net/gateway_unreachable.h"
#include "platform/tcp_progress.h"
#include "platform/thread.h"

namespace {

constexpr int kMaxLegs = TcpHandshakeSteps::kMaxLegs;

struct Leg {
  HandshakeLeg made;
  bool alive = false;
  // The handshake is to be driven on: new, or its socket reported what it waited for.
  bool ready = false;
  short events = 0;
  // Something came from the gateway on it (known when it failed or lost).
  bool heard = false;
};

uint64_t LookMs() { return tcpStepTimings.lookMs > 0 ? tcpStepTimings.lookMs : 1; }

bool HeardFromGateway(int fd) {
  platform::TcpProgress progress;
  return platform::ReadTcpProgress(fd, &progress) && progress.bytesReceived > 0;
}

class Race {
 public:
  Race(TcpHandshakeSteps* steps, HandshakeLegMaker* maker, const HandshakeRaceLimits& limits)
      : steps_(steps), maker_(maker), limits_(limits) {}

  HandshakeRaceResult Run(const char* firstCause);

 private:
  bool Open(const char* cause);
  // One step of leg i's handshake: true when it finished.
  bool Drive(int i);
  void Fail(int i, int sslError);
  // Drops every live leg but keep (-1: all).
  void DropAllBut(int keep);
  bool AnyAlive() const;
  bool Wait();
  void Look(uint64_t nowMs);
  HandshakeRaceResult Won(int winner);

  TcpHandshakeSteps* steps_;
  HandshakeLegMaker* maker_;
  HandshakeRaceLimits limits_;
  Leg legs_[kMaxLegs];
  int count_ = 0;
  int lastError_ = SSL_ERROR_SYSCALL;
  uint64_t lastMoveMs_ = 0;
  uint64_t nextLookMs_ = 0;
};

bool Race::Open(const char* cause) {
  if (count_ >= kMaxLegs) return false;
  const int step = steps_->nextStep();
  Leg& leg = legs_[count_];
  if (!maker_->Make(count_, step, &leg.made)) return false;
  ++count_;
  leg.alive = leg.ready = true;
  const uint64_t now = platform::TickCount64();
  steps_->Connected(leg.made.fd, now);
  lastMoveMs_ = now;
  if (cause != nullptr) LogTcpSegmentSize(step, steps_->ipv6(), limits_.name, limits_.gateway, cause);
  return true;
}

void Race::Fail(int i, int sslError) {
  Leg& leg = legs_[i];
  leg.heard = HeardFromGateway(leg.made.fd);
  leg.alive = false;
  lastError_ = sslError;
  maker_->Drop(i);
}

bool Race::Drive(int i) {
  Leg& leg = legs_[i];
  leg.ready = false;
  ERR_clear_error();
  const int r = SSL_connect(leg.made.ssl);
  if (r == 1) return true;
  const int error = SSL_get_error(leg.made.ssl, r);
  if (error == SSL_ERROR_WANT_READ) {
    leg.events = POLLIN;
  } else if (error == SSL_ERROR_WANT_WRITE) {
    leg.events = POLLOUT;
  } else {
    Fail(i, error);
  }
  return false;
}

void Race::DropAllBut(int keep) {
  for (int i = 0; i < count_; ++i) {
    if (i == keep || !legs_[i].alive) continue;
    legs_[i].alive = false;
    maker_->Drop(i);
  }
}

bool Race::AnyAlive() const {
  for (int i = 0; i < count_; ++i)
    if (legs_[i].alive) return true;
  return false;
}

// Only the latest connection is looked at: one that stalled has its smaller one beside
// it already.
void Race::Look(uint64_t nowMs) {
  nextLookMs_ = nowMs + LookMs();
  const Leg& latest = legs_[count_ - 1];
  if (!latest.alive || !steps_->Stalls(latest.made.fd, nowMs)) return;
  Open("open");
}

// One poll over the live connections and the stop object, up to the next look or
// limit. False when the race ends (stop, limits).
bool Race::Wait() {
  pollfd fds[kMaxLegs + 1];
  int index[kMaxLegs];
  nfds_t n = 0;
  for (int i = 0; i < count_; ++i) {
    if (!legs_[i].alive) continue;
    fds[n] = {legs_[i].made.fd, legs_[i].events, 0};
    index[n++] = i;
  }
  const nfds_t legCount = n;
  if (limits_.stop != nullptr) fds[n++] = {limits_.stop->fd(), POLLIN, 0};
  const uint64_t now = platform::TickCount64();
  uint64_t until = nextLookMs_;
  if (limits_.idleLimitMs != 0 && lastMoveMs_ + limits_.idleLimitMs < until) until = lastMoveMs_ + limits_.idleLimitMs;
  if (limits_.deadlineMs != 0 && limits_.deadlineMs < until) until = limits_.deadlineMs;
  const int timeout = until > now ? static_cast<int>(until - now) : 0;
  const int r = ::poll(fds, n, timeout);
  if (r < 0 && errno != EINTR) return false;
  const uint64_t after = platform::TickCount64();
  if (r > 0 && limits_.stop != nullptr && fds[legCount].revents != 0) return false;
  for (nfds_t k = 0; r > 0 && k < legCount; ++k) {
    if (fds[k].revents == 0) continue;
    legs_[index[k]].ready = true;
    lastMoveMs_ = after;
  }
  // The limits are judged as the poll ended, before a look: the connect of a connection
  // made beside the waiting one takes its own time, in which the waiting one is not
  // polled, and an answer that came to it meanwhile is read by the next poll.
  if (limits_.idleLimitMs != 0 && after >= lastMoveMs_ + limits_.idleLimitMs) return false;
  if (limits_.deadlineMs != 0 && after >= limits_.deadlineMs) return false;
  if (after >= nextLookMs_) Look(after);
  return true;
}

HandshakeRaceResult Race::Won(int winner) {
  bool earlierHeard = false;
  for (int i = 0; i < winner; ++i)
    earlierHeard = earlierHeard || (legs_[i].alive ? HeardFromGateway(legs_[i].made.fd) : legs_[i].heard);
  DropAllBut(winner);
  // A connection beside the winner whose connect failed told the gateway unreachable;
  // the gateway answered, and that is no reason to show any more.
  ClearGatewayUnreachable();
  if (winner < count_ - 1)
    LogTcpSegmentSize(steps_->step(winner), steps_->ipv6(), limits_.name, limits_.gateway, "first answer");
  HandshakeRaceResult result;
  result.winner = winner;
  result.legs = count_;
  result.kept = steps_->Kept(winner, earlierHeard);
  return result;
}

HandshakeRaceResult Race::Run(const char* firstCause) {
  HandshakeRaceResult result;
  const bool learnt = steps_->nextStep() > 0;
  if (Open(learnt ? firstCause : nullptr)) {
    nextLookMs_ = lastMoveMs_ + LookMs();
    for (;;) {
      for (int i = 0; i < count_; ++i)
        if (legs_[i].alive && legs_[i].ready && Drive(i)) return Won(i);
      if (!AnyAlive()) break;
      if (!Wait()) {
        lastError_ = SSL_ERROR_SYSCALL;
        break;
      }
    }
  }
  DropAllBut(-1);
  result.legs = count_;
  result.kept = steps_->Kept(-1, false);
  result.sslError = lastError_;
  return result;
}

}  // namespace

HandshakeRaceResult RaceTlsHandshakes(TcpHandshakeSteps* steps, HandshakeLegMaker* maker,
                                      const HandshakeRaceLimits& limits, const char* firstCause) {
  Race race(steps, maker, limits);
  return race.Run(firstCause);
}
