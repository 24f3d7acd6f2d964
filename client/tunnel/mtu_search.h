#pragma once
// The path MTU search of a UDP tunnel, after RFC 8899 (datagram packetization layer
// path MTU discovery). A path may drop what is too large without a word (a black hole:
// no ICMP comes back, the kernel never learns). The far side answers echo requests sent
// through the tunnel (mtu_probe.h); a probe is one padded to the packet size being
// tried, and only the path can lose it for its size. Sizes here are packet sizes, as
// the adapter's MTU; the search works on those whose datagrams differ (the cipher's
// blocks), and never above the ceiling that the kernel's path MTU gives.
//
// States, moved only by Enter():
//   CHOOSING_TARGET  a small echo to each candidate (ProbeCandidates), a round at a
//                    time: the first candidate in their order that answers is the
//                    target; when the first one answers, at once. kMaxProbes rounds
//                    without an answer: DISABLED.
//   BASE             a probe of the base size (a path of kBasePathMtu bytes) confirms
//                    that the target answers at a size every path is meant to carry.
//                    Lost kMaxProbes times: ERROR.
//   SEARCHING        probes above the largest size confirmed: the ceiling first, then
//                    halving what lies between the largest size confirmed and the
//                    smallest lost. A size answered is confirmed; one lost kMaxProbes
//                    times is lost, and when it is no larger than the adapter's size the
//                    adapter falls back to the largest size confirmed at once. Nothing
//                    left between: SEARCH_COMPLETE, the adapter taking the largest size
//                    confirmed.
//   SEARCH_COMPLETE  the adapter's size is confirmed every kConfirmIntervalMs while
//                    the session carries traffic. Lost kMaxProbes times in a row, the
//                    path narrowed without a word: the adapter falls back to the base
//                    size at once and the search starts again (BASE, then SEARCHING
//                    below the size lost). Every kRaiseIntervalMs, when the session
//                    carried traffic meanwhile, the search looks above the adapter's
//                    size again (SEARCHING), up to the kernel's ceiling of the moment:
//                    a path that widened is used again. A quiet session is never
//                    probed.
//   ERROR            the base size gets no answer: the kernel's knowledge alone
//                    applies; the base is tried again every kConfirmIntervalMs while
//                    the session carries traffic.
//   DISABLED         no target: nothing is probed, the kernel's knowledge alone applies.
// In ERROR and DISABLED the adapter follows the kernel's path MTU back up every
// kRaiseIntervalMs (what the kernel learnt from ICMP expires): on a path still narrow,
// its next report lowers the adapter again.
//
// Timers: one deadline of each kind, the session's timer armed for the nearest
// (NextDueMs):
//   probe    kProbeTimeoutMs after each probe sent: no answer by then is one loss; the
//            size is tried again up to kMaxProbes times in all.
//   confirm  kConfirmIntervalMs, in SEARCH_COMPLETE and ERROR.
//   raise    kRaiseIntervalMs after the last search completed, in SEARCH_COMPLETE;
//            after entering ERROR or DISABLED, and then again, in those.
// What the kernel learns (ICMP, a send refused for its size) lowers the adapter
// elsewhere at once; the search hears of it (OnKernelLimit) and never probes above it.
#include <cstdint>
#include <span>

#include "client/net/ip_header.h"
#include "client/tunnel/mtu_probe.h"

constexpr uint32_t kMaxProbes = 3;
constexpr uint32_t kProbeTimeoutMs = 1000;
constexpr uint32_t kConfirmIntervalMs = 5000;
constexpr uint32_t kRaiseIntervalMs = 600000;
// The path every network is meant to carry (IPv6's minimum link MTU).
constexpr uint32_t kBasePathMtu = kIpv6MinimumMtu;
// The size of the echoes that choose the target (a ping's usual one).
constexpr uint32_t kTargetEchoBytes = 84;
// Candidates tried as the target at most.
constexpr uint32_t kMaxProbeTargets = 8;

enum class PmtuState { kDisabled, kChoosingTarget, kBase, kSearching, kSearchComplete, kError };

// What the search asks of the session after each event.
struct PmtuActions {
  ProbeRequest probes[kMaxProbeTargets];
  uint32_t probeCount = 0;
  uint32_t adapterSize = 0;   // not 0: the adapter takes this packet size now
  bool fromKernel = false;    // ... because the kernel's path MTU rose, not by a probe
  uint32_t chosenTarget = 0;  // not 0: the target was chosen now (network byte order)
  bool noTarget = false;      // no candidate answered
};

class PmtuSearch {
 public:
  // Starts with the candidates in their order (network byte order; the first
  // kMaxProbeTargets), the packet size of the base path and the adapter's size now,
  // which the kernel's path MTU gave (the ceiling). No candidate: DISABLED.
  PmtuActions Start(std::span<const uint32_t> candidates, uint32_t baseSize, uint32_t adapterSize, uint64_t nowMs);
  PmtuActions OnReply(const ProbeReply& reply, uint64_t nowMs);
  // The session's timer: userPackets is the count of the user's packets both ways so
  // far, ceiling the packet size the kernel's path MTU gives now.
  PmtuActions OnTimer(uint64_t nowMs, uint64_t userPackets, uint32_t ceiling);
  // The kernel lowered the adapter to size.
  PmtuActions OnKernelLimit(uint32_t size, uint64_t nowMs);
  // The nearest deadline (milliseconds of the session's clock), 0 when none.
  uint64_t NextDueMs() const;
  PmtuState state() const { return state_; }
  // Whether replies are awaited: the receive path need not look for them otherwise.
  bool Listening() const { return state_ != PmtuState::kDisabled; }

 private:
  // The one place the state moves; runs the new state's first step.
  void Enter(PmtuState next, uint64_t nowMs, PmtuActions* out);
  void SendProbe(uint32_t size, uint64_t nowMs, PmtuActions* out);
  void SendRound(uint64_t nowMs, PmtuActions* out);
  void ProbeNext(uint64_t nowMs, PmtuActions* out);
  void Answered(uint64_t nowMs, PmtuActions* out);
  void Lost(uint64_t nowMs, PmtuActions* out);
  void RoundOver(uint64_t nowMs, PmtuActions* out);
  void Choose(uint32_t index, uint64_t nowMs, PmtuActions* out);
  void SetAdapter(uint32_t size, PmtuActions* out);

  PmtuState state_ = PmtuState::kDisabled;
  uint32_t candidates_[kMaxProbeTargets] = {};
  uint32_t candidateCount_ = 0;
  uint32_t answered_ = 0;  // a bit per candidate
  uint32_t round_ = 0;
  uint16_t roundFirst_ = 0;
  uint32_t target_ = 0;
  uint16_t nextSequence_ = 0;
  // The probe out: its size, the sequence of its first try, its tries so far.
  bool probing_ = false;
  uint32_t probeSize_ = 0;
  uint16_t probeFirst_ = 0;
  uint32_t tries_ = 0;
  // Sizes: the base, the kernel's ceiling, the adapter's size now, the largest
  // confirmed, the size tried first, and the smallest lost (nothing at or above it
  // fits).
  uint32_t base_ = 0;
  uint32_t ceiling_ = 0;
  uint32_t current_ = 0;
  uint32_t confirmed_ = 0;
  uint32_t top_ = 0;
  uint32_t lost_ = 0;
  uint64_t probeDue_ = 0;
  uint64_t confirmDue_ = 0;
  uint64_t raiseDue_ = 0;
  // The user's packets at the last confirmation's turn.
  uint64_t userPackets_ = 0;
};
