#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
