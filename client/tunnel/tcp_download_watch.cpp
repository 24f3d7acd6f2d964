#include "client/tunnel/tcp_download_watch.h"

#include <algorithm>

DownloadWatchActions TcpDownloadWatch::Start(std::span<const uint32_t> candidates, const DownloadWatchTiming& timing,
                                             uint64_t nowMs) {
  DownloadWatchActions out;
  candidateCount_ = static_cast<uint32_t>(std::min<size_t>(candidates.size(), kMaxProbeTargets));
  std::copy_n(candidates.begin(), candidateCount_, candidates_);
  timing_ = timing;
  target_ = silent_ = 0;
  noTargetSaid_ = false;
  upCame_ = downCame_ = upSeen_ = quiet_ = false;
  lastTrafficMs_ = 0;
  // Nothing to ask: said at once, as when none answers.
  Enter(candidateCount_ != 0 ? DownloadWatchState::kChoosingTarget : DownloadWatchState::kNoTarget, nowMs, &out);
  return out;
}

DownloadWatchActions TcpDownloadWatch::OnOpen(uint64_t nowMs) {
  DownloadWatchActions out;
  upCame_ = downCame_ = upSeen_ = quiet_ = false;
  if (candidateCount_ == 0) return out;
  Enter(target_ != 0 ? DownloadWatchState::kProbing : DownloadWatchState::kChoosingTarget, nowMs, &out);
  fresh_ = state_ == DownloadWatchState::kProbing;
  return out;
}

void TcpDownloadWatch::Enter(DownloadWatchState next, uint64_t nowMs, DownloadWatchActions* out) {
  state_ = next;
  fresh_ = false;
  sent_ = 0;
  nextDueMs_ = replyDueMs_ = 0;
  switch (next) {
    case DownloadWatchState::kChoosingTarget:
      rounds_ = 0;
      firstSequence_ = nextSequence_;
      SendRound(nowMs, out);
      break;
    case DownloadWatchState::kNoTarget:
      if (!noTargetSaid_) out->noTarget = true;
      noTargetSaid_ = true;
      // With no other answering, the one left out as silent may be the only one that
      // ever does: the next choice asks it as well.
      silent_ = 0;
      break;
    case DownloadWatchState::kProbing:
      firstSequence_ = nextSequence_;
      replyDueMs_ = nowMs + timing_.replyWaitMs;
      SendProbe(nowMs, out);
      break;
    case DownloadWatchState::kWatching:
    case DownloadWatchState::kIdle:
      break;
  }
}

void TcpDownloadWatch::Queue(uint32_t target, DownloadWatchActions* out) {
  if (out->probeCount < kMaxProbeTargets)
    out->probes[out->probeCount++] = {target, nextSequence_++, static_cast<uint16_t>(kTargetEchoBytes)};
}

void TcpDownloadWatch::SendRound(uint64_t nowMs, DownloadWatchActions* out) {
  ++rounds_;
  for (uint32_t i = 0; i < candidateCount_; ++i)
    if (candidates_[i] != silent_ || candidateCount_ == 1) Queue(candidates_[i], out);
  nextDueMs_ = nowMs + kProbeTimeoutMs;
}

void TcpDownloadWatch::SendProbe(uint64_t nowMs, DownloadWatchActions* out) {
  ++sent_;
  Queue(target_, out);
  nextDueMs_ = nowMs + timing_.replyWaitMs / kDownloadProbeTries;
}

bool TcpDownloadWatch::UpLately(uint64_t nowMs) const { return upSeen_ && nowMs - lastUpMs_ <= timing_.quietMs; }

void TcpDownloadWatch::TakeNotes(uint64_t nowMs) {
  const bool up = upCame_;
  const bool down = downCame_;
  upCame_ = downCame_ = false;
  if (up || down) lastTrafficMs_ = nowMs;
  if (up) {
    upSeen_ = true;
    lastUpMs_ = nowMs;
  }
  if (down) {
    // What came down may be the first of an answer whose rest is lost (a handshake's
    // last packet before the data): the silence after it counts when packets went up
    // lately.
    quiet_ = UpLately(nowMs);
    quietSinceMs_ = nowMs;
  } else if (up && !quiet_) {
    quiet_ = true;
    quietSinceMs_ = nowMs;
  }
}

DownloadWatchActions TcpDownloadWatch::OnReply(const ProbeReply& reply, uint64_t nowMs) {
  DownloadWatchActions out;
  if (reply.size != kTargetEchoBytes ||
      !ProbeSequenceWithin(reply.sequence, firstSequence_, static_cast<uint16_t>(nextSequence_ - firstSequence_)))
    return out;
  // A judgement's reply ends it at the next look, as anything that comes down does.
  if (state_ != DownloadWatchState::kChoosingTarget ||
      std::find(candidates_, candidates_ + candidateCount_, reply.from) == candidates_ + candidateCount_)
    return out;
  target_ = reply.from;
  out.chosenTarget = target_;
  Enter(DownloadWatchState::kWatching, nowMs, &out);
  return out;
}

DownloadWatchActions TcpDownloadWatch::OnLook(uint64_t nowMs, const DownloadLookFacts& facts) {
  DownloadWatchActions out;
  const bool downCame = downCame_;
  TakeNotes(nowMs);
  switch (state_) {
    case DownloadWatchState::kChoosingTarget:
      if (nowMs < nextDueMs_) break;
      if (rounds_ < kMaxProbes)
        SendRound(nowMs, &out);
      else
        Enter(DownloadWatchState::kNoTarget, nowMs, &out);
      break;
    case DownloadWatchState::kWatching:
      if (quiet_ && nowMs - quietSinceMs_ >= timing_.quietMs) Enter(DownloadWatchState::kProbing, nowMs, &out);
      break;
    case DownloadWatchState::kProbing:
      // What came down came in order: nothing holds the download back.
      if (downCame) {
        Enter(DownloadWatchState::kWatching, nowMs, &out);
      } else if (nowMs >= replyDueMs_) {
        // Asked again after another quiet time, while the user's packets still go up.
        quiet_ = UpLately(nowMs);
        quietSinceMs_ = nowMs;
        // Nothing large waits on a new connection: a reply that is not held back behind
        // a gap was never sent.
        if (fresh_ && facts.controlAnswers && !facts.gapSeen) {
          out.silentTarget = silent_ = target_;
          target_ = 0;
          Enter(DownloadWatchState::kChoosingTarget, nowMs, &out);
          break;
        }
        // With the control connection silent as well, the whole path is down, not its
        // large packets alone: the control keep-alives judge that.
        out.stalled = facts.controlAnswers;
        Enter(DownloadWatchState::kWatching, nowMs, &out);
      } else if (nowMs >= nextDueMs_ && sent_ < kDownloadProbeTries) {
        SendProbe(nowMs, &out);
      }
      break;
    case DownloadWatchState::kNoTarget:
    case DownloadWatchState::kIdle:
      break;
  }
  return out;
}
