#pragma once
// The path MTU search of a UDP tunnel, after RFC 8899 (datagram packetization layer
// path MTU discovery). A path may drop what is too large without a word (a black hole:
// no ICMP comes back), and what does come back (ICMP, a lost probe, a silent target) is
// a hint, acted on only with evidence. The far side answers echo requests sent through
// the tunnel (mtu_probe.h); a probe is one padded to the packet size being tried. Sizes
// here are packet sizes, as the adapter's MTU; the search works on those whose
// datagrams differ (the cipher's blocks), never above the first link's (the ceiling).
//
// Evidence. A trial tries one or more sizes: every kProbeTryMs a try sends each size not
// answered yet with a small echo (kTargetEchoBytes) beside it, kTrialTries tries in
// all. A size is answered by a reply to any of its tries, late ones included. When the
// trial is over, a size without a reply is
//   lost      when the small echoes of at least kLossEvidence tries were answered;
//   unclear   when fewer small echoes were answered: a path too lossy to tell;
//   silent    when nothing of the trial was answered at all: the target fell silent,
//             which tells nothing of the sizes.
// Only a lost size (or a validated ICMP report whose size a probe answers) moves the
// adapter down; unclear and silent ones never do. The gateway's packets prove the way
// they came, down, and nothing of the way up, where a probe goes first: a size they
// show is never a size confirmed for the adapter (the user's packets go up too), only
// for what a SYN going up may announce (SynLimit) and for telling a target that stopped
// answering large echoes from a path that narrowed (BASE).
//
// States, moved only by Enter():
//   CHOOSING_TARGET  a small echo to each candidate (ProbeCandidates), a round every
//                    kProbeTimeoutMs: the first candidate in their order that answers is
//                    the target; when the first one answers, at once. kMaxProbes rounds
//                    without an answer: ERROR (the adapter keeps its size), at the
//                    session's start as after a target fell silent.
//   BASE             a trial of the base size (a path of kBasePathMtu bytes), sent to the
//                    target and to every other candidate (a target may answer small echoes
//                    only), and of the steps below it (paths of 1024 and 576 bytes, for a
//                    gateway reached over IPv4). The base answered (by another candidate:
//                    it becomes the target): SEARCHING. The base lost: the adapter takes
//                    the largest step answered and SEARCHING goes on below the base.
//                    Unclear, or no step answered either where no size was lost before
//                    (no path is that narrow): ERROR, the target cannot size the path.
//                    The adapter's size lost and no step answered: while the gateway's
//                    packets of the base's size arrive, the target stopped answering
//                    large echoes, and the adapter goes no lower than the base (ERROR);
//                    else the adapter takes the smallest step (ERROR).
//                    After a validated report of a path below the base, the trial is of
//                    the report's size and the steps instead, and the first answered is
//                    the adapter's at once: SEARCHING then looks above it again (a report
//                    alone never keeps the adapter below the base).
//   SEARCHING        a trial of one size at a time above the largest size confirmed: the
//                    size a validated report gave, then a size lost in SEARCH_COMPLETE
//                    once more (loss is no narrowness until it repeats), then the
//                    ceiling, then halving what lies between the largest size confirmed
//                    and the smallest lost. A lost size at or below the adapter's makes
//                    the adapter fall to the largest size confirmed at once. Nothing left
//                    between: SEARCH_COMPLETE, the adapter taking the largest size
//                    confirmed (down only where a loss or a validated report excluded its
//                    size).
//   SEARCH_COMPLETE  while traffic flows, a trial of the adapter's size every
//                    kConfirmIntervalMs, the gateway's packets of that size or not.
//                    Lost: the path narrowed without a word; BASE, the adapter
//                    falling to the base or the largest step as soon as one is answered,
//                    then SEARCHING. A validated report of a smaller size: a trial of
//                    that size; answered, the adapter takes it (below the base: BASE).
//                    Every kRaiseIntervalMs with traffic: SEARCHING above the adapter's
//                    size up to the ceiling. A quiet session is never probed.
//   ERROR            no target sizes the path (no candidate answers, at the start or
//                    after the target fell silent; or the target answers no probe of the
//                    base, or stopped answering large echoes). The adapter keeps its size
//                    (above); a validated report lowers it (never
//                    below the base); every kRaiseIntervalMs it follows the kernel's path
//                    MTU back up, never above a size probes found lost; with traffic
//                    the target is chosen again, kRetryIntervalMs after entering, or
//                    until the path was sized once kConfirmIntervalMs, then twice as
//                    long each time up to kRetryIntervalMs. The raise keeps its
//                    deadline across those retries.
//   DISABLED         there is no candidate: as ERROR, without retries.
// A silent target in any trial: CHOOSING_TARGET, the adapter keeping its size.
//
// Timers: one deadline of each kind, the session's timer armed for the nearest
// (NextDueMs):
//   try      kProbeTryMs after each try (a round, while choosing); after the last try,
//            the trial's verdict.
//   confirm  kConfirmIntervalMs, in SEARCH_COMPLETE and ERROR: the turn at which the
//            session's traffic is looked at.
//   retry    after entering ERROR (above), at the confirm turns.
//   raise    kRaiseIntervalMs after the last search completed, in SEARCH_COMPLETE;
//            after entering ERROR (kept across its retries) or DISABLED, in those.
// Until the path was sized once (the first SEARCH_COMPLETE, or an ERROR that leaves the
// size to the kernel: a target unfit, or no answer through the quick retries), what a
// SYN announces is held to the largest size that crossed the path the way its segments
// will come, at least the smallest step (SynLimit): a connection opened then keeps its
// MSS for life. A SYN going up sizes what comes down: a probe answered or a packet of
// the gateway's shows it. A SYN coming down sizes what goes up: only a probe answered
// (it went up first) shows it.
// The first link's limit (a send the kernel refused for its size) is a fact: the session
// lowers the adapter at once and the search probes above it no more (OnLinkLimit) until
// its next raise turn, when the link may have widened.
#include <cstdint>
#include <span>

