#include "client/net/tcp_handshake_race.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "client/core/log.h"
#include "client/net/gateway_unreachable.h"
#include "platform/tcp_progress.h"
#include "platform/terminal_line.h"
#include "platform/thread.h"

bool HandshakeLegs::Adopt(int leg, platform::UniqueFd socket) {
  sockets_[leg] = std::move(socket);
  return true;
}

SSL* HandshakeLegs::MakeTls(int leg, int fd, HandshakeLegFailure* failure) {
  ssls_[leg].reset(SSL_new(context_));
  SSL* ssl = ssls_[leg].get();
  if (ssl == nullptr) {
    *failure = HandshakeLegFailure::kTlsObject;
    return nullptr;
  }
  if (SSL_set_fd(ssl, fd) != 1) {
    *failure = HandshakeLegFailure::kTlsAttach;
    ssls_[leg].reset();
    return nullptr;
  }
  SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);
  if (!Prepare(leg, ssl)) {
    *failure = HandshakeLegFailure::kTlsObject;
    ssls_[leg].reset();
    return nullptr;
  }
  return ssl;
}

void HandshakeLegs::Drop(int leg) {
  ssls_[leg].reset();
  CloseSocket(leg);
}

namespace {

constexpr int kMaxLegs = HandshakeLegs::kMaxLegs;

enum class LegState { kGone, kConnecting, kHandshaking };

struct Leg {
  LegState state = LegState::kGone;
  int fd = -1;
  SSL* ssl = nullptr;
  // What its handshake waits for; its connect waits for POLLOUT.
  short events = 0;
  // To be worked on: new, or its socket reported what it waited for.
  bool ready = false;
  // Something came from the gateway on it (known once it is gone).
  bool heard = false;
  // The terminal was told that its connect is not answered yet.
  bool told = false;
  uint64_t startedMs = 0;
  uint64_t connectedMs = 0;
};

enum class WaitEnd { kGoOn, kStopped, kIdle, kDeadline, kFailed };

uint64_t LookMs() { return tcpStepTimings.lookMs > 0 ? tcpStepTimings.lookMs : 1; }

class Race {
 public:
  Race(const HandshakeTarget& target, int firstStep, HandshakeLegs* legs, const HandshakeRaceLimits& limits)
      : target_(target),
        key_(TcpGatewayKeyOf(reinterpret_cast<const sockaddr*>(&target.address))),
        gateway_(TcpGatewayKeyText(key_)),
        steps_(firstStep, SlowGatewayWaitMs(key_)),
        legs_(legs),
        limits_(limits) {}

  HandshakeRaceResult Run(const char* firstCause);

 private:
  bool Open(const char* cause);
  void FinishConnect(int i, uint64_t nowMs);
  void Connected(int i, uint64_t nowMs);
  void ConnectFailed(int i, int error);
  // One step of leg i's handshake: true when it finished.
  bool Drive(int i);
  void Fail(int i, int sslError);
  // The one place a connection's state moves.
  void Move(int i, LegState to);
  // The connection is gone: dropped by its owner.
  void Gone(int i);
  // Drops every live leg but keep (-1: all).
  void DropAllBut(int keep);
  bool AnyAlive() const;
  uint64_t NextWakeMs() const;
  WaitEnd Wait();
  void WatchConnects(uint64_t nowMs);
  void Look(uint64_t nowMs);
  enum class Shown { kNothing, kAnswer, kEnd };
  Shown WatchWithin(int i, uint64_t windowMs);
  HandshakeRaceResult Won(int winner);
  HandshakeRaceResult Lost(WaitEnd end);

