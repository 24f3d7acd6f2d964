/*
 * Turns the segment-size steps into MSS values, finds the next smaller usable step, rations
 * reopens over a sliding window, and judges stalls from successive kernel snapshots kept in the
 * caller's TcpStallWatch, one watch per connection across its looks.
 */
#include "client/net/tcp_segment_size.h"

#include "client/net/tcp_mss.h"

namespace {

bool StepUsable(int step, bool ipv6) {
  return step > 0 && step < kTcpSegmentSteps && (!ipv6 || kTcpStepPathBytes[step] >= kIpv6MinimumMtu);
}

// False when the clock reads earlier than sinceMs, so time running backwards never counts.
bool Elapsed(uint64_t sinceMs, uint64_t nowMs, uint32_t limitMs) {
  return nowMs >= sinceMs && nowMs - sinceMs >= limitMs;
}

}  // namespace

uint32_t TcpSegmentSizeOfStep(int step, bool ipv6) {
  if (!StepUsable(step, ipv6)) return 0;
  return TcpMssForMtu(kTcpStepPathBytes[step], ipv6);
}

// Example, IPv4 with 1360 in use from step 0: step 1 gives 1400-40=1360, not smaller; step 2 gives
// 1240, so 2. The walk ends at the first unusable step.
int TcpStepBelow(int step, uint32_t segmentInUse, bool ipv6) {
  for (int next = step + 1; StepUsable(next, ipv6); ++next)
    if (TcpSegmentSizeOfStep(next, ipv6) < segmentInUse) return next;
  return -1;
}

// The first kTcpSizeReopens takes always go; after that a take needs the oldest recorded one a
// full window old, and then overwrites it.
bool TcpReopenBudget::Take(uint64_t nowMs) {
  if (taken_ < kTcpSizeReopens) {
    takenMs_[(oldest_ + taken_++) % kTcpSizeReopens] = nowMs;
    return true;
  }
  if (!Elapsed(takenMs_[oldest_], nowMs, static_cast<uint32_t>(kTcpSizeReopenWindowMs))) return false;
  takenMs_[oldest_] = nowMs;
  oldest_ = (oldest_ + 1) % kTcpSizeReopens;
  return true;
}

TcpStallVerdict JudgeTcpProgress(TcpStallWatch* watch, const platform::TcpProgress& progress, uint64_t nowMs,
                                 const TcpStallContext& context) {
  if (!progress.established) return TCP_PROGRESSING;
  // The first established look only sets the baselines and never stalls.
  if (!watch->primed) {
    *watch = TcpStallWatch{};
    watch->primed = true;
    watch->bytesAcked = progress.bytesAcked;
    watch->bytesReceived = progress.bytesReceived;
    watch->ackWaitSinceMs = watch->receivedAtMs = nowMs;
    watch->outOfOrder = progress.outOfOrderPackets;
    return TCP_PROGRESSING;
  }
  // The ack clock restarts on any new acknowledgement and stands while nothing is outstanding.
  if (progress.bytesAcked != watch->bytesAcked || progress.unackedSegments == 0) {
    watch->bytesAcked = progress.bytesAcked;
    watch->ackWaitSinceMs = nowMs;
  }
  if (progress.bytesReceived != watch->bytesReceived) {
    watch->bytesReceived = progress.bytesReceived;
    watch->receivedAtMs = nowMs;
    watch->outOfOrder = progress.outOfOrderPackets;
    watch->gapOpen = false;
  } else if (progress.outOfOrderPackets != watch->outOfOrder && !watch->gapOpen) {
    watch->gapOpen = true;
    watch->gapSinceMs = nowMs;
  }

  const bool smallPass = progress.sackedSegments > 0 || progress.lastAckMs < context.limitMs ||
                         context.controlAnswers;
  if (progress.unackedSegments > 0 && progress.retransmits > 0 && smallPass &&
      Elapsed(watch->ackWaitSinceMs, nowMs, context.limitMs))
    return TCP_STALLED;
  if (watch->gapOpen && Elapsed(watch->gapSinceMs, nowMs, context.limitMs)) return TCP_STALLED;
  if (context.handshake && progress.unackedSegments == 0 && Elapsed(watch->receivedAtMs, nowMs, context.limitMs))
    return TCP_STALLED;
  return TCP_PROGRESSING;
}