#include "client/net/ip_header.h"
#include "client/net/tcp_mss.h"
#include "client/tunnel/mtu_probe.h"

// The choice of a target: rounds of small echoes.
constexpr uint32_t kMaxProbes = 3;
constexpr uint32_t kProbeTimeoutMs = 1000;
// A trial: its tries, their spacing, and the tries whose small echo must be answered for
// a size without a reply to count as lost. Eight seconds in all: long enough for a lossy
// mobile path (a random loss of 10% each way leaves a size unanswered by all eight tries
// once in half a million), short enough that a path that narrowed is carried again well
// within half a minute.
constexpr uint32_t kTrialTries = 8;
constexpr uint32_t kProbeTryMs = 1000;
constexpr uint32_t kLossEvidence = 3;
constexpr uint32_t kConfirmIntervalMs = 5000;
constexpr uint32_t kRetryIntervalMs = 30000;
constexpr uint32_t kRaiseIntervalMs = 600000;
// The path every network is meant to carry (IPv6's minimum link MTU).
constexpr uint32_t kBasePathMtu = kIpv6MinimumMtu;
// Steps below the base at most (paths of 1024 and 576 bytes).
constexpr uint32_t kMaxPathSteps = 2;
// The size of the small echoes (a ping's usual one).
constexpr uint32_t kTargetEchoBytes = 84;
// Candidates tried as the target at most.
constexpr uint32_t kMaxProbeTargets = 8;
// Probes asked for by one event at most: a try of the base trial (the base to every
// candidate, the steps, the small echo).
constexpr uint32_t kMaxProbesPerTurn = kMaxProbeTargets + kMaxPathSteps + 1;

enum class PmtuState { kDisabled, kChoosingTarget, kBase, kSearching, kSearchComplete, kError };

// The packet sizes a search works with.
struct PmtuSizes {
  uint32_t base = 0;                     // of a kBasePathMtu path
  uint32_t steps[kMaxPathSteps] = {};   // of the paths below it, largest first
  uint32_t stepCount = 0;
  uint32_t ceiling = 0;                  // the most the first link carries
};

// Why the search gives the adapter a size.
enum class PmtuCause {
  kProbe,   // probes showed it
  kReport,  // a validated ICMP report gave it (and a probe answered it, where one can)
  kKernel,  // the kernel's path MTU rose to it, where no probe can tell
};

// What the search has to say, once per event (the session logs it).
enum class PmtuNote {
  kNone,
  kNoTarget,       // no candidate answers: the path MTU comes from the kernel alone
  kSilentTarget,   // the target fell silent: the adapter keeps its size, another is chosen
  kTargetUnfit,    // the target does not answer the base size: the kernel alone
  // The target answers small echoes only, no more large ones, while the gateway's
  // packets of noteSize bytes arrive: the adapter goes no lower than noteFloor, the
  // kernel alone above it.
  kTargetRefusesLarge,
};

