#pragma once
// The download direction of the TCP data tunnel on a path that loses large packets
// without a word. When only the gateway sends large segments (a download), the first
// one lost holds back everything behind it, while the client's own segments are small
// and acknowledged: the kernel's view of the connection shows nothing wrong. Only the
// far side can tell, so the watch asks it: a small echo request sent up through the
// connection is answered down through it, behind whatever the gateway has queued.
//
// States, moved only by Enter():
//   IDLE             not started: nothing is probed.
//   CHOOSING_TARGET  right after a connection opens, while no target has answered in
//                    the session, and after a target fell silent: a small echo to each
//                    candidate (ProbeCandidates; the one found silent left out while
//                    there are others, until a choice finds none), a round every
//                    kProbeTimeoutMs; the first candidate to answer is the target from
//                    then on. kMaxProbes rounds without an answer, or no candidate at
//                    all: NO_TARGET.
//   NO_TARGET        nothing is judged until the next open chooses again (said once).
//   WATCHING         nothing has come down for quietMs after the user's packets went up
//                    (the silence counts from the last message that came down, when
//                    packets went up within quietMs before it, else from the first
//                    packet up): PROBING. A connection that is simply quiet, or only
//                    receives, is never asked; one whose exchanges end is asked once
//                    after each.
//   PROBING          a small echo to the target, sent kDownloadProbeTries times over
//                    replyWaitMs. Its reply, or anything else that comes down, ends it
//                    (WATCHING). No reply by then while the control connection still
//                    answers: the download stalls (the verdict). While the control
//                    connection is silent too, the whole path is down, not its large
//                    packets alone: no verdict. Either way, while the user's packets
//                    still go up, the quiet time starts again.
//                    The first judgement of a new connection weighs the silence
//                    otherwise: nothing large is queued on it (the gateway learns the
//                    connection from the echo, the first thing up it), so a reply held
//                    back by a lost large segment shows as packets come behind a gap.
//                    No reply and no gap while the control connection answers: the
//                    target is silent, not the path narrow. No verdict; the target is
//                    chosen again (CHOOSING_TARGET), and the data tunnel undoes the
//                    size a verdict took just before.
// Each later open with a target goes to PROBING at once: the gateway learns which
// connection is the session's only from what comes up it, so a download can come back
// down only after that; and a new connection whose download still cannot pass is
// judged without waiting for the user's packets, which do not go up while their
// download is held back.
//
// Echoes and their replies are not the user's traffic: the send thread neither counts
// nor access-logs them, and the replies never reach the adapter. Nothing here
// allocates, logs or does I/O; the data tunnel carries out the actions.
#include <cstdint>
#include <span>

#include "client/tunnel/mtu_probe.h"
#include "client/tunnel/mtu_search.h"

// The echoes of one judgement, spread over its wait for a reply.
constexpr uint32_t kDownloadProbeTries = 3;

enum class DownloadWatchState { kIdle, kChoosingTarget, kNoTarget, kWatching, kProbing };

struct DownloadWatchTiming {
  uint32_t quietMs = 0;
  uint32_t replyWaitMs = 0;
};

// What the watch asks of the data tunnel after each event.
struct DownloadWatchActions {
  ProbeRequest probes[kMaxProbeTargets];
  uint32_t probeCount = 0;
  uint32_t chosenTarget = 0;  // not 0: the target was chosen now (network byte order)
  bool noTarget = false;      // no candidate answers: said once per session
  bool stalled = false;       // the download stalls: open the connection again, smaller
  uint32_t silentTarget = 0;  // not 0: this target fell silent, the path is not narrow
};

// What the data tunnel knows at a look besides the send thread's notes.
struct DownloadLookFacts {
  // The control connection answers its keep-alives.
  bool controlAnswers = true;
  // Packets came down the connection behind a gap (the kernel's out-of-order count):
  // something ahead of them was lost.
  bool gapSeen = false;
};

class TcpDownloadWatch {
 public:
  // The session's candidates in their order (network byte order; the first
  // kMaxProbeTargets). The data connection is open: the target is chosen now. What the
  // echoes carry is the data tunnel's to make (ProbeSession).
  DownloadWatchActions Start(std::span<const uint32_t> candidates, const DownloadWatchTiming& timing,
                             uint64_t nowMs);
  // A new data connection: what came and went before belongs to the old one.
  DownloadWatchActions OnOpen(uint64_t nowMs);
  // The send thread's notes between looks: the user's packets went up, a message came
  // down.
  void NoteUp() { upCame_ = true; }
  void NoteDown() { downCame_ = true; }
  // A reply to one of the session's echoes (NoteDown came first, as for any message):
  // during a choice, a candidate's reply to one of its echoes makes the target.
  DownloadWatchActions OnReply(const ProbeReply& reply, uint64_t nowMs);
  // The periodic look.
  DownloadWatchActions OnLook(uint64_t nowMs, const DownloadLookFacts& facts);

  DownloadWatchState state() const { return state_; }
  // Whether replies to the session's echoes are taken off the inbound packets (late
  // ones too: none reaches the adapter).
  bool Listening() const { return candidateCount_ != 0; }
  uint32_t target() const { return target_; }
  // When the user's packets last went either way, as the notes taken at the looks tell
  // (0: not since the start).
  uint64_t lastTrafficMs() const { return lastTrafficMs_; }

 private:
  // The one place the state moves; runs the new state's first step.
  void Enter(DownloadWatchState next, uint64_t nowMs, DownloadWatchActions* out);
  void SendRound(uint64_t nowMs, DownloadWatchActions* out);
  void SendProbe(uint64_t nowMs, DownloadWatchActions* out);
  void Queue(uint32_t target, DownloadWatchActions* out);

  DownloadWatchState state_ = DownloadWatchState::kIdle;
  DownloadWatchTiming timing_;
  uint32_t candidates_[kMaxProbeTargets] = {};
  uint32_t candidateCount_ = 0;
  uint32_t target_ = 0;
  // The last target found silent: left out of the choices until one finds no target.
  uint32_t silent_ = 0;
  bool noTargetSaid_ = false;
  // The judgement under way is the first of a new connection.
  bool fresh_ = false;
  uint16_t nextSequence_ = 0;
  // The echoes of the round or the judgement under way: the sequence of the first, how
  // many went, when the next goes (or the round ends), and when the judgement ends.
  uint16_t firstSequence_ = 0;
  uint32_t sent_ = 0;
  uint32_t rounds_ = 0;
  uint64_t nextDueMs_ = 0;
  uint64_t replyDueMs_ = 0;
  // Takes the notes of the send thread at a look: when the user's packets last went up,
  // and whether (since when) the connection is silent after them.
  void TakeNotes(uint64_t nowMs);
  // Whether the user's packets went up within quietMs.
  bool UpLately(uint64_t nowMs) const;
  bool upCame_ = false;
  bool downCame_ = false;
  bool upSeen_ = false;
  uint64_t lastUpMs_ = 0;
  bool quiet_ = false;
  uint64_t quietSinceMs_ = 0;
  uint64_t lastTrafficMs_ = 0;
};
