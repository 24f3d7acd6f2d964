#include "platform/event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

using namespace platform;

TEST(Event, ManualResetStaysSetForEveryWaiter) {
  Event e(true, false);
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetReleasesOneWait) {
  Event e(false, true);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

// A look at a stop between steps: it tells whether the object is signalled and leaves
// an auto-reset event set for the wait that serves it.
TEST(Event, ALookAtWhetherItIsSignalledConsumesNothing) {
  EXPECT_FALSE(IsSignalledNow(nullptr));
  const struct {
    const char* name;
    bool manualReset;
  } cases[] = {{"manual reset", true}, {"auto-reset", false}};
  for (const auto& c : cases) {
    Event e(c.manualReset, false);
    EXPECT_FALSE(IsSignalledNow(&e)) << c.name;
    e.Set();
    EXPECT_TRUE(IsSignalledNow(&e)) << c.name;
    EXPECT_TRUE(IsSignalledNow(&e)) << c.name;
    EXPECT_TRUE(e.Wait(0)) << c.name << ": the look consumed the signal";
  }
}

TEST(Event, WaitForAnyReportsTheFirstSignalledInArrayOrder) {
  Event a(true, false), b(true, true), c(true, true);
  Waitable* objs[] = {&a, &b, &c};
  EXPECT_EQ(WaitForAny(objs, 0), 1);
  b.Reset();
  c.Reset();
  EXPECT_EQ(WaitForAny(objs, 20), kWaitTimeout);
}

// Releases and waits follow the count. The maximum bounds the count, not one release:
// releases that would together pass it fail and leave the count alone.
TEST(Semaphore, CountsReleasesAndWaitsAndNeverPassesTheMaximum) {
  enum What { kRelease, kWait };
  struct Call {
    What what;
    uint32_t count;  // released; unused for a wait
    bool result;
  };
  const struct {
    const char* name;
    uint32_t initial, maximum;
    std::vector<Call> calls;
  } cases[] = {
      {"from empty", 0, 2,
       {{kWait, 0, false}, {kRelease, 2, true}, {kWait, 0, true}, {kWait, 0, true}, {kWait, 0, false},
        {kRelease, 3, false}}},
      {"releases together", 1, 2,
       {{kRelease, 1, true}, {kRelease, 1, false}, {kRelease, 2, false}, {kWait, 0, true}, {kWait, 0, true},
        {kWait, 0, false}, {kRelease, 2, true}, {kWait, 0, true}, {kRelease, 1, true}, {kRelease, 1, false}}},
  };
  for (const auto& c : cases) {
    Semaphore s(c.initial, c.maximum);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      const bool result = call.what == kRelease ? s.Release(call.count) : s.Wait(0);
      EXPECT_EQ(result, call.result) << c.name << ", call " << i;
    }
  }
}

TEST(Semaphore, TakesManyCountsAtOnceAndLeavesTheRestForOthers) {
  Semaphore s(5, 10);
  EXPECT_EQ(s.TryAcquire(3), 3u);
  // What is left stays signalled for a waiter.
  EXPECT_TRUE(s.Wait(0));
  EXPECT_EQ(s.TryAcquire(10), 1u);
  EXPECT_EQ(s.TryAcquire(10), 0u);
  EXPECT_FALSE(s.Wait(0));
  EXPECT_TRUE(s.Release(4));
  EXPECT_EQ(s.TryAcquire(10), 4u);
}

TEST(Semaphore, CountsSurviveTakersAndReleasersRacingOnTwoThreads) {
  constexpr uint32_t kRounds = 20000;
  Semaphore s(0, kRounds);
  std::atomic<uint32_t> taken{0};
  std::thread taker([&] {
    while (taken.load() < kRounds) {
      Waitable* objs[] = {&s};
      if (WaitForAny(objs, 2000) != 0) return;
      taken += 1 + s.TryAcquire(7);
    }
  });
  for (uint32_t i = 0; i < kRounds; ++i) ASSERT_TRUE(s.Release(1));
  taker.join();
  EXPECT_EQ(taken.load(), kRounds);
  EXPECT_EQ(s.TryAcquire(kRounds), 0u);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResumeAndJoinHonoursTheLimit) {
  Event ran(true, false);
  Event release(true, false);
  Thread t;
  ASSERT_TRUE(t.Start([&] { ran.Set(); release.Wait(); }, true));
  EXPECT_FALSE(ran.Wait(50));
  t.Resume();
  EXPECT_TRUE(ran.Wait(2000));
  EXPECT_FALSE(t.Join(20));
  release.Set();
  EXPECT_TRUE(t.Join(2000));
}