  const HandshakeTarget& target_;
  TcpGatewayKey key_;
  std::string gateway_;
  TcpHandshakeSteps steps_;
  HandshakeLegs* legs_;
  HandshakeRaceLimits limits_;
  Leg leg_[kMaxLegs];
  int count_ = 0;
  // A connect of the race completed: the gateway answered.
  bool connected_ = false;
  bool stopped_ = false;
  HandshakeLegFailure firstFailure_ = HandshakeLegFailure::kNone;
  int connectError_ = 0;
  int lastError_ = SSL_ERROR_SYSCALL;
  uint64_t lastMoveMs_ = 0;
  uint64_t nextLookMs_ = 0;
};

bool Race::Open(const char* cause) {
  if (count_ >= kMaxLegs) return false;
  const int i = count_;
  const int step = steps_.nextStep();
  const int family = target_.address.ss_family;
  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  const uint32_t segmentSize = TcpSegmentSizeOfStep(step, family == AF_INET6);
  if (!fd.valid() || (segmentSize != 0 && !platform::LimitTcpSegmentSize(fd.get(), segmentSize))) {
    const int error = errno;
    if (i == 0) {
      firstFailure_ = HandshakeLegFailure::kSocket;
      legs_->FirstFailed(HandshakeLegFailure::kSocket, error);
    } else {
      LogInfo("No connection beside the one that waits for %s: no socket: %s", gateway_.c_str(),
              platform::ErrorText(error).c_str());
    }
    return false;
  }
  const int socket = fd.get();
  if (!legs_->Adopt(i, std::move(fd))) {
    if (i == 0) {
      firstFailure_ = HandshakeLegFailure::kConnect;
      connectError_ = ECANCELED;
    }
    return false;
  }
  ++count_;
  const uint64_t now = platform::TickCount64();
  Leg& leg = leg_[i];
  leg = Leg{};
  leg.fd = socket;
  leg.startedMs = now;
  Move(i, LegState::kConnecting);
  lastMoveMs_ = now;
  steps_.Connected(socket, now);
  if (cause != nullptr) LogTcpSegmentSize(step, family == AF_INET6, limits_.name, gateway_.c_str(), cause);
  const int r = ::connect(socket, reinterpret_cast<const sockaddr*>(&target_.address), target_.length);
  if (r == 0) {
    Connected(i, now);
  } else if (errno == EINPROGRESS || errno == EINTR || errno == EALREADY) {
    // An interrupted connect goes on as one in progress does.
    leg.events = POLLOUT;
  } else {
    ConnectFailed(i, errno);
  }
  return true;
}

void Race::FinishConnect(int i, uint64_t nowMs) {
  Leg& leg = leg_[i];
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(leg.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error == 0) {
    // A connect that was cut (its socket shut down under it) reports no error of its own.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(leg.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) error = errno;
  }
  if (error == 0)
    Connected(i, nowMs);
  else
    ConnectFailed(i, error);
}

void Race::Connected(int i, uint64_t nowMs) {
  Leg& leg = leg_[i];
  leg.connectedMs = nowMs;
  lastMoveMs_ = nowMs;
  if (!connected_) {
    connected_ = true;
    ClearGatewayUnreachable();
  }
  HandshakeLegFailure failure = HandshakeLegFailure::kNone;
  leg.ssl = legs_->MakeTls(i, leg.fd, &failure);
  if (leg.ssl == nullptr) {
    if (i == 0) {
      firstFailure_ = failure;
      legs_->FirstFailed(failure, 0);
    }
    lastError_ = SSL_ERROR_SSL;
    Gone(i);
    return;
  }
  Move(i, LegState::kHandshaking);
  // The latest connection's stall is judged from its first look once connected.
  if (i == count_ - 1) steps_.Stalls(leg.fd, nowMs);
}

void Race::ConnectFailed(int i, int error) {
  Gone(i);
  lastError_ = SSL_ERROR_SYSCALL;
  if (i == 0) {
    firstFailure_ = HandshakeLegFailure::kConnect;
    connectError_ = error;
  }
  if (!connected_) {
    if (!target_.where.empty()) ReportGatewayUnreachable(ReachStep::kConnect, target_.where, platform::ErrorText(error));
    if (i == 0) legs_->FirstFailed(HandshakeLegFailure::kConnect, error);
    return;
  }
  LogInfo("A connection beside the one that waits for %s failed to connect: %s", gateway_.c_str(),
          platform::ErrorText(error).c_str());
}

void Race::Move(int i, LegState to) {
  Leg& leg = leg_[i];
  // What came from the gateway is read while the socket is still there.
  if (to == LegState::kGone && leg.state == LegState::kHandshaking) leg.heard = HeardFromGateway(leg.fd);
  // A new handshake is driven at once; a connection gone is no more.
  leg.ready = to == LegState::kHandshaking;
  leg.state = to;
}

void Race::Gone(int i) {
  Move(i, LegState::kGone);
  legs_->Drop(i);
}

void Race::Fail(int i, int sslError) {
  Gone(i);
  lastError_ = sslError;
  if (i == 0) firstFailure_ = HandshakeLegFailure::kHandshake;
}

bool Race::Drive(int i) {
  Leg& leg = leg_[i];
  leg.ready = false;
  ERR_clear_error();
  const int r = SSL_connect(leg.ssl);
  if (r == 1) return true;
  const int error = SSL_get_error(leg.ssl, r);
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
  for (int i = 0; i < count_; ++i)
    if (i != keep && leg_[i].state != LegState::kGone) Gone(i);
}

bool Race::AnyAlive() const {
  for (int i = 0; i < count_; ++i)
    if (leg_[i].state != LegState::kGone) return true;
  return false;
}

// The latest connection is looked at, in its handshake: when it stalls, a smaller one
// takes the place beside the first.
void Race::Look(uint64_t nowMs) {
  nextLookMs_ = nowMs + LookMs();
  const Leg& latest = leg_[count_ - 1];
  if (latest.state != LegState::kHandshaking || !steps_.Stalls(latest.fd, nowMs)) return;
  for (int i = 1; i < count_; ++i)
    if (leg_[i].state != LegState::kGone) Gone(i);
  Open("open");
}

uint64_t Race::NextWakeMs() const {
  uint64_t until = nextLookMs_;
  if (limits_.idleLimitMs != 0) until = std::min(until, lastMoveMs_ + limits_.idleLimitMs);
  if (limits_.deadlineMs != 0) until = std::min(until, limits_.deadlineMs);
  for (int i = 0; i < count_ && limits_.connectLimitMs != 0; ++i) {
    const Leg& leg = leg_[i];
    if (leg.state != LegState::kConnecting) continue;
    until = std::min(until, leg.startedMs + limits_.connectLimitMs);
    if (!leg.told && !connected_ && !target_.where.empty() && limits_.connectLimitMs > kGatewaySilenceNoticeMs)
      until = std::min(until, leg.startedMs + kGatewaySilenceNoticeMs);
  }
  return until;
}

// Connects past their limit fail; one still silent after the notice time, while the
// gateway has answered none, is told on the terminal as the same connect goes on.
void Race::WatchConnects(uint64_t nowMs) {
  const uint32_t limit = limits_.connectLimitMs;
  for (int i = 0; i < count_ && limit != 0; ++i) {
    Leg& leg = leg_[i];
    if (leg.state != LegState::kConnecting || leg.ready) continue;
    if (nowMs - leg.startedMs >= limit) {
      ConnectFailed(i, ETIMEDOUT);
    } else if (!leg.told && !connected_ && !target_.where.empty() && limit > kGatewaySilenceNoticeMs &&
               nowMs - leg.startedMs >= kGatewaySilenceNoticeMs) {
      leg.told = true;
      TellGatewayNotAnsweringYet(target_.where, limit);
    }
  }
}

// One poll over the live connections and the stop object, up to the next look, limit
// or connect's time.
WaitEnd Race::Wait() {
  pollfd fds[kMaxLegs + 1];
  int index[kMaxLegs];
  nfds_t n = 0;
  for (int i = 0; i < count_; ++i) {
    const Leg& leg = leg_[i];
    if (leg.state == LegState::kGone) continue;
    fds[n] = {leg.fd, leg.state == LegState::kConnecting ? static_cast<short>(POLLOUT) : leg.events, 0};
    index[n++] = i;
  }
  const nfds_t legCount = n;
  if (limits_.stop != nullptr) fds[n++] = {limits_.stop->fd(), POLLIN, 0};
  const uint64_t now = platform::TickCount64();
  const uint64_t until = NextWakeMs();
  const int timeout = until > now ? static_cast<int>(std::min<uint64_t>(until - now, INT_MAX)) : 0;
  const int r = ::poll(fds, n, timeout);
  if (r < 0 && errno != EINTR) return WaitEnd::kFailed;
  const uint64_t after = platform::TickCount64();
  if (r > 0 && limits_.stop != nullptr && fds[legCount].revents != 0) return WaitEnd::kStopped;
  for (nfds_t k = 0; r > 0 && k < legCount; ++k) {
    if (fds[k].revents == 0) continue;
    leg_[index[k]].ready = true;
    lastMoveMs_ = after;
  }
  WatchConnects(after);
  // A race whose last connect just timed out ended on that failure, not on its limits.
  if (!AnyAlive()) return WaitEnd::kGoOn;
  if (limits_.idleLimitMs != 0 && after >= lastMoveMs_ + limits_.idleLimitMs) return WaitEnd::kIdle;
  if (limits_.deadlineMs != 0 && after >= limits_.deadlineMs) return WaitEnd::kDeadline;
  if (after >= nextLookMs_) Look(after);
  return WaitEnd::kGoOn;
}

// What connection i shows within windowMs (the wait ends early on a stop, or at the
// race's deadline): the gateway's answer, its end, or nothing.
Race::Shown Race::WatchWithin(int i, uint64_t windowMs) {
  uint64_t until = platform::TickCount64() + windowMs;
  if (limits_.deadlineMs != 0) until = std::min(until, limits_.deadlineMs);
  for (;;) {
    if (HeardFromGateway(leg_[i].fd)) return Shown::kAnswer;
    const uint64_t now = platform::TickCount64();
    if (now >= until) return Shown::kNothing;
    pollfd fds[2] = {{leg_[i].fd, POLLIN, 0}, {limits_.stop != nullptr ? limits_.stop->fd() : -1, POLLIN, 0}};
    const int r = ::poll(fds, limits_.stop != nullptr ? 2 : 1, static_cast<int>(until - now));
    if (r < 0 && errno != EINTR) return Shown::kNothing;
    if (r > 0 && limits_.stop != nullptr && fds[1].revents != 0) {
      stopped_ = true;
      return Shown::kNothing;
    }
    if (r > 0 && fds[0].revents != 0) return HeardFromGateway(leg_[i].fd) ? Shown::kAnswer : Shown::kEnd;
  }
}

HandshakeRaceResult Race::Won(int winner) {
  HandshakeRaceResult result;
  result.winner = winner;
  // What the larger connections opened before the winner show: one that heard from the
  // gateway was slow, not lost; one still waiting is watched a while longer.
  bool heard = false;
  int waiting = -1;
  for (int i = 0; i < winner; ++i) {
    const Leg& leg = leg_[i];
    if (leg.state == LegState::kGone)
      heard = heard || leg.heard;
    else if (HeardFromGateway(leg.fd))
      heard = true;
    else if (waiting < 0)
      waiting = i;
  }
  bool lost = false;
  if (!heard && waiting >= 0) {
    // Well after the winner's whole handshake, and no less than a look's time.
    const uint64_t took = platform::TickCount64() - leg_[winner].startedMs;
    const uint64_t window = std::clamp<uint64_t>(2 * took, LookMs(), std::max<uint64_t>(tcpStepTimings.openStallMs, LookMs()));
    const Shown shown = WatchWithin(waiting, window);
    heard = shown == Shown::kAnswer;
    lost = shown == Shown::kNothing && !stopped_;
  }
  result.kept = steps_.Kept(winner, lost);
  if (lost) {
    // The waiting connection stays, without its TLS object, as what was learnt's witness.
    Leg& w = leg_[waiting];
    legs_->TakeSsl(waiting).reset();
    result.witness.fd = legs_->TakeSocket(waiting);
    result.witness.sinceMs = w.connectedMs;
    Move(waiting, LegState::kGone);
    if (!result.witness.fd.valid()) legs_->Drop(waiting);
  }
  const Leg& first = leg_[0];
  const uint64_t now = platform::TickCount64();
  if (first.connectedMs != 0 && ((winner == 0 && count_ > 1) || heard))
    NoteSlowGateway(key_, static_cast<uint32_t>(std::min<uint64_t>(now - first.connectedMs, UINT32_MAX)));
  DropAllBut(winner);
  // A connection beside the winner whose connect failed may have told the gateway
  // unreachable; the gateway answered, and that is no reason to show any more.
  ClearGatewayUnreachable();
  if (winner < count_ - 1) LogTcpSegmentSize(steps_.step(winner), steps_.ipv6(), limits_.name, gateway_.c_str(), "first answer");
  result.legs = count_;
  result.connected = true;
  return result;
}

HandshakeRaceResult Race::Lost(WaitEnd end) {
  if (end == WaitEnd::kIdle)
    LogError("The handshake of %s with %s is given up: nothing moved for %u s", limits_.name, gateway_.c_str(),
             (limits_.idleLimitMs + 500) / 1000);
  else if (end == WaitEnd::kDeadline)
    LogError("The handshake of %s with %s is given up: its time ran out before any connection finished it",
             limits_.name, gateway_.c_str());
  const Leg& first = leg_[0];
  if (count_ > 0 && first.state == LegState::kConnecting) {
    firstFailure_ = HandshakeLegFailure::kConnect;
    connectError_ = end == WaitEnd::kStopped ? ECANCELED : ETIMEDOUT;
  } else if (count_ > 0 && first.state == LegState::kHandshaking) {
    firstFailure_ = HandshakeLegFailure::kHandshake;
  }
  if (end != WaitEnd::kGoOn) lastError_ = SSL_ERROR_SYSCALL;
  DropAllBut(-1);
  HandshakeRaceResult result;
  result.legs = count_;
  result.connected = connected_;
  result.firstFailure = firstFailure_;
  result.connectError = connectError_;
  result.kept = steps_.Kept(-1, false);
  result.sslError = lastError_;
  return result;
}

HandshakeRaceResult Race::Run(const char* firstCause) {
  const bool learnt = steps_.nextStep() > 0;
  const uint64_t start = platform::TickCount64();
  lastMoveMs_ = start;
  nextLookMs_ = start + LookMs();
  if (!Open(learnt ? firstCause : nullptr)) return Lost(WaitEnd::kGoOn);
  for (;;) {
    for (int i = 0; i < count_; ++i) {
      Leg& leg = leg_[i];
      if (!leg.ready) continue;
      if (leg.state == LegState::kConnecting) {
        leg.ready = false;
        FinishConnect(i, platform::TickCount64());
      }
      if (leg.state == LegState::kHandshaking && leg.ready && Drive(i)) return Won(i);
    }
    if (!AnyAlive()) return Lost(WaitEnd::kGoOn);
    const WaitEnd end = Wait();
    if (end != WaitEnd::kGoOn) return Lost(end);
  }
}

}  // namespace

HandshakeRaceResult RaceTlsHandshakes(const HandshakeTarget& target, int firstStep, HandshakeLegs* legs,
                                      const HandshakeRaceLimits& limits, const char* firstCause) {
  Race race(target, firstStep, legs, limits);
  return race.Run(firstCause);
}
