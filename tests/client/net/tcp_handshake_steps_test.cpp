// The segment-size steps of one handshake with the gateway, on loopback connections to
// a listener that never answers: the kernel reports each as a handshake that has sent
// all it had and waits for the gateway's answer. The looks are given their times, so the
// judgement is exact.
#include "client/net/tcp_handshake_steps.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "platform/tcp_progress.h"
#include "platform/unique_fd.h"
#include "support/loopback_socket.h"

namespace {

using testsupport::LoopbackListener;

constexpr uint32_t kStallMs = 1000;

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

  TcpStepTimingsRecord saved;
  LoopbackListener listener{AF_INET, 8};
  std::vector<platform::UniqueFd> connections;
};

// A connection made after the first stalled is judged from its own first look: the
// gateway has had its hello only since then.
TEST_F(TcpHandshakeStepsTest, EachConnectionIsJudgedFromItsOwnFirstLook) {
  TcpHandshakeSteps steps(0);
  const int first = Next(&steps, 10000);
  ASSERT_GE(first, 0);
  EXPECT_FALSE(steps.Stalls(first, 10000 + kStallMs - 1));
  ASSERT_TRUE(steps.Stalls(first, 10000 + kStallMs));
  EXPECT_EQ(steps.nextStep(), 1);
  EXPECT_FALSE(steps.Stalls(first, 10000 + 5 * kStallMs)) << "a connection that stalled asked for a second one";

  const uint64_t secondAt = 10000 + kStallMs + 100;
  const int second = Next(&steps, secondAt);
  ASSERT_GE(second, 0);
  ASSERT_EQ(steps.legs(), 2);
  EXPECT_EQ(steps.step(1), 1);
  for (const uint64_t at : {secondAt + 100, secondAt + kStallMs / 2, secondAt + kStallMs - 1})
    EXPECT_FALSE(steps.Stalls(second, at)) << "judged with the first connection's times, " << at - secondAt
                                           << " ms after its own first look";
  ASSERT_TRUE(steps.Stalls(second, secondAt + kStallMs));
  EXPECT_EQ(steps.nextStep(), 2);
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
// smaller size is learnt only when the larger ones before it had nothing from the
// gateway (a black hole); one that heard something was only slow.
TEST_F(TcpHandshakeStepsTest, ASmallerSizeIsKeptOnlyWhenTheLargerOnesHadNothing) {
  for (const int first : {0, 1}) {
    SCOPED_TRACE(first);
    TcpHandshakeSteps steps(first);
    uint64_t at = 1000;
    for (int leg = 0; leg < 3; ++leg) {
      const int fd = Next(&steps, at);
      ASSERT_GE(fd, 0);
      at += kStallMs;
      if (leg < 2) {
        ASSERT_TRUE(steps.Stalls(fd, at));
      }
    }
    ASSERT_EQ(steps.legs(), 3);
    struct Case {
      const char* name;
      int winner;
      bool earlierHeard;
      int kept;
    };
    const Case cases[] = {
        {"the first connection answered", 0, false, first},
        {"a smaller one finished while the first had nothing", 1, false, first + 1},
        {"the smallest finished while both larger had nothing", 2, false, first + 2},
        {"a smaller one finished while a larger one had heard", 1, true, first},
        {"the smallest finished while a larger one had heard", 2, true, first},
    };
    for (const Case& c : cases) EXPECT_EQ(steps.Kept(c.winner, c.earlierHeard), c.kept) << c.name;
  }
}

// A step learnt once is raised a step for each raise time since it was learnt. A
// handshake that started at it and kept it proves nothing new: connections made more
// often than the raise time must not hold a small size for ever.
TEST_F(TcpHandshakeStepsTest, AStepKeptWhereItStartedIsRaisedFromWhenItWasLearnt) {
  constexpr uint32_t kRaiseMs = 10000;
  tcpStepTimings.raiseMs = kRaiseMs;
  constexpr uint64_t kLearntAt = 50000;
  NoteTcpStep(2, kLearntAt);
  // Each connection, a third of a raise time after the one before, starts where the
  // steps say and keeps that.
  std::vector<int> started;
  for (uint64_t at = kLearntAt + kRaiseMs / 3; at <= kLearntAt + 3 * kRaiseMs; at += kRaiseMs / 3) {
    const int step = LearntTcpStep(at);
    started.push_back(step);
    NoteTcpStep(step, at);
  }
  EXPECT_EQ(started, (std::vector<int>{2, 2, 2, 1, 1, 1, 0, 0, 0}));
  // A smaller size learnt anew starts its own raise times.
  NoteTcpStep(1, kLearntAt + 4 * kRaiseMs);
  EXPECT_EQ(LearntTcpStep(kLearntAt + 5 * kRaiseMs - 1), 1);
  EXPECT_EQ(LearntTcpStep(kLearntAt + 5 * kRaiseMs), 0);
  NoteTcpStep(0, kLearntAt + 4 * kRaiseMs);
  EXPECT_EQ(LearntTcpStep(kLearntAt + 4 * kRaiseMs), 0);
}

}  // namespace
