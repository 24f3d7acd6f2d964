#include "client/net/tcp_handshake_steps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "client/core/log.h"
#include "platform/tcp_progress.h"
#include "platform/thread.h"

TcpStepTimingsRecord tcpStepTimings;

bool TcpGatewayKey::operator==(const TcpGatewayKey& other) const {
  return family == other.family && std::memcmp(address, other.address, sizeof address) == 0;
}

TcpGatewayKey TcpGatewayKeyOf(const sockaddr* address) {
  TcpGatewayKey key;
  if (address == nullptr) return key;
  if (address->sa_family == AF_INET) {
    key.family = AF_INET;
    std::memcpy(key.address, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    key.family = AF_INET6;
    std::memcpy(key.address, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  }
  return key;
}

TcpGatewayKey TcpGatewayKeyOfText(const char* numeric) {
  TcpGatewayKey key;
  if (numeric == nullptr) return key;
  if (::inet_pton(AF_INET, numeric, key.address) == 1)
    key.family = AF_INET;
  else if (::inet_pton(AF_INET6, numeric, key.address) == 1)
    key.family = AF_INET6;
  else
    key = TcpGatewayKey{};
  return key;
}

std::string TcpGatewayKeyText(const TcpGatewayKey& key) {
  char text[INET6_ADDRSTRLEN] = "";
  if (key.family != 0) ::inet_ntop(key.family, key.address, text, sizeof text);
  return text;
}

namespace {

bool SocketIsIpv6(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6;
}

bool Elapsed(uint64_t sinceMs, uint64_t nowMs, uint64_t limitMs) { return nowMs >= sinceMs && nowMs - sinceMs >= limitMs; }

// The gateway's close takes a place in the sequence, counted as a byte received: it is
// no answer.
bool Heard(const platform::TcpProgress& progress) { return progress.bytesReceived > (progress.established ? 0u : 1u); }

}  // namespace

bool HeardFromGateway(int fd) {
  platform::TcpProgress progress;
  return platform::ReadTcpProgress(fd, &progress) && Heard(progress);
}

TcpHandshakeSteps::TcpHandshakeSteps(int firstStep, uint32_t firstWaitMs) : next_(firstStep), firstWaitMs_(firstWaitMs) {}

void TcpHandshakeSteps::Connected(int fd, uint64_t nowMs) {
  if (legs_ >= kMaxLegs) return;
  steps_[legs_++] = next_;
  ipv6_ = SocketIsIpv6(fd);
  stalled_ = false;
  watch_ = TcpStallWatch{};
  platform::TcpProgress progress;
  Judge(fd, nowMs, &progress);
}

uint32_t TcpHandshakeSteps::SilenceLimitMs() const {
  const uint32_t stall = tcpStepTimings.openStallMs;
  if (legs_ <= 1) return std::max(stall, firstWaitMs_);
  // The connection beside the first heard nothing either: a slow gateway grows likelier
  // than a path narrower still with each one.
  return stall * static_cast<uint32_t>(legs_);
}

bool TcpHandshakeSteps::Judge(int fd, uint64_t nowMs, platform::TcpProgress* progress) {
  if (!platform::ReadTcpProgress(fd, progress)) return false;
  TcpStallContext context;
  context.handshake = true;
  context.limitMs = SilenceLimitMs();
  if (JudgeTcpProgress(&watch_, *progress, nowMs, context) == TCP_STALLED) return true;
  // The gateway's answer comes, and its full-size segments do not: no slowness.
  return watch_.gapOpen && Elapsed(watch_.gapSinceMs, nowMs, tcpStepTimings.openStallMs);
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

int TcpHandshakeSteps::Kept(int winner, bool lost) const {
  if (winner < 0 || winner >= legs_) return legs_ > 0 ? steps_[0] : next_;
  return lost ? steps_[winner] : steps_[0];
}

namespace {

// What the handshakes learnt about one gateway. The handshakes that note and read it
// (the control connection's, the certificate read's) and the data tunnel's opens, which
// read it, run on threads of their own.
struct GatewayRecord {
  TcpGatewayKey key;
  uint64_t lastUse = 0;
  int learntStep = 0;
  uint64_t learntAtMs = 0;
  // What a withdrawal of the step learnt with the witness brings back.
  int formerStep = 0;
  uint64_t formerAtMs = 0;
  TcpStepWitness witness;
  uint64_t witnessUntilMs = 0;
  // The longest a connection waited for the gateway's answer in this session attempt,
  // when that showed it slow; 0 when it did not.
  uint32_t slowAnswerMs = 0;
};

constexpr int kGatewayRecords = 8;

std::mutex recordsLock;
GatewayRecord records[kGatewayRecords];
uint64_t uses = 0;

// The gateway's record; with make, a new one in place of the one used longest ago.
// Null for no gateway, or without make when none is kept.
GatewayRecord* Find(const TcpGatewayKey& key, bool make) {
  if (key.family == 0) return nullptr;
  GatewayRecord* oldest = &records[0];
  for (GatewayRecord& r : records) {
    if (r.key.family != 0 && r.key == key) {
      r.lastUse = ++uses;
      return &r;
    }
    if (r.lastUse < oldest->lastUse) oldest = &r;
  }
  if (!make) return nullptr;
  *oldest = GatewayRecord{};
  oldest->key = key;
  oldest->lastUse = ++uses;
  return oldest;
}

// The witness's answer, if it came, withdraws the step learnt with it; a witness whose
// time is up, or whose connection ended unanswered, proves nothing more.
void Settle(GatewayRecord* r, uint64_t nowMs) {
  TcpStepWitness& w = r->witness;
  if (!w.fd.valid()) return;
  platform::TcpProgress progress;
  const bool known = platform::ReadTcpProgress(w.fd.get(), &progress);
  if (known && Heard(progress)) {
    LogInfo("TCP segment size learnt for %s withdrawn: the connection that waited was answered after all",
            TcpGatewayKeyText(r->key).c_str());
    r->learntStep = r->formerStep;
    r->learntAtMs = r->formerAtMs;
    const uint64_t waited = nowMs > w.sinceMs ? nowMs - w.sinceMs : 0;
    r->slowAnswerMs = std::max<uint32_t>(r->slowAnswerMs, static_cast<uint32_t>(std::min<uint64_t>(waited, UINT32_MAX)));
    w = TcpStepWitness{};
  } else if (!known || !progress.established || nowMs >= r->witnessUntilMs) {
    w = TcpStepWitness{};
  }
}

// The raise times passed since the step was learnt; -1 when it counts for nothing now.
int64_t RaisesSinceLearnt(const GatewayRecord& r, uint64_t nowMs) {
  const uint32_t raiseMs = tcpStepTimings.raiseMs;
  if (r.learntStep <= 0 || raiseMs == 0 || nowMs < r.learntAtMs) return -1;
  const uint64_t raises = (nowMs - r.learntAtMs) / raiseMs;
  return raises >= static_cast<uint64_t>(r.learntStep) ? -1 : static_cast<int64_t>(raises);
}

int StepNow(const GatewayRecord& r, uint64_t nowMs) {
  const int64_t raises = RaisesSinceLearnt(r, nowMs);
  return raises < 0 ? 0 : r.learntStep - static_cast<int>(raises);
}

}  // namespace

int LearntTcpStep(const TcpGatewayKey& gateway, uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(recordsLock);
  GatewayRecord* r = Find(gateway, false);
  if (r == nullptr) return 0;
  Settle(r, nowMs);
  return StepNow(*r, nowMs);
}

void NoteTcpStep(const TcpGatewayKey& gateway, int step, uint64_t nowMs, TcpStepWitness witness) {
  std::lock_guard<std::mutex> guard(recordsLock);
  GatewayRecord* r = Find(gateway, true);
  if (r == nullptr) return;
  Settle(r, nowMs);
  const int before = StepNow(*r, nowMs);
  if (witness.fd.valid() && step > before) {
    r->formerStep = r->learntStep;
    r->formerAtMs = r->learntAtMs;
    r->witness = std::move(witness);
    r->witnessUntilMs = nowMs + tcpStepTimings.witnessMs;
  }
  // A handshake that kept the step it was given proves no more than the one that taught
  // it: the raises go on from that one's time, however often connections are made.
  const int64_t raises = RaisesSinceLearnt(*r, nowMs);
  if (step > 0 && raises >= 0 && step == before) {
    r->learntAtMs += static_cast<uint64_t>(raises) * tcpStepTimings.raiseMs;
    r->learntStep = step;
    return;
  }
  r->learntStep = step;
  r->learntAtMs = nowMs;
}

void SettleTcpStepWitnesses(uint64_t nowMs) {
  std::lock_guard<std::mutex> guard(recordsLock);
  for (GatewayRecord& r : records) Settle(&r, nowMs);
}

uint32_t SlowGatewayWaitMs(const TcpGatewayKey& gateway) {
  std::lock_guard<std::mutex> guard(recordsLock);
  GatewayRecord* r = Find(gateway, false);
  if (r == nullptr) return 0;
  Settle(r, platform::TickCount64());
  return r->slowAnswerMs == 0 ? 0 : r->slowAnswerMs + tcpStepTimings.openStallMs;
}

void NoteSlowGateway(const TcpGatewayKey& gateway, uint32_t answerMs) {
  std::lock_guard<std::mutex> guard(recordsLock);
  GatewayRecord* r = Find(gateway, true);
  if (r != nullptr) r->slowAnswerMs = std::max(r->slowAnswerMs, std::max<uint32_t>(answerMs, 1));
}

void ForgetSlowGateways() {
  std::lock_guard<std::mutex> guard(recordsLock);
  for (GatewayRecord& r : records) r.slowAnswerMs = 0;
}

void LogTcpSegmentSize(int step, bool ipv6, const char* name, const char* gateway, const char* cause) {
  const uint32_t size = TcpSegmentSizeOfStep(step, ipv6);
  if (size == 0)
    LogInfo("TCP segment size is the path's own for %s to %s, cause %s", name, gateway, cause);
  else
    LogInfo("TCP segment size is %u for %s to %s, cause %s", size, name, gateway, cause);
}
