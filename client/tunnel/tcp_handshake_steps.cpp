/*
 * Carries a TLS handshake's segment-size step across its tries and across connections to the
 * gateway. A TcpHandshakeSteps starts at the step shared under learntLock. Connected takes the
 * first look at each new connection, Stalls records a smaller step when the stall watch finds the
 * handshake stalled, and only StepDown, after a failed try, moves to that step. Done stores the
 * step with its time for the next connection.
 */
#include "client/tunnel/tcp_handshake_steps.h"

#include <sys/socket.h>

#include <mutex>

#include "client/core/log.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/tcp_progress.h"
#include "platform/thread.h"

namespace {

// The handshakes that note the step they needed (the control connection's, the
// certificate read's) and the data tunnel's first open, which reads it, run on threads
// of their own.
std::mutex learntLock;
// The last noted step and when it was noted; 0 means every new connection starts at step 0.
int learntStep = 0;
uint64_t learntAtMs = 0;

bool SocketIsIpv6(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
}

}  // namespace

TcpHandshakeSteps::TcpHandshakeSteps(uint64_t nowMs) : step_(LearntTcpStep(nowMs)) {}

uint32_t TcpHandshakeSteps::LookMs() { return tunnelSettings.tcpStallLookMs; }

void TcpHandshakeSteps::Connected(int fd, uint64_t nowMs) {
  ipv6_ = SocketIsIpv6(fd);
  // Clears the pending request and the watch, so a look at the old connection cannot move the new
  // one's step.
  asked_ = -1;
  watch_ = TcpStallWatch{};
  Stalls(fd, nowMs);
}

bool TcpHandshakeSteps::Stalls(int fd, uint64_t nowMs) {
  platform::TcpProgress progress;
  if (!platform::ReadTcpProgress(fd, &progress)) return false;
  TcpStallContext context;
  context.handshake = true;
  context.limitMs = tunnelSettings.tcpOpenStallMs;
  if (JudgeTcpProgress(&watch_, progress, nowMs, context) != TCP_STALLED) return false;
  // A negative result means no smaller size is left; asked_ stays negative and the look returns
  // false.
  asked_ = TcpStepBelow(step_, progress.segmentSize, ipv6_);
  return asked_ >= 0;
}

bool TcpHandshakeSteps::StepDown() {
  if (asked_ < 0) return false;
  step_ = asked_;
  asked_ = -1;
  return true;
}

void TcpHandshakeSteps::Done(uint64_t nowMs) const { NoteTcpStep(step_, nowMs); }

int LearntTcpStep(uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(learntLock);
  if (learntStep <= 0) return 0;
  const uint32_t raiseMs = tunnelSettings.tcpSegmentRaiseMs;
  // Example: step 3 noted 130000 ms ago with raiseMs 60000 gives 2 raises, so step 1; from 180000
  // ms on, 0. A clock before the note gives 0.
  if (raiseMs == 0 || nowMs < learntAtMs) return 0;
  const uint64_t raises = (nowMs - learntAtMs) / raiseMs;
  return raises >= static_cast<uint64_t>(learntStep) ? 0 : learntStep - static_cast<int>(raises);
}

void NoteTcpStep(int step, uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(learntLock);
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

bool HandshakeStallsNow(void* steps, int fd) {
  return static_cast<TcpHandshakeSteps*>(steps)->Stalls(fd, platform::TickCount64());
}

// Looks only while the handshake runs; otherwise false without reading the socket.
bool HandshakeStalls(void* steps, int fd, bool handshake) { return handshake && HandshakeStallsNow(steps, fd); }
