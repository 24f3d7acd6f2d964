#include "client/tunnel/mtu_search.h"

#include <algorithm>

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

void Queue(PmtuActions* out, uint32_t target, uint16_t sequence, uint32_t size) {
  if (out->probeCount < kMaxProbeTargets)
    out->probes[out->probeCount++] = {target, sequence, static_cast<uint16_t>(size)};
}

}  // namespace

PmtuActions PmtuSearch::Start(std::span<const uint32_t> candidates, uint32_t baseSize, uint32_t adapterSize,
                              uint64_t nowMs) {
  PmtuActions out;
  candidateCount_ = static_cast<uint32_t>(std::min<size_t>(candidates.size(), kMaxProbeTargets));
  std::copy_n(candidates.begin(), candidateCount_, candidates_);
  ceiling_ = current_ = top_ = adapterSize;
  base_ = std::min(baseSize, adapterSize);
  confirmed_ = 0;
  lost_ = ceiling_ + 1;
  if (candidateCount_ == 0) {
    out.noTarget = true;
    Enter(PmtuState::kDisabled, nowMs, &out);
    return out;
  }
  Enter(PmtuState::kChoosingTarget, nowMs, &out);
  return out;
}

void PmtuSearch::Enter(PmtuState next, uint64_t nowMs, PmtuActions* out) {
  state_ = next;
  probing_ = false;
  probeDue_ = confirmDue_ = raiseDue_ = 0;
  switch (next) {
    case PmtuState::kChoosingTarget:
      round_ = 0;
      answered_ = 0;
      roundFirst_ = nextSequence_;
      SendRound(nowMs, out);
      break;
    case PmtuState::kBase:
      SendProbe(base_, nowMs, out);
      break;
    case PmtuState::kSearching:
      ProbeNext(nowMs, out);
      break;
    case PmtuState::kSearchComplete:
      SetAdapter(confirmed_, out);
      confirmDue_ = nowMs + kConfirmIntervalMs;
      raiseDue_ = nowMs + kRaiseIntervalMs;
      break;
    case PmtuState::kError:
      confirmDue_ = nowMs + kConfirmIntervalMs;
      raiseDue_ = nowMs + kRaiseIntervalMs;
      break;
    case PmtuState::kDisabled:
      raiseDue_ = nowMs + kRaiseIntervalMs;
      break;
  }
}

void PmtuSearch::SendProbe(uint32_t size, uint64_t nowMs, PmtuActions* out) {
  probing_ = true;
  probeSize_ = size;
  probeFirst_ = nextSequence_;
  tries_ = 1;
  Queue(out, target_, nextSequence_++, size);
  probeDue_ = nowMs + kProbeTimeoutMs;
}

void PmtuSearch::SendRound(uint64_t nowMs, PmtuActions* out) {
  ++round_;
  for (uint32_t i = 0; i < candidateCount_; ++i) Queue(out, candidates_[i], nextSequence_++, kTargetEchoBytes);
  probeDue_ = nowMs + kProbeTimeoutMs;
}

void PmtuSearch::ProbeNext(uint64_t nowMs, PmtuActions* out) {
  if (top_ > confirmed_ && top_ < lost_) {
    const uint32_t top = top_;
    top_ = 0;
    SendProbe(top, nowMs, out);
    return;
  }
  const uint32_t low = SizeAbove(confirmed_);
  const uint32_t high = SizeBelow(lost_);
  if (high == 0 || low > high) {
    Enter(PmtuState::kSearchComplete, nowMs, out);
    return;
  }
  SendProbe(low + (high - low) / (2 * kCipherBlock) * kCipherBlock, nowMs, out);
}

void PmtuSearch::SetAdapter(uint32_t size, PmtuActions* out) {
  if (size == current_) return;
  current_ = size;
  out->adapterSize = size;
}

void PmtuSearch::Choose(uint32_t index, uint64_t nowMs, PmtuActions* out) {
  target_ = candidates_[index];
  out->chosenTarget = target_;
  Enter(PmtuState::kBase, nowMs, out);
}

void PmtuSearch::RoundOver(uint64_t nowMs, PmtuActions* out) {
  for (uint32_t i = 0; i < candidateCount_; ++i) {
    if ((answered_ & (1u << i)) != 0) {
      Choose(i, nowMs, out);
      return;
    }
  }
  if (round_ < kMaxProbes) {
    SendRound(nowMs, out);
    return;
  }
  out->noTarget = true;
  Enter(PmtuState::kDisabled, nowMs, out);
}

void PmtuSearch::Answered(uint64_t nowMs, PmtuActions* out) {
  probing_ = false;
  probeDue_ = 0;
  switch (state_) {
    case PmtuState::kBase:
      confirmed_ = base_;
      top_ = ceiling_;
      Enter(PmtuState::kSearching, nowMs, out);
      break;
    case PmtuState::kSearching:
      confirmed_ = probeSize_;
      ProbeNext(nowMs, out);
      break;
    case PmtuState::kSearchComplete:
      confirmDue_ = nowMs + kConfirmIntervalMs;
      break;
    default:
      break;
  }
}

