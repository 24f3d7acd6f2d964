#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

using platform::NamedEvent;
using testsupport::kOtherUser;

namespace {

class NamedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_EVENT_NAMESPACE", ("named-event-test-" + std::to_string(getpid())).c_str(), 1);
    savedFolder = platform::EventFolder();
  }
  void TearDown() override {
    platform::SetEventFolder(savedFolder);
    unsetenv("CORVANE_EVENT_NAMESPACE");
  }
  // An event folder of the test's own that other users can reach (its parent is
  // passable), with the given owner and mode.
  std::string OwnFolder(const testsupport::UserIds& owner, mode_t mode) {
    ::chmod(tree.path().c_str(), 0711);
    const std::string folder = tree.path() + "events";
    ::mkdir(folder.c_str(), 0755);
    EXPECT_TRUE(testsupport::GiveTo(folder, owner, mode));
    platform::SetEventFolder(folder);
    return folder + "/";
  }
  // A datagram socket bound at path, or -1.
  static int BindAt(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool Readable(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
  }

  std::string savedFolder;
  testsupport::TempTree tree;
};

constexpr testsupport::UserIds kRoot{0, 0};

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

TEST_F(NamedEvents, AnotherUserCannotTakeTheNameBeforeTheClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The user runs the event's maker first (as the client itself would), or binds a socket
  // where the event's socket goes, and holds on to it.
  const std::string name = "Global\\Taken";
  struct Case {
    const char* how;
    std::function<int()> take;
  } cases[] = {
      {"through the event's own maker",
       [&] {
         static std::unique_ptr<NamedEvent> held;
         bool existed = false;
         held = NamedEvent::Create(name, &existed);
         return held && !existed ? 0 : 1;
       }},
      {"by binding the socket's name",
       [&] {
         const std::string path = platform::EventFolder() + "/" + getenv("CORVANE_EVENT_NAMESPACE") + ".Global.Taken";
         return BindAt(path) >= 0 ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    testsupport::UserProcess user(kOtherUser, c.take);
    EXPECT_EQ(user.result(), 1) << c.how << ": the other user took the name";
    bool existed = true;
    auto client = NamedEvent::Create(name, &existed);
    ASSERT_TRUE(client) << c.how;
    EXPECT_FALSE(existed) << c.how;
    EXPECT_TRUE(client->Set()) << c.how;
    EXPECT_TRUE(client->Wait(0)) << c.how << ": the client does not hold the event";
  }
}

TEST_F(NamedEvents, AnyUserMaySetAnEventThatRootHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto held = NamedEvent::Create("Global\\E5", nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(testsupport::RunAsUser(kOtherUser,
                                   [] {
                                     auto opened = NamedEvent::Open("Global\\E5");
                                     return opened && opened->Set() ? 0 : 1;
                                   }),
            0);
  EXPECT_TRUE(held->Wait(5000));
}

TEST_F(NamedEvents, AnEventAtTheNameThatAnotherUserHoldsIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder that the other user could write for a moment: the socket it left there is
  // no event of root's, though the folder is root's again.
  const std::string folder = OwnFolder(kRoot, 0777);
  testsupport::UserProcess user(kOtherUser, [&] {
    return BindAt(folder + getenv("CORVANE_EVENT_NAMESPACE") + ".Global.ResetUrl") >= 0 ? 0 : 1;
  });
  ASSERT_EQ(user.result(), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(NamedEvent::Open("Global\\ResetUrl"));
  bool existed = true;
  auto own = NamedEvent::Create("Global\\ResetUrl", &existed);
  ASSERT_TRUE(own) << "the client's own event takes the name back";
  EXPECT_FALSE(existed);
  auto opened = NamedEvent::Open("Global\\ResetUrl");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->Set());
  EXPECT_TRUE(own->Wait(5000));
}

TEST_F(NamedEvents, AnEventFolderThatOthersMayChangeHoldsNoEvents) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another owner";
  struct Case {
    const char* what;
    testsupport::UserIds owner;
    mode_t mode;
  } cases[] = {
      {"writable by everyone", kRoot, 0777},
      {"writable by its group", kRoot, 0775},
      {"another user's", kOtherUser, 0755},
  };
  for (const Case& c : cases) {
    OwnFolder(c.owner, c.mode);
    EXPECT_FALSE(NamedEvent::Create("Global\\E6", nullptr)) << c.what;
    EXPECT_FALSE(NamedEvent::Open("Global\\E6")) << c.what;
  }
  // A link at the folder's name is not followed.
  const std::string link = tree.path() + "link";
  OwnFolder(kRoot, 0755);
  ASSERT_EQ(::symlink((tree.path() + "events").c_str(), link.c_str()), 0);
  platform::SetEventFolder(link);
  EXPECT_FALSE(NamedEvent::Create("Global\\E6", nullptr));
}

TEST_F(NamedEvents, ASocketLeftByAKilledHolderIsReplacedAndTheFolderIsMade) {
  platform::SetEventFolder(tree.path() + "run/corvane");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = NamedEvent::Create("Global\\E7", nullptr);
    if (held) ::raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the holder could not make the event";
  struct stat st;
  ASSERT_EQ(::stat((tree.path() + "run/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(NamedEvent::Open("Global\\E7")) << "no one holds it";
  bool existed = true;
  auto again = NamedEvent::Create("Global\\E7", &existed);
  ASSERT_TRUE(again);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(NamedEvent::Open("Global\\E7"));
  // The holder takes its socket away with it.
  again.reset();
  const std::string leaf = std::string(getenv("CORVANE_EVENT_NAMESPACE")) + ".Global.E7";
  EXPECT_FALSE(testsupport::FileExists(tree.path() + "run/corvane/" + leaf));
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

// A reset takes every set that came so far, also those of other processes; each stop
// signal sets the event routed first, then the event itself, so a holder that reset the
// first one after its event was set sees a later signal there.
TEST_F(NamedEvents, AResetTakesEarlierSetsAndEachStopSignalSetsTheFirstEventAgain) {
  auto ev = NamedEvent::Create("Global\\E6", nullptr);
  auto first = NamedEvent::Create("Global\\E6-first", nullptr);
  ASSERT_TRUE(ev && first);
  auto opened = NamedEvent::Open("Global\\E6-first");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->Reset()) << "only the holder resets";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(opened->Set());
  EXPECT_TRUE(first->IsSet());
  EXPECT_TRUE(first->Reset());
  EXPECT_FALSE(first->IsSet());

  ASSERT_TRUE(ev->RouteStopSignals(first.get()));
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &term, &saved), 0);
  ::raise(SIGTERM);
  EXPECT_TRUE(ev->Wait(5000));
  EXPECT_TRUE(first->Wait(5000));
  EXPECT_TRUE(first->Reset());
  ::raise(SIGINT);
  EXPECT_TRUE(first->Wait(5000)) << "a second signal sets the first event again";
  NamedEvent::UnrouteStopSignals();
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // An event this process does not hold cannot be routed to.
  EXPECT_FALSE(ev->RouteStopSignals(opened.get()));
}