// A thread that cannot be started says why, so the caller's log line can.
TEST(Thread, AFailedStartReportsItsReasonInErrno) {
  {
    Thread warmUp;  // the sanitizers' own checks of a start are done while they can run
    ASSERT_TRUE(warmUp.Start([] {}));
    EXPECT_TRUE(warmUp.Join(5000));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(2)) >= 0;) filler.push_back(fd);
  Thread t;
  errno = 0;
  const bool started = t.Start([] {});
  const int reason = errno;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(started);
  EXPECT_EQ(reason, EMFILE);
  Thread running;
  ASSERT_TRUE(running.Start([] {}));
  errno = 0;
  EXPECT_FALSE(running.Start([] {})) << "one thread per object";
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(running.Join(5000));
}

TEST(WaitableTimer, PeriodicTimerFiresRepeatedly) {
  WaitableTimer t;
  ASSERT_TRUE(t.SetTimer(10, 10));
  Waitable* objs[] = {&t};
  EXPECT_EQ(WaitForAny(objs, 1000), 0);
  EXPECT_EQ(WaitForAny(objs, 1000), 0);
  t.Cancel();
  EXPECT_EQ(WaitForAny(objs, 50), kWaitTimeout);
}

// A due time of 0 means "now", never "disarmed": a wait that would otherwise block for
// the whole limit returns at once with the timer.
TEST(WaitableTimer, DueTimeZeroFiresAtOnce) {
  WaitableTimer t;
  ASSERT_TRUE(t.SetTimer(0, 0));
  Waitable* objs[] = {&t};
  EXPECT_EQ(WaitForAny(objs, 60000), 0);
  EXPECT_EQ(WaitForAny(objs, 0), kWaitTimeout) << "a one-shot timer fires once";
}

// The checker learns of the order an event gives from the event itself: a thread that
// finds an event set is ordered after that event's setters only. Two threads that meet
// on no common event stay unordered, whatever events they use, so a plain race between
// them is reported. The objects sit 256 bytes apart: the same address group for any
// order that lumps objects together by their addresses.
#if defined(__SANITIZE_THREAD__)
namespace {

struct alignas(256) SpacedEvent {
  Event event{true, false};
};

// A writer sets its own event; the reader waits until that has happened (by a poll the
// checker does not take as order), looks at one event and reads what the writer wrote.
// Ends the process: 0 when the checker saw no race.
[[noreturn]] void ReadAfterLookingAt(bool writersOwnEvent) {
  static SpacedEvent setByWriter;
  static SpacedEvent setBefore;
  static int written = 0;
  setBefore.event.Set();
  std::thread writer([] {
    written = 1;
    setByWriter.event.Set();
  });
  int seen = 0;
  std::thread reader([&seen, writersOwnEvent] {
    pollfd p{setByWriter.event.fd(), POLLIN, 0};
    ::poll(&p, 1, 10000);
    if (writersOwnEvent ? setByWriter.event.IsSet() : setBefore.event.IsSet()) seen = written;
  });
  writer.join();
  reader.join();
  std::_Exit(seen == 1 ? 0 : 3);
}

bool ExitedWithReport(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }

}  // namespace
#endif

TEST(EventOrderForTheChecker, OnlyTheEventsOwnSettersAreOrderedBeforeItsWaiters) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the order is told to ThreadSanitizer only, in its build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* options = std::getenv("TSAN_OPTIONS");
  const std::string saved = options != nullptr ? options : "";
  // The child ends at its first report.
  ASSERT_EQ(::setenv("TSAN_OPTIONS", (saved + ":halt_on_error=1").c_str(), 1), 0);
  EXPECT_EXIT(ReadAfterLookingAt(true), ::testing::ExitedWithCode(0), "") << "through the writer's own event";
  EXPECT_EXIT(ReadAfterLookingAt(false), ExitedWithReport, "ThreadSanitizer: data race")
      << "through an event set earlier by another thread";
  if (options != nullptr)
    ::setenv("TSAN_OPTIONS", saved.c_str(), 1);
  else
    ::unsetenv("TSAN_OPTIONS");
#endif
}