void PmtuSearch::Lost(uint64_t nowMs, PmtuActions* out) {
  probing_ = false;
  probeDue_ = 0;
  switch (state_) {
    case PmtuState::kBase:
      Enter(PmtuState::kError, nowMs, out);
      break;
    case PmtuState::kSearching:
      lost_ = probeSize_;
      // The adapter's own size is lost: it falls back now, not when the search is over.
      if (probeSize_ <= current_ && current_ > confirmed_) SetAdapter(confirmed_, out);
      ProbeNext(nowMs, out);
      break;
    case PmtuState::kSearchComplete:
      // The path narrowed without a word.
      lost_ = probeSize_;
      SetAdapter(base_, out);
      Enter(PmtuState::kBase, nowMs, out);
      break;
    default:
      break;
  }
}

PmtuActions PmtuSearch::OnReply(const ProbeReply& reply, uint64_t nowMs) {
  PmtuActions out;
  if (state_ == PmtuState::kChoosingTarget) {
    if (reply.size != kTargetEchoBytes ||
        !ProbeSequenceWithin(reply.sequence, roundFirst_, static_cast<uint16_t>(nextSequence_ - roundFirst_)))
      return out;
    for (uint32_t i = 0; i < candidateCount_; ++i) {
      if (candidates_[i] != reply.from) continue;
      answered_ |= 1u << i;
      // No candidate comes before the first one: no need to wait for the others.
      if (i == 0) Choose(0, nowMs, &out);
      break;
    }
    return out;
  }
  if (!probing_ || reply.from != target_ || reply.size != probeSize_ ||
      !ProbeSequenceWithin(reply.sequence, probeFirst_, tries_))
    return out;
  Answered(nowMs, &out);
  return out;
}

PmtuActions PmtuSearch::OnTimer(uint64_t nowMs, uint64_t userPackets, uint32_t ceiling) {
  PmtuActions out;
  if (probeDue_ != 0 && nowMs >= probeDue_) {
    if (state_ == PmtuState::kChoosingTarget) {
      RoundOver(nowMs, &out);
    } else if (tries_ < kMaxProbes) {
      ++tries_;
      Queue(&out, target_, nextSequence_++, probeSize_);
      probeDue_ = nowMs + kProbeTimeoutMs;
    } else {
      Lost(nowMs, &out);
    }
  }
  if (probing_) return out;
  // Traffic since the last confirmation's turn (they come every interval, busy or not).
  const bool traffic = userPackets != userPackets_;
  if (confirmDue_ != 0 && nowMs >= confirmDue_) {
    userPackets_ = userPackets;
    confirmDue_ = nowMs + kConfirmIntervalMs;
    if (traffic && state_ == PmtuState::kSearchComplete) SendProbe(current_, nowMs, &out);
    if (traffic && state_ == PmtuState::kError) {
      // Even the base got no answer: what was lost before told of the target, not of
      // the sizes.
      lost_ = ceiling_ + 1;
      Enter(PmtuState::kBase, nowMs, &out);
    }
  }
  if (raiseDue_ != 0 && nowMs >= raiseDue_ && !probing_ &&
      (state_ == PmtuState::kError || state_ == PmtuState::kDisabled)) {
    // No probe can tell: the kernel's path MTU of the moment holds, also upwards.
    raiseDue_ = nowMs + kRaiseIntervalMs;
    ceiling_ = ceiling;
    if (ceiling_ > current_) {
      SetAdapter(ceiling_, &out);
      out.fromKernel = true;
    }
  }
  if (raiseDue_ != 0 && nowMs >= raiseDue_ && !probing_ && state_ == PmtuState::kSearchComplete) {
    raiseDue_ = nowMs + kRaiseIntervalMs;
    // A quiet session is not probed, not even up: the gateway would see it busy.
    ceiling_ = ceiling;
    if (traffic && ceiling_ > current_) {
      confirmed_ = current_;
      top_ = ceiling_;
      lost_ = ceiling_ + 1;
      Enter(PmtuState::kSearching, nowMs, &out);
    }
  }
  return out;
}

PmtuActions PmtuSearch::OnKernelLimit(uint32_t size, uint64_t nowMs) {
  PmtuActions out;
  ceiling_ = std::min(ceiling_, size);
  current_ = std::min(current_, size);
  base_ = std::min(base_, size);
  confirmed_ = std::min(confirmed_, size);
  top_ = std::min(top_, size);
  lost_ = std::min(lost_, size + 1);
  if (!probing_ || probeSize_ <= size) return out;
  // The probe out is larger than the kernel lets through: it is lost already.
  probing_ = false;
  probeDue_ = 0;
  switch (state_) {
    case PmtuState::kBase:
      SendProbe(base_, nowMs, &out);
      break;
    case PmtuState::kSearching:
      ProbeNext(nowMs, &out);
      break;
    case PmtuState::kSearchComplete:
      confirmDue_ = nowMs + kConfirmIntervalMs;
      break;
    default:
      break;
  }
  return out;
}

uint64_t PmtuSearch::NextDueMs() const {
  // While a probe is out, only its deadline counts: the others wait for its end.
  if (probing_ || state_ == PmtuState::kChoosingTarget) return probeDue_;
  uint64_t due = 0;
  for (uint64_t d : {confirmDue_, raiseDue_})
    if (d != 0 && (due == 0 || d < due)) due = d;
  return due;
}