// What the search asks of the session after each event.
struct PmtuActions {
  ProbeRequest probes[kMaxProbesPerTurn];
  uint32_t probeCount = 0;
  uint32_t adapterSize = 0;  // not 0: the adapter takes this packet size now
  PmtuCause cause = PmtuCause::kProbe;
  uint32_t chosenTarget = 0;  // not 0: a new target was chosen now (network byte order)
  PmtuNote note = PmtuNote::kNone;
  uint32_t noteTarget = 0;  // the target the note is about (network byte order)
  uint32_t noteSize = 0;
  uint32_t noteFloor = 0;
};

class PmtuSearch {
 public:
  // Starts with the candidates in their order (network byte order; the first
  // kMaxProbeTargets), the sizes, and the adapter's size now (which the kernel's path MTU
  // gave: a hint). No candidate: DISABLED.
  PmtuActions Start(std::span<const uint32_t> candidates, const PmtuSizes& sizes, uint32_t adapterSize,
                    uint64_t nowMs);
  PmtuActions OnReply(const ProbeReply& reply, uint64_t nowMs);
  // The session's timer: userPackets is the count of the user's packets both ways so
  // far, kernelSize the packet size the kernel's path MTU gives now (a hint).
  PmtuActions OnTimer(uint64_t nowMs, uint64_t userPackets, uint32_t kernelSize);
  // The first link carries no packet larger than size (the session lowered the adapter
  // to it already).
  PmtuActions OnLinkLimit(uint32_t size, uint64_t nowMs);
  // A validated ICMP report: the path carries no packet larger than size.
  PmtuActions OnReport(uint32_t size, uint64_t nowMs);
  // A packet of size came from the gateway (the largest of a batch): the path carries it.
  void NoteInbound(uint32_t size);
  // The largest packet size a TCP SYN crossing the adapter that way may announce
  // segments for, 0 when the adapter's size alone limits it.
  uint32_t SynLimit(SynWay way) const;
  // The nearest deadline (milliseconds of the session's clock), 0 when none.
  uint64_t NextDueMs() const;
  PmtuState state() const { return state_; }
  // Whether replies are awaited: the receive path need not look for them otherwise.
  bool Listening() const { return state_ != PmtuState::kDisabled; }

 private:
  // One size of a trial to one target, and whether a reply came.
  struct Tried {
    uint32_t size;
    uint32_t target;
    bool answered;
  };
  enum class Verdict { kAnswered, kLost, kUnclear, kSilent };
  static constexpr uint32_t kMaxTried = kMaxProbeTargets + kMaxPathSteps;

  // The one place the state moves; runs the new state's first step.
  void Enter(PmtuState next, uint64_t nowMs, PmtuActions* out);
  void Queue(uint32_t target, uint32_t size, PmtuActions* out);
  void SendRound(uint64_t nowMs, PmtuActions* out);
  void RoundOver(uint64_t nowMs, PmtuActions* out);
  void Choose(uint32_t index, uint64_t nowMs, PmtuActions* out);
  // Trials.
  void BeginTrial();
  void AddToTrial(uint32_t size, uint32_t target);
  void Try(uint64_t nowMs, PmtuActions* out);
  void EndTrial();
  Verdict VerdictOf(const Tried& tried) const;
  void OnAnswered(const Tried& tried, uint64_t nowMs, PmtuActions* out);
  void Judge(uint64_t nowMs, PmtuActions* out);
  void JudgeBase(uint64_t nowMs, PmtuActions* out);
  void JudgeSearch(uint64_t nowMs, PmtuActions* out);
  void JudgeComplete(uint64_t nowMs, PmtuActions* out);
  void Silent(uint64_t nowMs, PmtuActions* out);
  // ERROR: the target cannot size the path, the kernel's path MTU holds.
  void Unfit(PmtuNote note, uint64_t nowMs, PmtuActions* out);
  void FallBelowBase(uint32_t size, uint64_t nowMs, PmtuActions* out);
  void Say(PmtuNote note, uint32_t target, PmtuActions* out) const;
  // Searching.
  void ProbeNext(uint64_t nowMs, PmtuActions* out);
  void SetAdapter(uint32_t size, PmtuCause cause, PmtuActions* out);

