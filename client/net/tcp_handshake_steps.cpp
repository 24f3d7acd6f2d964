#include "client/net/tcp_handshake_steps.h"

#include <sys/socket.h>

#include <mutex>

#include "client/core/log.h"
#include "platform/tcp_progress.h"

TcpStepTimingsRecord tcpStepTimings;

namespace {

// The handshakes that note the step they kept (the control connection's, the
// certificate read's) and the data tunnel's first open, which reads it, run on threads
// of their own.
std::mutex learntLock;
int learntStep = 0;
uint64_t learntAtMs = 0;

bool SocketIsIpv6(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
}

}  // namespace

void TcpHandshakeSteps::Connected(int fd, uint64_t nowMs) {
  if (legs_ >= kMaxLegs) return;
  steps_[legs_++] = next_;
  ipv6_ = SocketIsIpv6(fd);
  stalled_ = false;
  watch_ = TcpStallWatch{};
  platform::TcpProgress progress;
  Judge(fd, nowMs, &progress);
}

bool TcpHandshakeSteps::Judge(int fd, uint64_t nowMs, platform::TcpProgress* progress) {
  if (!platform::ReadTcpProgress(fd, progress)) return false;
  TcpStallContext context;
  context.handshake = true;
  context.limitMs = tcpStepTimings.openStallMs;
  return JudgeTcpProgress(&watch_, *progress, nowMs, context) == TCP_STALLED;
}

bool TcpHandshakeSteps::Stalls(int fd, uint64_t nowMs) {
  platform::TcpProgress progress;
  if (legs_ == 0 || stalled_ || !Judge(fd, nowMs, &progress)) return false;
  const int below = legs_ < kMaxLegs ? TcpStepBelow(steps_[legs_ - 1], progress.segmentSize, ipv6_) : -1;
  if (below < 0) return false;
  stalled_ = true;
  next_ = below;
  return true;
}

int TcpHandshakeSteps::Kept(int winner, bool earlierHeard) const {
  if (winner < 0 || winner >= legs_) return legs_ > 0 ? steps_[0] : next_;
  return earlierHeard ? steps_[0] : steps_[winner];
}

namespace {

// The raise times passed since the step was learnt; -1 when it counts for nothing now.
int64_t RaisesSinceLearnt(uint64_t nowMs) {
  const uint32_t raiseMs = tcpStepTimings.raiseMs;
  if (learntStep <= 0 || raiseMs == 0 || nowMs < learntAtMs) return -1;
  const uint64_t raises = (nowMs - learntAtMs) / raiseMs;
  return raises >= static_cast<uint64_t>(learntStep) ? -1 : static_cast<int64_t>(raises);
}

}  // namespace

int LearntTcpStep(uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(learntLock);
  const int64_t raises = RaisesSinceLearnt(nowMs);
  return raises < 0 ? 0 : learntStep - static_cast<int>(raises);
}

void NoteTcpStep(int step, uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(learntLock);
  // A handshake that kept the step it was given proves no more than the one that taught
  // it: the raises go on from that one's time, however often connections are made.
  const int64_t raises = RaisesSinceLearnt(nowMs);
  if (step > 0 && raises >= 0 && step == learntStep - static_cast<int>(raises)) {
    learntStep = step;
    learntAtMs += static_cast<uint64_t>(raises) * tcpStepTimings.raiseMs;
    return;
  }
  learntStep = step;
  learntAtMs = nowMs;
}

void LogTcpSegmentSize(int step, bool ipv6, const char* name, const char* gateway, const char* cause) {
  const uint32_t size = TcpSegmentSizeOfStep(step, ipv6);
  if (size == 0)
    LogInfo("TCP segment size is the path's own for %s to %s, cause %s", name, gateway, cause);
  else
    LogInfo("TCP segment size is %u for %s to %s, cause %s", size, name, gateway, cause);
}
