#include "client/tunnel/mtu_search.h"

#include <algorithm>
#include <bit>

#include "client/tunnel/packet_protection.h"

namespace {

// The packet sizes whose datagrams differ: the largest packet of each number of cipher
// blocks (the pad length and next header bytes take the last two). The smallest such
// size above size, and the largest below it (0: none).
uint32_t SizeAbove(uint32_t size) { return ((size + 2) / kCipherBlock + 1) * kCipherBlock - 2; }
uint32_t SizeBelow(uint32_t size) {
  const uint32_t blocks = (size + 1) / kCipherBlock;
  return blocks == 0 ? 0 : blocks * kCipherBlock - 2;
}

// The smaller of two limits where 0 is none.
uint32_t Least(uint32_t a, uint32_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

PmtuActions PmtuSearch::Start(std::span<const uint32_t> candidates, const PmtuSizes& sizes, uint32_t adapterSize,
                              uint64_t nowMs) {
  PmtuActions out;
  candidateCount_ = static_cast<uint32_t>(std::min<size_t>(candidates.size(), kMaxProbeTargets));
  std::copy_n(candidates.begin(), candidateCount_, candidates_);
  sizes_ = PmtuSizes{};
  sizes_.ceiling = sizes.ceiling != 0 ? sizes.ceiling : adapterSize;
  sizes_.base = std::min(sizes.base, sizes_.ceiling);
  for (uint32_t i = 0; i < std::min(sizes.stepCount, kMaxPathSteps); ++i)
    if (sizes.steps[i] != 0 && sizes.steps[i] < sizes_.base) sizes_.steps[sizes_.stepCount++] = sizes.steps[i];
  startSizes_ = sizes_;
  current_ = adapterSize;
  path_ = PathRecord{};
  path_.lost = sizes_.ceiling + 1;
  tryFirst_ = TryFirst{};
  proven_ = Proven{};
  sized_ = false;
  target_ = 0;
  baseTrial_ = BaseTrial::kFresh;
  error_ = ErrorCarry{};
  tryDue_ = confirmDue_ = retryDue_ = raiseDue_ = 0;
  userPackets_ = 0;
  traffic_ = trafficBefore_ = false;
  EndTrial();
  if (candidateCount_ == 0) {
    Say(PmtuNote::kNoTarget, 0, &out);
    Enter(PmtuState::kDisabled, nowMs, &out);
    return out;
  }
  Enter(PmtuState::kChoosingTarget, nowMs, &out);
  return out;
}

void PmtuSearch::Enter(PmtuState next, uint64_t nowMs, PmtuActions* out) {
  state_ = next;
  EndTrial();
  tryDue_ = confirmDue_ = 0;
  // What the base trial is for holds through a choice of the target, and ends with it.
  if (next != PmtuState::kBase && next != PmtuState::kChoosingTarget) baseTrial_ = BaseTrial::kFresh;
  switch (next) {
    case PmtuState::kChoosingTarget:
      choice_ = Choice{};
      choice_.first = nextSequence_;
      SendRound(nowMs, out);
      break;
    case PmtuState::kBase:
      BeginTrial();
      if (baseTrial_ == BaseTrial::kBelowBase) {
        // A report about the tunnel's own datagram put the path below the base: the size
        // it gave and the steps below the base.
        AddToTrial(tryFirst_.hint, target_);
        for (uint32_t i = 0; i < sizes_.stepCount; ++i)
          if (sizes_.steps[i] != tryFirst_.hint) AddToTrial(sizes_.steps[i], target_);
        Try(nowMs, out);
        break;
      }
      // The target's answer comes first; another candidate's may show that only the
      // target refuses the size.
      AddToTrial(sizes_.base, target_);
      for (uint32_t i = 0; i < candidateCount_; ++i)
        if (candidates_[i] != target_) AddToTrial(sizes_.base, candidates_[i]);
      for (uint32_t i = 0; i < sizes_.stepCount; ++i) AddToTrial(sizes_.steps[i], target_);
      Try(nowMs, out);
      break;
    case PmtuState::kSearching:
      ProbeNext(nowMs, out);
      break;
    case PmtuState::kSearchComplete:
      // Up to what probes confirmed; down only where the adapter's own size was lost or
      // reported too large.
      if (path_.confirmed != 0 &&
          (path_.confirmed > current_ || (path_.confirmed < current_ && path_.Excludes(current_)))) {
        const bool byReport = path_.reported != 0 && current_ >= path_.reported &&
                              !(path_.blackHole != 0 && current_ >= path_.blackHole);
        SetAdapter(path_.confirmed, byReport ? PmtuCause::kReport : PmtuCause::kProbe, out);
      }
      error_ = ErrorCarry{};
      sized_ = true;
      tryFirst_ = TryFirst{};
      confirmDue_ = nowMs + kConfirmIntervalMs;
      raiseDue_ = nowMs + kRaiseIntervalMs;
      break;
    case PmtuState::kError:
      confirmDue_ = nowMs + kConfirmIntervalMs;
      // Until the path was sized once, the candidates are asked again soon, then less
      // often: loss at the start must not leave a session unsized for long, and a
      // network where no echo is answered is not asked every few seconds all along.
      // At the full interval, what probes could tell is told: the path counts as sized.
      if (sized_ || error_.cause == PmtuNote::kTargetUnfit)
        error_.retryDelayMs = kRetryIntervalMs;
      else
        error_.retryDelayMs =
            error_.retrying ? std::min(2 * error_.retryDelayMs, kRetryIntervalMs) : kConfirmIntervalMs;
      if (error_.retryDelayMs == kRetryIntervalMs) sized_ = true;
      retryDue_ = nowMs + error_.retryDelayMs;
      // A retry that ends here again keeps the raise where it was.
      if (!error_.retrying || raiseDue_ == 0) raiseDue_ = nowMs + kRaiseIntervalMs;
      break;
    case PmtuState::kDisabled:
      raiseDue_ = nowMs + kRaiseIntervalMs;
      break;
  }
}

void PmtuSearch::Queue(uint32_t target, uint32_t size, PmtuActions* out) {
  const uint16_t sequence = nextSequence_++;
  if (out->probeCount < kMaxProbesPerTurn)
    out->probes[out->probeCount++] = {target, sequence, static_cast<uint16_t>(size)};
}

void PmtuSearch::SendRound(uint64_t nowMs, PmtuActions* out) {
  ++choice_.round;
  for (uint32_t i = 0; i < candidateCount_; ++i) Queue(candidates_[i], kTargetEchoBytes, out);
  tryDue_ = nowMs + kProbeTimeoutMs;
}

void PmtuSearch::RoundOver(uint64_t nowMs, PmtuActions* out) {
  for (uint32_t i = 0; i < candidateCount_; ++i) {
    if ((choice_.answered & (1u << i)) != 0) {
      Choose(i, nowMs, out);
      return;
    }
  }
  if (choice_.round < kMaxProbes) {
    SendRound(nowMs, out);
    return;
  }
  Say(PmtuNote::kNoTarget, 0, out);
  error_.cause = PmtuNote::kNoTarget;
  // Echoes lost at the start are no more final than a target that fell silent later:
  // ERROR asks again while traffic flows.
  Enter(PmtuState::kError, nowMs, out);
}

void PmtuSearch::Choose(uint32_t index, uint64_t nowMs, PmtuActions* out) {
  // A retry that finds the target that answers small echoes only says nothing new; one
  // that finds a target after none answered does.
  if (!(error_.retrying && candidates_[index] == target_ && error_.cause == PmtuNote::kTargetUnfit))
    out->chosenTarget = candidates_[index];
  target_ = candidates_[index];
  Enter(PmtuState::kBase, nowMs, out);
}

void PmtuSearch::Say(PmtuNote note, uint32_t target, PmtuActions* out) const {
  // A retry that ends as the one before said nothing new.
  if (error_.retrying) return;
  out->note = note;
  out->noteTarget = target;
}

void PmtuSearch::BeginTrial() {
  trialOn_ = true;
  triedCount_ = 0;
  tries_ = 0;
  smallAnswered_ = 0;
  largestIn_ = 0;
  trialFirst_ = nextSequence_;
}

void PmtuSearch::AddToTrial(uint32_t size, uint32_t target) {
  if (size != 0 && triedCount_ < kMaxTried) tried_[triedCount_++] = {size, target, false};
}

void PmtuSearch::Try(uint64_t nowMs, PmtuActions* out) {
  for (uint32_t i = 0; i < triedCount_; ++i)
    if (!tried_[i].answered) Queue(tried_[i].target, tried_[i].size, out);
  smallSequences_[tries_++] = nextSequence_;
  Queue(target_, kTargetEchoBytes, out);
  tryDue_ = nowMs + kProbeTryMs;
}

void PmtuSearch::EndTrial() {
  trialOn_ = false;
  tryDue_ = 0;
}

PmtuSearch::Verdict PmtuSearch::VerdictOf(const Tried& tried) const {
  if (tried.answered) return Verdict::kAnswered;
  bool anything = smallAnswered_ != 0;
  for (uint32_t i = 0; i < triedCount_; ++i) anything |= tried_[i].answered;
  if (!anything) return Verdict::kSilent;
  // The gateway's packets of the size tell nothing of the way up, where the probe went.
  return static_cast<uint32_t>(std::popcount(smallAnswered_)) >= kLossEvidence ? Verdict::kLost : Verdict::kUnclear;
}

PmtuActions PmtuSearch::OnReply(const ProbeReply& reply, uint64_t nowMs) {
  PmtuActions out;
  if (state_ == PmtuState::kChoosingTarget) {
    if (reply.size != kTargetEchoBytes ||
        !ProbeSequenceWithin(reply.sequence, choice_.first, static_cast<uint16_t>(nextSequence_ - choice_.first)))
      return out;
    for (uint32_t i = 0; i < candidateCount_; ++i) {
      if (candidates_[i] != reply.from) continue;
      choice_.answered |= 1u << i;
      // No candidate comes before the first one: no need to wait for the others.
      if (i == 0) Choose(0, nowMs, &out);
      break;
    }
    return out;
  }
  if (!trialOn_ ||
      !ProbeSequenceWithin(reply.sequence, trialFirst_, static_cast<uint16_t>(nextSequence_ - trialFirst_)))
    return out;
  if (reply.size == kTargetEchoBytes && reply.from == target_) {
    for (uint32_t i = 0; i < tries_; ++i)
      if (smallSequences_[i] == reply.sequence) smallAnswered_ |= 1u << i;
    return out;
  }
  for (uint32_t i = 0; i < triedCount_; ++i) {
    Tried& tried = tried_[i];
    if (tried.answered || tried.size != reply.size || tried.target != reply.from) continue;
    tried.answered = true;
    // The probe went up at its size and its echo came down at it.
    proven_.bothWays = std::max(proven_.bothWays, tried.size);
    proven_.down = std::max(proven_.down, tried.size);
    const Tried answered = tried;
    OnAnswered(answered, nowMs, &out);
    break;
  }
  return out;
}

void PmtuSearch::PathRecord::Confirm(uint32_t size) {
  confirmed = std::max(confirmed, size);
  // A probe answered: what was lost or reported at that size was not the path.
  if (blackHole != 0 && size >= blackHole) blackHole = 0;
  if (reported != 0 && size >= reported) reported = 0;
}

void PmtuSearch::OnAnswered(const Tried& tried, uint64_t nowMs, PmtuActions* out) {
  switch (state_) {
    case PmtuState::kBase:
      path_.Confirm(tried.size);
      if (baseTrial_ == BaseTrial::kBelowBase) {
        // Below a base that does not fit, by the report, the first size answered is the
        // adapter's; the search goes on from it.
        SetAdapter(tried.size, PmtuCause::kReport, out);
        Enter(PmtuState::kSearching, nowMs, out);
        return;
      }
      if (tried.size != sizes_.base) {
        // A step below the base: taken at once when the adapter's size is lost.
        if (baseTrial_ != BaseTrial::kFresh && tried.size == path_.confirmed)
          SetAdapter(tried.size, PmtuCause::kProbe, out);
        return;
      }
      if (tried.target != target_) {
        // The target answers small echoes only: this candidate sizes the path.
        target_ = tried.target;
        out->chosenTarget = target_;
      }
      // Falling back, the size lost is tried again first; else the most the link carries.
      if (baseTrial_ != BaseTrial::kFresh)
        SetAdapter(sizes_.base, PmtuCause::kProbe, out);
      else
        tryFirst_.top = sizes_.ceiling;
      Enter(PmtuState::kSearching, nowMs, out);
      return;
    case PmtuState::kSearching:
      path_.Confirm(tried.size);
      EndTrial();
      ProbeNext(nowMs, out);
      return;
    case PmtuState::kSearchComplete:
      if (!CheckingReport()) {
        // The adapter's size still crosses the path.
        path_.Confirm(tried.size);
        EndTrial();
        return;
      }
      // A validated report, and a probe of its size answered: the adapter takes it.
      path_.confirmed = tried.size;
      path_.lost = std::max(path_.reported, SizeAbove(tried.size));
      SetAdapter(tried.size, PmtuCause::kReport, out);
      Enter(PmtuState::kSearchComplete, nowMs, out);
      return;
    default:
      return;
  }
}

void PmtuSearch::Silent(uint64_t nowMs, PmtuActions* out) {
  Say(PmtuNote::kSilentTarget, target_, out);
  Enter(PmtuState::kChoosingTarget, nowMs, out);
}

void PmtuSearch::Judge(uint64_t nowMs, PmtuActions* out) {
  switch (state_) {
    case PmtuState::kBase:
      JudgeBase(nowMs, out);
      break;
    case PmtuState::kSearching:
      JudgeSearch(nowMs, out);
      break;
    case PmtuState::kSearchComplete:
      JudgeComplete(nowMs, out);
      break;
    default:
      EndTrial();
      break;
  }
}

void PmtuSearch::JudgeBase(uint64_t nowMs, PmtuActions* out) {
  // No candidate answered the base (the state would have moved on).
  const Verdict base = VerdictOf(tried_[0]);
  if (base == Verdict::kSilent) {
    Silent(nowMs, out);
    return;
  }
  // The largest step that crossed both ways.
  uint32_t best = 0;
  for (uint32_t i = 0; i < triedCount_; ++i) {
    const Tried& t = tried_[i];
    if (t.size < sizes_.base && VerdictOf(t) == Verdict::kAnswered) best = std::max(best, t.size);
  }
  if (base == Verdict::kUnclear || (best == 0 && baseTrial_ == BaseTrial::kFresh)) {
    // Too lossy to tell; or not even the smallest step crosses, though small echoes
    // do, and no size this target answered before was lost: no path is that narrow,
    // the target refuses large echoes. Taken for a black hole, it would hold the
    // adapter at the smallest step at every retry.
    Unfit(PmtuNote::kTargetUnfit, nowMs, out);
    return;
  }
  if (best == 0 && largestIn_ >= tried_[0].size) {
    // The target answered this size before and answers no step now, while the
    // gateway's packets of the base's size still arrive: the target stopped answering
    // large echoes. The way up may yet be narrower than the adapter's size, but not
    // than the base, which every network is meant to carry.
    SetAdapter(tried_[0].size, PmtuCause::kProbe, out);
    out->noteSize = largestIn_;
    out->noteFloor = tried_[0].size;
    Unfit(PmtuNote::kTargetRefusesLarge, nowMs, out);
    return;
  }
  // No path to any candidate carries the base: a black hole below it.
  path_.blackHole = Least(path_.blackHole, sizes_.base);
  path_.lost = sizes_.base;
  for (uint32_t i = 0; i < triedCount_; ++i) {
    const Tried& t = tried_[i];
    if (t.size > best && t.size < path_.lost && VerdictOf(t) == Verdict::kLost) path_.lost = t.size;
  }
  if (best == 0) {
    // The adapter's own size was lost, then not even the smallest step crossed, and
    // nothing shows the path carrying more: the path narrowed, and the least an IPv4
    // path must carry is all that is left to try.
    if (sizes_.stepCount != 0) SetAdapter(sizes_.steps[sizes_.stepCount - 1], PmtuCause::kProbe, out);
    Unfit(PmtuNote::kTargetUnfit, nowMs, out);
    return;
  }
  // Whatever an earlier search confirmed above the base, the base lost now says the path
  // no longer carries it (a target silent meanwhile led here without a loss first).
  path_.confirmed = 0;
  path_.Confirm(best);
  if (current_ > best) SetAdapter(best, PmtuCause::kProbe, out);
  Enter(PmtuState::kSearching, nowMs, out);
}

void PmtuSearch::Unfit(PmtuNote note, uint64_t nowMs, PmtuActions* out) {
  Say(note, target_, out);
  error_.cause = PmtuNote::kTargetUnfit;
  Enter(PmtuState::kError, nowMs, out);
}

void PmtuSearch::JudgeSearch(uint64_t nowMs, PmtuActions* out) {
  const Tried tried = tried_[0];
  const Verdict v = VerdictOf(tried);
  EndTrial();
  switch (v) {
    case Verdict::kSilent:
      Silent(nowMs, out);
      return;
    case Verdict::kLost:
      path_.lost = tried.size;
      path_.blackHole = Least(path_.blackHole, tried.size);
      // The adapter's own size is lost: it falls back now, not when the search is over.
      if (tried.size <= current_ && current_ > path_.confirmed) SetAdapter(path_.confirmed, PmtuCause::kProbe, out);
      break;
    case Verdict::kUnclear:
      // Not tried again in this search; nothing is known lost.
      path_.lost = tried.size;
      break;
    case Verdict::kAnswered:
      break;
  }
  ProbeNext(nowMs, out);
}

void PmtuSearch::JudgeComplete(uint64_t nowMs, PmtuActions* out) {
  const Tried tried = tried_[0];
  const Verdict v = VerdictOf(tried);
  const bool report = CheckingReport();
  EndTrial();
  if (v == Verdict::kSilent) {
    Silent(nowMs, out);
    return;
  }
  if (v != Verdict::kLost) {
    // The size stands; a report no probe bore out is forgotten.
    if (report) path_.reported = 0;
    return;
  }
  // The path narrowed without a word (below a report's size, where one came). The size
  // lost is tried once more from below: loss is no narrowness until it repeats.
  path_.blackHole = Least(path_.blackHole, tried.size);
  if (report) {
    path_.lost = tried.size;
  } else {
    tryFirst_.recheck = tried.size;
    path_.lost = SizeAbove(tried.size);
  }
  path_.confirmed = 0;
  baseTrial_ = BaseTrial::kFallingBack;
  Enter(PmtuState::kBase, nowMs, out);
}

void PmtuSearch::ProbeNext(uint64_t nowMs, PmtuActions* out) {
  uint32_t next = 0;
  for (uint32_t* first : {&tryFirst_.hint, &tryFirst_.recheck, &tryFirst_.top}) {
    const uint32_t size = *first;
    *first = 0;
    if (size > path_.confirmed && size < path_.lost && size <= sizes_.ceiling) {
      next = size;
      break;
    }
  }
  if (next == 0) {
    const uint32_t low = SizeAbove(path_.confirmed);
    const uint32_t high = SizeBelow(std::min(path_.lost, sizes_.ceiling + 1));
    if (high == 0 || low > high) {
      Enter(PmtuState::kSearchComplete, nowMs, out);
      return;
    }
    next = low + (high - low) / (2 * kCipherBlock) * kCipherBlock;
  }
  BeginTrial();
  AddToTrial(next, target_);
  Try(nowMs, out);
}

void PmtuSearch::SetAdapter(uint32_t size, PmtuCause cause, PmtuActions* out) {
  if (size == 0 || size == current_) return;
  current_ = size;
  out->adapterSize = size;
  out->cause = cause;
}

bool PmtuSearch::PathRecord::Excludes(uint32_t size) const {
  return (blackHole != 0 && size >= blackHole) || (reported != 0 && size >= reported);
}

PmtuActions PmtuSearch::OnTimer(uint64_t nowMs, uint64_t userPackets, uint32_t kernelSize) {
  PmtuActions out;
  if (userPackets != userPackets_) {
    traffic_ = true;
    userPackets_ = userPackets;
  }
  if (tryDue_ != 0 && nowMs >= tryDue_) {
    if (state_ == PmtuState::kChoosingTarget)
      RoundOver(nowMs, &out);
    else if (trialOn_ && tries_ < kTrialTries)
      Try(nowMs, &out);
    else if (trialOn_)
      Judge(nowMs, &out);
  }
  if (trialOn_ || state_ == PmtuState::kChoosingTarget) return out;
  if (confirmDue_ != 0 && nowMs >= confirmDue_) {
    // The turn at which the traffic since the last one is looked at, busy or not.
    confirmDue_ = nowMs + kConfirmIntervalMs;
    const bool traffic = traffic_;
    trafficBefore_ = traffic;
    traffic_ = false;
    // A probe, even while the gateway's packets of the adapter's size come: they show
    // the way down only, and the user's packets up may be that large.
    if (state_ == PmtuState::kSearchComplete && traffic) {
      BeginTrial();
      AddToTrial(current_, target_);
      Try(nowMs, &out);
      return out;
    }
    if (state_ == PmtuState::kError && traffic && nowMs >= retryDue_) {
      error_.retrying = true;
      Enter(PmtuState::kChoosingTarget, nowMs, &out);
      return out;
    }
  }
  if (raiseDue_ == 0 || nowMs < raiseDue_) return out;
  if (state_ == PmtuState::kError || state_ == PmtuState::kDisabled || state_ == PmtuState::kSearchComplete) {
    // A first link still that narrow refuses the next send above it again at once.
    sizes_ = startSizes_;
  }
  if (state_ == PmtuState::kError || state_ == PmtuState::kDisabled) {
    // No probe can tell: the kernel's path MTU of the moment holds upwards, short of
    // what probes found lost.
    raiseDue_ = nowMs + kRaiseIntervalMs;
    uint32_t size = std::min(kernelSize, sizes_.ceiling);
    if (path_.blackHole != 0) size = std::min(size, SizeBelow(path_.blackHole));
    if (size > current_) SetAdapter(size, PmtuCause::kKernel, &out);
  } else if (state_ == PmtuState::kSearchComplete) {
    raiseDue_ = nowMs + kRaiseIntervalMs;
    // A quiet session is not probed, not even up: the gateway would see it busy.
    if ((traffic_ || trafficBefore_) && sizes_.ceiling > current_) {
      path_.confirmed = current_;
      tryFirst_.top = sizes_.ceiling;
      path_.lost = sizes_.ceiling + 1;
      path_.reported = 0;
      Enter(PmtuState::kSearching, nowMs, &out);
    }
  }
  return out;
}

PmtuActions PmtuSearch::OnLinkLimit(uint32_t size, uint64_t nowMs) {
  PmtuActions out;
  if (size == 0 || size >= sizes_.ceiling) return out;
  sizes_.ceiling = size;
  sizes_.base = std::min(sizes_.base, size);
  uint32_t steps = 0;
  for (uint32_t i = 0; i < sizes_.stepCount; ++i)
    if (sizes_.steps[i] < sizes_.base) sizes_.steps[steps++] = sizes_.steps[i];
  sizes_.stepCount = steps;
  current_ = std::min(current_, size);
  path_.confirmed = std::min(path_.confirmed, size);
  path_.lost = std::min(path_.lost, size + 1);
  bool tooLarge = false;
  for (uint32_t i = 0; trialOn_ && i < triedCount_; ++i) tooLarge |= tried_[i].size > size;
  if (!tooLarge) return out;
  // What the trial tries cannot leave this host: it starts over within the link's size.
  switch (state_) {
    case PmtuState::kBase:
      Enter(PmtuState::kBase, nowMs, &out);
      break;
    case PmtuState::kSearching:
      EndTrial();
      ProbeNext(nowMs, &out);
      break;
    default:
      EndTrial();
      break;
  }
  return out;
}

void PmtuSearch::FallBelowBase(uint32_t size, uint64_t nowMs, PmtuActions* out) {
  // What lies above is left to the search: the report alone excludes nothing a probe
  // answers.
  tryFirst_.hint = size;
  path_.reported = Least(path_.reported, SizeAbove(size));
  path_.confirmed = 0;
  baseTrial_ = BaseTrial::kBelowBase;
  if (state_ == PmtuState::kChoosingTarget) return;
  Enter(PmtuState::kBase, nowMs, out);
}

PmtuActions PmtuSearch::OnReport(uint32_t size, uint64_t nowMs) {
  PmtuActions out;
  if (size == 0) return out;
  // Never below the base on a report alone, and only as far as what probes confirmed.
  const uint32_t to = std::max(size, sizes_.base);
  const uint32_t excluded = SizeAbove(size);
  // A path below the base, by a report about the tunnel's own datagram: the sizes below
  // the base are tried at once, the adapter taking the first answered.
  if (size < sizes_.base && size < current_ && state_ != PmtuState::kDisabled && state_ != PmtuState::kError &&
      !(baseTrial_ == BaseTrial::kBelowBase && size >= tryFirst_.hint)) {
    FallBelowBase(size, nowMs, &out);
    return out;
  }
  switch (state_) {
    case PmtuState::kDisabled:
    case PmtuState::kError:
      // No probe can confirm it: the report stands as the kernel's knowledge would.
      if (to < current_) SetAdapter(to, PmtuCause::kReport, &out);
      break;
    case PmtuState::kChoosingTarget:
    case PmtuState::kBase:
      tryFirst_.hint = size;
      if (excluded > path_.confirmed) path_.reported = Least(path_.reported, excluded);
      break;
    case PmtuState::kSearching:
      tryFirst_.hint = size;
      if (excluded > path_.confirmed) path_.reported = Least(path_.reported, excluded);
      if (trialOn_ && tried_[0].size > size) {
        // The probe out does not fit, by a report about the tunnel's own datagram.
        path_.lost = std::min(path_.lost, tried_[0].size);
        EndTrial();
        ProbeNext(nowMs, &out);
      }
      break;
    case PmtuState::kSearchComplete:
      if (to >= current_ || (CheckingReport() && tried_[0].size <= to)) break;
      path_.reported = Least(path_.reported, excluded);
      BeginTrial();
      AddToTrial(to, target_);
      Try(nowMs, &out);
      break;
  }
  return out;
}

void PmtuSearch::NoteInbound(uint32_t size) {
  largestIn_ = std::max(largestIn_, size);
  proven_.down = std::max(proven_.down, size);
}

uint32_t PmtuSearch::SynLimit(SynWay way) const {
  if (state_ == PmtuState::kDisabled || sized_) return 0;
  const uint32_t least = sizes_.stepCount != 0 ? sizes_.steps[sizes_.stepCount - 1] : sizes_.base;
  // A SYN going up sizes what comes down; one coming down, what goes up.
  return std::max(way == SynWay::kUp ? proven_.down : proven_.bothWays, least);
}

uint64_t PmtuSearch::NextDueMs() const {
  // While a trial or a choice is under way, only its deadline counts: the others wait
  // for its end.
  if (trialOn_ || state_ == PmtuState::kChoosingTarget) return tryDue_;
  uint64_t due = 0;
  for (uint64_t d : {confirmDue_, raiseDue_})
    if (d != 0 && (due == 0 || d < due)) due = d;
  return due;
}
