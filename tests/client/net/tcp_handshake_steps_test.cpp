// The segment-size steps of one handshake with the gateway, on loopback connections to
// a listener that never answers: the kernel reports each as a handshake that has sent
// all it had and waits for the gateway's answer. The looks are given their times, so the
// judgement is exact.
#include "client/net/tcp_handshake_steps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "platform/tcp_progress.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "support/loopback_socket.h"

namespace {

using testsupport::LoopbackListener;

constexpr uint32_t kStallMs = 1000;
// A gateway address of the documentation's.
const TcpGatewayKey kGateway = TcpGatewayKeyOfText("192.0.2.44");

class TcpHandshakeStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = tcpStepTimings;
    tcpStepTimings.openStallMs = kStallMs;
    ASSERT_TRUE(listener.ok());
  }
  void TearDown() override { tcpStepTimings = saved; }

  // A connection to the listener with the segments of step, as a handshake makes it.
  int Connect(int step) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const uint32_t size = TcpSegmentSizeOfStep(step, false);
    if (!fd.valid() || (size != 0 && !platform::LimitTcpSegmentSize(fd.get(), size))) return -1;
    const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", listener.port());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    connections.push_back(std::move(fd));
    return connections.back().get();
  }

  // The steps' next connection, made and looked at first at atMs.
  int Next(TcpHandshakeSteps* steps, uint64_t atMs) {
    const int fd = Connect(steps->nextStep());
    if (fd >= 0) steps->Connected(fd, atMs);
    return fd;
  }

  // A witness since sinceMs: a connection to the listener, whose accepted end, the
  // gateway's, goes to *gateway (left invalid when the connection cannot be made).
  TcpStepWitness Witness(uint64_t sinceMs, platform::UniqueFd* gateway) {
    TcpStepWitness witness;
    witness.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    witness.sinceMs = sinceMs;
    const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", listener.port());
    if (witness.fd.valid() && ::connect(witness.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      gateway->reset(::accept(listener.fd(), nullptr, nullptr));
    return witness;
  }

  TcpStepTimingsRecord saved;
  LoopbackListener listener{AF_INET, 8};
  std::vector<platform::UniqueFd> connections;
};

// A connection made after the first stalled is judged from its own first look: the
// gateway has had its hello only since then. It heard nothing either, which a slow
// gateway explains as well as a narrower path: it waits a stall time longer than the
// first before the next is tried, and the one after it longer again.
TEST_F(TcpHandshakeStepsTest, EachConnectionIsJudgedFromItsOwnFirstLookAndEachLaterOneWaitsLonger) {
  TcpHandshakeSteps steps(0);
  const int first = Next(&steps, 10000);
  ASSERT_GE(first, 0);
  EXPECT_FALSE(steps.Stalls(first, 10000 + kStallMs - 1));
  ASSERT_TRUE(steps.Stalls(first, 10000 + kStallMs));
  EXPECT_EQ(steps.nextStep(), 1);
  EXPECT_FALSE(steps.Stalls(first, 10000 + 5 * kStallMs)) << "a connection that stalled asked for a second one";

  uint64_t at = 10000 + kStallMs + 100;
  for (int leg = 1; leg < 3; ++leg) {
    SCOPED_TRACE(leg);
    const int fd = Next(&steps, at);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(steps.legs(), leg + 1);
    EXPECT_EQ(steps.step(leg), leg);
    const uint64_t wait = (leg + 1) * kStallMs;
    for (const uint64_t after : {uint64_t{100}, uint64_t{kStallMs}, wait - 1})
      EXPECT_FALSE(steps.Stalls(fd, at + after)) << "stalled " << after << " ms after its own first look";
    ASSERT_TRUE(steps.Stalls(fd, at + wait));
    EXPECT_EQ(steps.nextStep(), leg + 1);
    at += wait + 100;
  }
}

// A gateway seen slow is given longer: the first connection waits as long as it was
// told before a smaller size is tried beside it.
TEST_F(TcpHandshakeStepsTest, TheFirstConnectionWaitsAsLongAsAGatewaySeenSlowNeeds) {
  constexpr uint32_t kSlowWaitMs = 4 * kStallMs + 500;
  TcpHandshakeSteps steps(0, kSlowWaitMs);
  const int first = Next(&steps, 1000);
  ASSERT_GE(first, 0);
  EXPECT_FALSE(steps.Stalls(first, 1000 + kStallMs));
  EXPECT_FALSE(steps.Stalls(first, 1000 + kSlowWaitMs - 1));
  EXPECT_TRUE(steps.Stalls(first, 1000 + kSlowWaitMs));
}

// The smallest size of the family has nothing below it: a stall there is no reason
// for another connection.
TEST_F(TcpHandshakeStepsTest, TheSmallestSizeStallsIntoNoFurtherConnection) {
  TcpHandshakeSteps steps(kTcpSegmentSteps - 1);
  const int fd = Next(&steps, 5000);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(steps.Stalls(fd, 5000 + 10 * kStallMs));
  EXPECT_EQ(steps.nextStep(), kTcpSegmentSteps - 1);
}

// What the next connections start at, after the connection that finished first: a
// smaller size is kept only when the larger ones before it were shown lost; a finish
// alone, in whatever order, shows a gateway answering, not a path losing.
TEST_F(TcpHandshakeStepsTest, ASmallerSizeIsKeptOnlyWhenTheLargerOnesWereShownLost) {
  for (const int first : {0, 1}) {
    SCOPED_TRACE(first);
    TcpHandshakeSteps steps(first);
    uint64_t at = 1000;
    for (int leg = 0; leg < 3; ++leg) {
      const int fd = Next(&steps, at);
      ASSERT_GE(fd, 0);
      at += (leg + 1) * kStallMs;
      if (leg < 2) {
        ASSERT_TRUE(steps.Stalls(fd, at));
      }
    }
    ASSERT_EQ(steps.legs(), 3);
    struct Case {
      const char* name;
      int winner;
      bool lost;
      int kept;
    };
    const Case cases[] = {
        {"the first connection answered", 0, false, first},
        {"a smaller one finished while the first was shown lost", 1, true, first + 1},
        {"the smallest finished while the larger ones were shown lost", 2, true, first + 2},
        {"a smaller one finished first, the larger ones not shown lost", 1, false, first},
        {"the smallest finished first, the larger ones not shown lost", 2, false, first},
    };
    for (const Case& c : cases) EXPECT_EQ(steps.Kept(c.winner, c.lost), c.kept) << c.name;
  }
}

// A step learnt once is raised a step for each raise time since it was learnt. A
// handshake that started at it and kept it proves nothing new: connections made more
// often than the raise time must not hold a small size for ever. A step learnt anew,
// smaller than the raised one, starts raise times of its own.
TEST_F(TcpHandshakeStepsTest, AStepKeptWhereItStartedIsRaisedFromWhenItWasLearnt) {
  constexpr uint32_t kRaiseMs = 10000;
  tcpStepTimings.raiseMs = kRaiseMs;
  constexpr uint64_t kLearntAt = 50000;
  NoteTcpStep(kGateway, 2, kLearntAt);
  // Each connection, a third of a raise time after the one before, starts where the
  // steps say and keeps that.
  std::vector<int> started;
  for (uint64_t at = kLearntAt + kRaiseMs / 3; at <= kLearntAt + 3 * kRaiseMs; at += kRaiseMs / 3) {
    const int step = LearntTcpStep(kGateway, at);
    started.push_back(step);
    NoteTcpStep(kGateway, step, at);
  }
  EXPECT_EQ(started, (std::vector<int>{2, 2, 2, 1, 1, 1, 0, 0, 0}));
  // A smaller size learnt anew starts its own raise times.
  NoteTcpStep(kGateway, 1, kLearntAt + 4 * kRaiseMs);
  EXPECT_EQ(LearntTcpStep(kGateway, kLearntAt + 5 * kRaiseMs - 1), 1);
  EXPECT_EQ(LearntTcpStep(kGateway, kLearntAt + 5 * kRaiseMs), 0);
  NoteTcpStep(kGateway, 0, kLearntAt + 4 * kRaiseMs);
  EXPECT_EQ(LearntTcpStep(kGateway, kLearntAt + 4 * kRaiseMs), 0);

  // Learnt at 3, raised to 2 after a raise time; a handshake that then needs 3 again
  // learnt it anew: a whole raise time from now before 2 is tried again.
  constexpr uint64_t kAgain = kLearntAt + 10 * kRaiseMs;
  NoteTcpStep(kGateway, 3, kAgain);
  const uint64_t raisedAt = kAgain + kRaiseMs + kRaiseMs / 2;
  ASSERT_EQ(LearntTcpStep(kGateway, raisedAt), 2);
  NoteTcpStep(kGateway, 3, raisedAt);
  EXPECT_EQ(LearntTcpStep(kGateway, raisedAt + kRaiseMs - 1), 3) << "the step learnt anew kept the old learn time";
  EXPECT_EQ(LearntTcpStep(kGateway, raisedAt + kRaiseMs), 2);
  NoteTcpStep(kGateway, 0, raisedAt);
}

// What a handshake learnt belongs to the gateway's address: another gateway's
// connections start at their own size.
TEST_F(TcpHandshakeStepsTest, WhatIsLearntAndWhatIsSeenSlowBelongToTheGatewaysAddress) {
  const TcpGatewayKey other = TcpGatewayKeyOfText("192.0.2.45");
  NoteTcpStep(kGateway, 2, 1000);
  NoteSlowGateway(kGateway, 4500);
  EXPECT_EQ(LearntTcpStep(kGateway, 1000), 2);
  EXPECT_EQ(LearntTcpStep(other, 1000), 0);
  EXPECT_EQ(SlowGatewayWaitMs(kGateway), 4500 + kStallMs);
  EXPECT_EQ(SlowGatewayWaitMs(other), 0u);
  // A new session attempt looks at the gateway afresh; what was learnt stays.
  ForgetSlowGateways();
  EXPECT_EQ(SlowGatewayWaitMs(kGateway), 0u);
  EXPECT_EQ(LearntTcpStep(kGateway, 1000), 2);
  NoteTcpStep(kGateway, 0, 1000);
}

// A smaller size learnt while the first connection stayed silent is withdrawn when that
// connection is answered after all, while it is kept as the size's witness: the gateway
// was slow, and the path carried the larger size. The size it had before comes back, and
// the gateway is taken for slow. A witness answered only after its time, or whose
// connection ended unanswered, leaves the size learnt.
TEST_F(TcpHandshakeStepsTest, ASizeLearntIsWithdrawnWhenItsWitnessIsAnsweredAfterAll) {
  constexpr uint32_t kWitnessMs = 5000;
  tcpStepTimings.witnessMs = kWitnessMs;
  enum class Gateway { kAnswers, kAnswersLate, kCloses, kSilent };
  struct Case {
    const char* name;
    int before;
    Gateway gateway;
    int learnt;
    bool slow;
  };
  const Case cases[] = {
      {"answered after all", 0, Gateway::kAnswers, 0, true},
      {"answered after all, a size learnt before", 1, Gateway::kAnswers, 1, true},
      {"answered after the witness's time", 0, Gateway::kAnswersLate, 3, false},
      {"closed unanswered", 0, Gateway::kCloses, 3, false},
      {"never answered", 0, Gateway::kSilent, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetSlowGateways();
    const uint64_t now = platform::TickCount64();
    NoteTcpStep(kGateway, c.before, now);
    platform::UniqueFd gateway;
    TcpStepWitness witness = Witness(now, &gateway);
    ASSERT_TRUE(gateway.valid());
    const int seen = witness.fd.get();
    NoteTcpStep(kGateway, 3, now, std::move(witness));
    EXPECT_EQ(LearntTcpStep(kGateway, now), 3);
    uint64_t asked = now + 100;
    if (c.gateway == Gateway::kAnswersLate) {
      EXPECT_EQ(LearntTcpStep(kGateway, now + kWitnessMs), 3);
      asked = now + kWitnessMs + 100;
    }
    if (c.gateway == Gateway::kAnswers || c.gateway == Gateway::kAnswersLate) {
      ASSERT_EQ(::send(gateway.get(), "x", 1, MSG_NOSIGNAL), 1);
    } else if (c.gateway == Gateway::kCloses) {
      gateway.reset();
    }
    // The byte or the close has reached the witness (whose descriptor stays open while
    // it is one).
    if (c.gateway != Gateway::kSilent && c.gateway != Gateway::kAnswersLate) {
      pollfd p{seen, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1);
    }
    EXPECT_EQ(LearntTcpStep(kGateway, asked), c.learnt);
    EXPECT_EQ(SlowGatewayWaitMs(kGateway) > 0, c.slow);
    NoteTcpStep(kGateway, 0, asked);
  }
}

// A session makes no handshake for hours, and a witness must not stay open for them:
// looked at with the others, one still within its time stays, one past it is closed
// (its gateway sees the connection end) and one answered withdraws its step and is
// closed as well, before any handshake toward its gateway asks for the step.
TEST_F(TcpHandshakeStepsTest, AWitnessIsClosedAtItsTimeWithoutAHandshakeTowardItsGateway) {
  constexpr uint32_t kWitnessMs = 5000;
  tcpStepTimings.witnessMs = kWitnessMs;
  struct Case {
    const char* name;
    uint32_t lookedAtMs;
    bool answered;
    bool closed;
    int learnt;
  };
  const Case cases[] = {
      {"within its time", kWitnessMs - 1, false, false, 3},
      {"past its time", kWitnessMs, false, true, 3},
      {"answered within its time", 100, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t now = platform::TickCount64();
    platform::UniqueFd gateway;
    TcpStepWitness witness = Witness(now, &gateway);
    ASSERT_TRUE(gateway.valid());
    const int seen = witness.fd.get();
    NoteTcpStep(kGateway, 3, now, std::move(witness));
    if (c.answered) {
      ASSERT_EQ(::send(gateway.get(), "x", 1, MSG_NOSIGNAL), 1);
      pollfd p{seen, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1);
    }
    SettleTcpStepWitnesses(now + c.lookedAtMs);
    // The witness's end reaches its gateway at once over loopback: a close, or a reset
    // where the answer was left unread.
    pollfd p{gateway.get(), POLLIN, 0};
    char byte = 0;
    const bool ended = ::poll(&p, 1, c.closed ? 2000 : 200) == 1 && ::recv(gateway.get(), &byte, 1, 0) <= 0;
    EXPECT_EQ(ended, c.closed);
    EXPECT_EQ(LearntTcpStep(kGateway, now + c.lookedAtMs), c.learnt);
    NoteTcpStep(kGateway, 0, now + c.lookedAtMs);
  }
}

}  // namespace
