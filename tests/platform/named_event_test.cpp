#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using platform::NamedEvent;

namespace {

class NamedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_EVENT_NAMESPACE", ("named-event-test-" + std::to_string(getpid())).c_str(), 1);
  }
  void TearDown() override { unsetenv("CORVANE_EVENT_NAMESPACE"); }
};

}  // namespace

TEST_F(NamedEvents, CreateTellsWhetherTheEventExistedAndOpenFindsOnlyHeldOnes) {
  EXPECT_FALSE(NamedEvent::Open("Global\\E1"));
  bool existed = true;
  auto first = NamedEvent::Create("Global\\E1", &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  auto second = NamedEvent::Create("Global\\E1", &existed);
  EXPECT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(NamedEvent::Open("Global\\E1"));
  first.reset();
  // Released with its holder.
  EXPECT_FALSE(NamedEvent::Open("Global\\E1"));
  auto again = NamedEvent::Create("Global\\E1", &existed);
  EXPECT_TRUE(again);
  EXPECT_FALSE(existed);
}

TEST_F(NamedEvents, SetFromAnotherProcessWakesTheHolderAndStaysSet) {
  bool existed = false;
  auto ev = NamedEvent::Create("Global\\E2", &existed);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->Wait(20));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = NamedEvent::Open("Global\\E2");
    _exit(other && other->Set() && other->Set() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ev->Wait(5000));
  EXPECT_TRUE(ev->IsSet());
  platform::Waitable* objs[] = {ev.get()};
  EXPECT_EQ(platform::WaitForAny(objs, 0), 0);
  EXPECT_TRUE(ev->Wait(0));  // manual reset: a wait never consumes it
}

TEST_F(NamedEvents, HolderCanSetItsOwnEvent) {
  auto ev = NamedEvent::Create("Global\\E3", nullptr);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->Set());
  EXPECT_TRUE(ev->Set());
  EXPECT_TRUE(ev->IsSet());
}

TEST_F(NamedEvents, NamespacesKeepEventsApart) {
  auto ev = NamedEvent::Create("Global\\E4", nullptr);
  ASSERT_TRUE(ev);
  setenv("CORVANE_EVENT_NAMESPACE", "another-namespace-for-e4", 1);
  EXPECT_FALSE(NamedEvent::Open("Global\\E4"));
}

// A stop signal handled on another thread sets the event; the holder sees it and gives
// the signals back at its exit, closing the handler's descriptor. The handler is done
// with the descriptor before it is closed, and the thread checker's build sees that
// order (a close under a handler that still uses the number is reported there).
TEST_F(NamedEvents, AStopSignalOnAnotherThreadIsDoneWithTheHandlersDescriptorBeforeItCloses) {
  auto ev = NamedEvent::Create("Global\\E5", nullptr);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->RouteStopSignals());
  // The thread that takes the signal stays, and meets the holder on nothing the checker
  // would take for order, until the signals have been given back.
  std::atomic<bool> leave{false};
  std::thread other([&leave] {
    ::pthread_kill(::pthread_self(), SIGTERM);
    while (!leave.load(std::memory_order_relaxed)) ::usleep(1000);
  });
  EXPECT_TRUE(ev->Wait(5000));
  NamedEvent::UnrouteStopSignals();
  leave.store(true, std::memory_order_relaxed);
  other.join();
  // The default action is back: a blocked SIGTERM stays pending instead of setting it.
  ev.reset();
  auto fresh = NamedEvent::Create("Global\\E5", nullptr);
  ASSERT_TRUE(fresh);
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  ::raise(SIGTERM);
  EXPECT_FALSE(fresh->Wait(50));
  timespec none{0, 0};
  EXPECT_EQ(::sigtimedwait(&term, nullptr, &none), SIGTERM);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}