  PmtuState state_ = PmtuState::kDisabled;
  uint32_t candidates_[kMaxProbeTargets] = {};
  uint32_t candidateCount_ = 0;
  // CHOOSING_TARGET's, set when it is entered: the candidates that answered (a bit
  // each), the rounds sent, the sequence of its first echo.
  struct Choice {
    uint32_t answered = 0;
    uint32_t round = 0;
    uint16_t first = 0;
  };
  Choice choice_;
  // 0 until a candidate is first chosen; kept when it falls silent.
  uint32_t target_ = 0;
  uint16_t nextSequence_ = 0;

  // The trial under way.
  bool trialOn_ = false;
  Tried tried_[kMaxTried] = {};
  uint32_t triedCount_ = 0;
  uint16_t trialFirst_ = 0;
  uint32_t tries_ = 0;
  uint16_t smallSequences_[kTrialTries] = {};
  uint32_t smallAnswered_ = 0;  // a bit per try
  uint32_t largestIn_ = 0;      // the largest packet from the gateway since it began
  // In SEARCH_COMPLETE, a trial is of the adapter's size, or of a reported size below it.
  bool CheckingReport() const {
    return state_ == PmtuState::kSearchComplete && trialOn_ && tried_[0].size < current_;
  }

  // Sizes: the search's (base, steps, ceiling).
  PmtuSizes sizes_;
  // The sizes as the session started them, before any send was refused for its size: a
  // raise turn takes them again, as the first link may have widened since.
  PmtuSizes startSizes_;
  // The adapter's size now.
  uint32_t current_ = 0;
  // What probes and reports showed of the path (0: none): the largest size confirmed,
  // the smallest lost in this search (nothing at or above it is tried), the smallest
  // probes found lost with evidence (a black hole), the smallest a validated report
  // excluded.
  struct PathRecord {
    uint32_t confirmed = 0;
    uint32_t lost = 0;
    uint32_t blackHole = 0;
    uint32_t reported = 0;
    // A probe answered size.
    void Confirm(uint32_t size);
    // Whether a loss with evidence or a validated report rules size out.
    bool Excludes(uint32_t size) const;
  };
  PathRecord path_;
  // What SEARCHING tries before it halves, in this order, each once (0: none): the size
  // a validated report gave (below the base, BASE tries it too), a size lost in
  // SEARCH_COMPLETE once more, the ceiling. Set on the way to SEARCHING, they wait
  // through a choice of the target, BASE and ERROR's retries; a search that completes
  // forgets them.
  struct TryFirst {
    uint32_t hint = 0;
    uint32_t recheck = 0;
    uint32_t top = 0;
  };
  TryFirst tryFirst_;
  // What the base trial (the next one, while the target is chosen) is for:
  enum class BaseTrial {
    kFresh,        // the path's size from the base up
    kFallingBack,  // the adapter's size is lost: it falls to whatever is answered first
    kBelowBase,    // so too, where a validated report put the path below the base: the
                   // trial tries the report's size and the steps instead
  };
  BaseTrial baseTrial_ = BaseTrial::kFresh;
  // What ERROR carries across its retries, from its first entry until a search
  // completes: whether the target is being chosen again (the raise keeps its deadline,
  // and what was said is not said again), what led to ERROR, and the wait for the next
  // retry (the full kRetryIntervalMs once the path was sized, shorter before).
  struct ErrorCarry {
    bool retrying = false;
    PmtuNote cause = PmtuNote::kNone;
    uint32_t retryDelayMs = 0;
  };
  ErrorCarry error_;
  // The path was sized once: SEARCH_COMPLETE, or an ERROR that leaves the size to the
  // kernel (a target unfit, or no answer through the quick retries).
  bool sized_ = false;
  // The largest size that crossed toward this host (a probe answered, a packet of the
  // gateway's), and the largest that crossed both ways (a probe answered): what a SYN
  // going up, and one coming down, may announce until the path is sized.
  struct Proven {
    uint32_t down = 0;
    uint32_t bothWays = 0;
  };
  Proven proven_;

  uint64_t tryDue_ = 0;
  uint64_t confirmDue_ = 0;
  uint64_t retryDue_ = 0;
  uint64_t raiseDue_ = 0;
  // The user's packets at the last look, and whether they moved since the last confirm
  // turn and in the turn before.
  uint64_t userPackets_ = 0;
  bool traffic_ = false;
  bool trafficBefore_ = false;
};
