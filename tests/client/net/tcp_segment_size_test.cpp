// The TCP data tunnel's segment size steps and the judgement of a stalled data
// connection, on sequences of what the kernel reports about it.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "client/net/tcp_segment_size.h"

namespace {

using platform::TcpProgress;

// Each case starts at a step with a segment size in use. TcpStepBelow finds the step below, and
// TcpSegmentSizeOfStep gives that step's size. For example, IPv4 step 0 with 1360 in use skips
// step 1, because its 1360 is not below the size in use, and lands on step 2 with 1240.
TEST(TcpSegmentSize, EachStepIsBelowTheSizeInUseAndFitsTheNextNarrowerPath) {
  // step is where the search starts, inUse is the segment size the connection has now, and below
  // and size are the step expected and its segment size.
  struct Case {
    const char* name;
    int step;
    uint32_t inUse;
    bool ipv6;
    int below;
    uint32_t size;  // of the step below
  };
  const Case cases[] = {
      {"a 1500 path steps to a 1400 one", 0, 1460, false, 1, 1360},
      {"a path the kernel knows as 1400 skips the size it has already", 0, 1360, false, 2, 1240},
      {"a limit in use steps on from there", 1, 1360, false, 2, 1240},
      {"below the carriers' 1280", 2, 1240, false, 3, 984},
      {"the least every IPv4 host takes", 3, 984, false, 4, 536},
      {"a path narrower than a step's own size skips it", 0, 1000, false, 3, 984},
      {"IPv6 headers take 20 bytes more", 0, 1440, true, 1, 1340},
      {"IPv6 goes down to its least path", 1, 1340, true, 2, 1220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The step found is fed straight back into TcpSegmentSizeOfStep, so each case checks both the
    // step search and the size of the step it lands on.
    const int below = TcpStepBelow(c.step, c.inUse, c.ipv6);
    EXPECT_EQ(below, c.below);
    EXPECT_EQ(TcpSegmentSizeOfStep(below, c.ipv6), c.size);
  }
  // Step 0 has size 0; the other cases never land on it, since the search only looks below the
  // given step.
  EXPECT_EQ(TcpSegmentSizeOfStep(0, false), 0u) << "the first step sets no limit";
}

// -1 means no step is left below. That happens at IPv4 step 4, at any step when 536 is already in
// use, and on IPv6 past step 2, whose step 3 has size 0.
TEST(TcpSegmentSize, TheFloorHasNoStepBelowIt) {
  EXPECT_EQ(TcpStepBelow(4, 536, false), -1);
  EXPECT_EQ(TcpStepBelow(0, 536, false), -1) << "a path already at the least size";
  EXPECT_EQ(TcpStepBelow(2, 1220, true), -1) << "no IPv6 path is narrower than 1280";
  EXPECT_EQ(TcpSegmentSizeOfStep(3, true), 0u);
}

// One look: when, and what the kernel reports.
struct Look {
  // The time of the look in milliseconds, the clock against which the cases measure the stall
  // limit.
  uint64_t atMs;
  TcpProgress progress;
};

// Builds an established connection's report with segment size 1460. Cases vary only the counts and
// times passed in; a case that gives no lastAckMs gets 60000.
TcpProgress Progress(uint32_t unacked, uint32_t retransmits, uint64_t acked, uint64_t received, uint32_t sacked = 0,
                     uint32_t lastAckMs = 60000, uint32_t outOfOrder = 0) {
  TcpProgress p;
  p.established = true;
  p.unackedSegments = unacked;
  p.retransmits = retransmits;
  p.bytesAcked = acked;
  p.bytesReceived = received;
  p.sackedSegments = sacked;
  p.lastAckMs = lastAckMs;
  p.outOfOrderPackets = outOfOrder;
  p.segmentSize = 1460;
  return p;
}

// The first case traces the rule: retransmits start at 1500 while bytesAcked stays 5000, and 4500
// is 3000 ms later, so the verdict is stalled. In the "just short" case, 3999 is only 2499 ms
// after 1500, so it still progresses.
TEST(TcpStallJudgement, AStallIsSeenOnlyWhenLargeSegmentsWaitWhileSmallMessagesPass) {
  struct Case {
    const char* name;
    bool handshake;
    bool controlAnswers;
    std::vector<Look> looks;
    TcpStallVerdict last;  // every earlier look progresses
  };
  constexpr uint32_t kLimit = 3000;
  const Case cases[] = {
      {"sent again for the limit, segments behind it acknowledged", false, false,
       {{1000, Progress(0, 0, 5000, 900)}, {1500, Progress(8, 1, 5000, 900, 3, 200)},
        {4500, Progress(8, 2, 5000, 900, 3, 2500)}},
       TCP_STALLED},
      {"sent again for the limit, the control connection answers", false, true,
       {{1000, Progress(0, 0, 5000, 900)}, {1500, Progress(8, 1, 5000, 900)}, {4500, Progress(8, 4, 5000, 900)}},
       TCP_STALLED},
      {"sent again for the limit, duplicate acknowledgements come", false, false,
       {{1000, Progress(0, 0, 5000, 900)}, {1500, Progress(8, 1, 5000, 900, 0, 100)},
        {4500, Progress(8, 3, 5000, 900, 0, 400)}},
       TCP_STALLED},
      {"just short of the limit", false, true,
       {{1000, Progress(0, 0, 5000, 900)}, {1500, Progress(8, 1, 5000, 900)}, {3999, Progress(8, 3, 5000, 900)}},
       TCP_PROGRESSING},
      {"acknowledgements move on, however slowly", false, true,
       {{1000, Progress(8, 1, 5000, 900)}, {3000, Progress(8, 1, 6448, 900)}, {5500, Progress(8, 2, 6448, 900)}},
       TCP_PROGRESSING},
      {"outstanding without being sent again: a slow path", false, true,
       {{1000, Progress(8, 0, 5000, 900)}, {9000, Progress(8, 0, 5000, 900)}},
       TCP_PROGRESSING},
      {"nothing comes back at all and the control connection is silent: a dead path", false, false,
       {{1000, Progress(8, 1, 5000, 900)}, {9000, Progress(8, 6, 5000, 900, 0, 8500)}},
       TCP_PROGRESSING},
      {"the clock starts when data goes out, not at the last acknowledgement of an idle connection", false, true,
       {{1000, Progress(0, 0, 5000, 900)}, {20000, Progress(0, 0, 5000, 900)}, {20500, Progress(8, 1, 5000, 900)},
        {22000, Progress(8, 2, 5000, 900)}},
       TCP_PROGRESSING},
      {"packets come behind a gap that stays open", false, false,
       {{1000, Progress(0, 0, 5000, 900)}, {1500, Progress(0, 0, 5000, 900, 0, 60000, 2)},
        {4500, Progress(0, 0, 5000, 900, 0, 60000, 3)}},
       TCP_STALLED},
      {"a gap that closes is reordering", false, false,
       {{1000, Progress(0, 0, 5000, 900)}, {1500, Progress(0, 0, 5000, 900, 0, 60000, 2)},
        {2000, Progress(0, 0, 5000, 4000, 0, 60000, 2)}, {6000, Progress(0, 0, 5000, 4000, 0, 60000, 2)}},
       TCP_PROGRESSING},
      {"a gap after a long quiet time is young", false, false,
       {{1000, Progress(0, 0, 5000, 900)}, {30000, Progress(0, 0, 5000, 900, 0, 60000, 1)},
        {30500, Progress(0, 0, 5000, 900, 0, 60000, 1)}},
       TCP_PROGRESSING},
      {"the gateway took the hello and its answer does not come", true, false,
       {{1000, Progress(0, 0, 0, 0)}, {1200, Progress(0, 0, 517, 0)}, {4000, Progress(0, 0, 517, 0)}},
       TCP_STALLED},
      {"the gateway's answer comes in parts", true, false,
       {{1000, Progress(0, 0, 0, 0)}, {1200, Progress(0, 0, 517, 0)}, {3500, Progress(0, 0, 517, 1448)},
        {5000, Progress(0, 0, 517, 1448)}},
       TCP_PROGRESSING},
      {"an idle connection waits for nothing outside the handshake", false, true,
       {{1000, Progress(0, 0, 517, 0)}, {9000, Progress(0, 0, 517, 0)}},
       TCP_PROGRESSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpStallWatch watch;
    // The fields are, in order: whether the connection is in its handshake, whether the control
    // connection answers, and the stall limit in ms.
    const TcpStallContext context{c.handshake, c.controlAnswers, kLimit};
    for (size_t i = 0; i < c.looks.size(); ++i) {
      // The watch carries what earlier looks saw into later ones, so every look of a case goes, in
      // time order, into one fresh watch.
      const TcpStallVerdict verdict = JudgeTcpProgress(&watch, c.looks[i].progress, c.looks[i].atMs, context);
      EXPECT_EQ(verdict, i + 1 == c.looks.size() ? c.last : TCP_PROGRESSING) << "look " << i;
    }
  }
}

// Even with 8 unacknowledged segments, 5 retransmits and 8000 ms between looks, far past the 3000
// ms limit, a report whose established is false gets TCP_PROGRESSING.
TEST(TcpStallJudgement, AConnectionNotEstablishedIsNotJudged) {
  TcpStallWatch watch;
  const TcpStallContext context{true, true, 3000};
  TcpProgress closing = Progress(8, 5, 5000, 0, 2, 10);
  closing.established = false;
  EXPECT_EQ(JudgeTcpProgress(&watch, closing, 1000, context), TCP_PROGRESSING);
  EXPECT_EQ(JudgeTcpProgress(&watch, closing, 9000, context), TCP_PROGRESSING);
}

// Reopens for the size come in bursts (a path that steps down, evidence that goes round
// in circles): the budget lets kTcpSizeReopens through within any window of
// kTcpSizeReopenWindowMs, however they are spread, and the next as soon as the oldest
// of them leaves the window.
TEST(TcpReopenBudget, AtMostSoManyReopensGoWithinAnyWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, bool>> asks;  // when, and whether it may go
  };
  constexpr uint64_t kWindow = kTcpSizeReopenWindowMs;
  // The cases hard-code four reopens per window, so a change to kTcpSizeReopens stops the build
  // here instead of making the tables fail for the wrong reason.
  static_assert(kTcpSizeReopens == 4, "the cases spell out four reopens");
  // In the burst, 1000 through 1300 go and 1400 is refused. At kWindow+999 the ask at 1000 is
  // still inside the window; at kWindow+1000 it has left, so one ask goes. At kWindow+1050 the
  // asks at 1100, 1200, 1300 and kWindow+1000 fill the window again, so that ask is refused.
  const Case cases[] = {
      {"a burst: four go, the fifth waits for the first to leave the window",
       {{1000, true}, {1100, true}, {1200, true}, {1300, true}, {1400, false}, {kWindow + 999, false},
        {kWindow + 1000, true}, {kWindow + 1050, false}, {kWindow + 1100, true}}},
      {"one a minute goes for ever", {{0, true}, {kWindow, true}, {2 * kWindow, true}, {3 * kWindow, true},
                                      {4 * kWindow, true}, {5 * kWindow, true}}},
      {"spread out: what is refused is not counted",
       {{0, true}, {20000, true}, {40000, true}, {50000, true}, {55000, false}, {59000, false}, {kWindow, true},
        {kWindow + 1, false}, {kWindow + 20000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh budget. Take answers whether an ask may go, and the third case
    // shows that the refused asks at 55000 and 59000 do not hold the window shut at kWindow.
    TcpReopenBudget budget;
    for (const auto& [atMs, goes] : c.asks) EXPECT_EQ(budget.Take(atMs), goes) << "at " << atMs;
  }
}

}  // namespace
