#pragma once
// The segment size of the TCP data tunnel on a path that loses large packets without a
// word (no ICMP comes back): the steps it goes down, and the judgement, from what the
// kernel knows of the data connection, that the connection stalls on its full-size
// segments while small ones still pass.
//
// Steps, by the path each fits: the path's own size (no limit set), then 1400 (the
// common narrowings of 1400 to 1492: tunnels, concentrators, PPPoE), 1280 (mobile
// carriers, and the least an IPv6 link carries), 1024 (a tunnel inside such a path),
// and 576, the least every IPv4 host must take. A gateway reached over IPv6 stops at
// 1280: no IPv6 path is narrower. Four steps at most, each found within seconds.
#include <cstdint>

#include "client/net/ip_header.h"
#include "platform/tcp_progress.h"

constexpr int kTcpSegmentSteps = 5;
constexpr uint32_t kTcpStepPathBytes[kTcpSegmentSteps] = {0, 1400, 1280, 1024, 576};

// The segment size of a step for a gateway of that family; 0 for step 0 (the path's
// own, no limit).
uint32_t TcpSegmentSizeOfStep(int step, bool ipv6);
// The first step after `step` whose segments are smaller than those the connection
// sends now (segmentInUse); -1 when there is none (the floor).
int TcpStepBelow(int step, uint32_t segmentInUse, bool ipv6);

// The data connection is opened again for its segment size (a stall, an echo that finds
// the target silent, a raise) at most kTcpSizeReopens times within
// kTcpSizeReopenWindowMs. The whole way down from the path's own size to the floor takes
// four reopens; more within a minute is no path narrowing further but evidence going
// round in circles (a target that answers now and then, a path that flaps), and each
// reopen costs the user's packets in flight. A reopen the budget refuses is not made:
// the connection keeps its size, and the next look judges again.
constexpr uint32_t kTcpSizeReopens = 4;
constexpr uint64_t kTcpSizeReopenWindowMs = 60000;

class TcpReopenBudget {
 public:
  // Whether a reopen may go at nowMs; one that may is counted.
  bool Take(uint64_t nowMs);

 private:
  uint64_t takenMs_[kTcpSizeReopens] = {};
  uint32_t taken_ = 0;  // how many of takenMs_ hold a time
  uint32_t oldest_ = 0;
};

enum TcpStallVerdict { TCP_PROGRESSING = 0, TCP_STALLED = 1 };

// What one connection's judgement remembers between looks.
struct TcpStallWatch {
  bool primed = false;
  uint64_t bytesAcked = 0;
  uint64_t bytesReceived = 0;
  // Since when what was sent has waited for its acknowledgement (the clock stands while
  // nothing is outstanding), and since when nothing came in order.
  uint64_t ackWaitSinceMs = 0;
  uint64_t receivedAtMs = 0;
  // The out-of-order count when data last came in order, and whether (since when)
  // packets have come behind a gap that has not closed.
  uint32_t outOfOrder = 0;
  bool gapOpen = false;
  uint64_t gapSinceMs = 0;
};

// What the connection is used for while it is looked at.
struct TcpStallContext {
  // The TLS handshake waits for the gateway's answer.
  bool handshake = false;
  // The control connection, a separate connection of small messages, still answers.
  bool controlAnswers = false;
  uint32_t limitMs = 0;
};

// One look at the connection (progress, at nowMs). Stalled when, for limitMs:
// - what was sent waits for its acknowledgement while it is sent again, and small
//   messages still pass: segments behind it were acknowledged selectively,
//   acknowledgements still come, or the control connection answers;
// - packets came behind a gap that does not close (small ones pass, a large one not);
// - in the handshake, the gateway has taken all that was sent and its answer does not
//   come.
TcpStallVerdict JudgeTcpProgress(TcpStallWatch* watch, const platform::TcpProgress& progress, uint64_t nowMs,
                                 const TcpStallContext& context);
