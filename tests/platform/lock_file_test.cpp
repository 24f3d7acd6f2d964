// Locks the programs' processes share: one holder at a time, a bounded wait, no file
// left behind, and nothing another user can open or hold.
#include "platform/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_folder.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

using platform::LockFile;
using platform::UniqueFd;

namespace {

class LockFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tree.path().c_str(), 0711);  // other users reach the folders inside
    platform::SetEventFolder(Events());
  }
  void TearDown() override { platform::SetEventFolder(""); }
  std::string Events() const { return tree.path() + "run"; }
  UniqueFd OpenEvents() { return platform::OpenEventFolder(true); }
  // Entries of the event folder other than "." and "..".
  std::vector<std::string> EventEntries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(Events().c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }

  testsupport::TempTree tree;
};

}  // namespace

// Another process of ours holds the lock: a taker gives up after its wait (it never
// waits without a limit) and gets the lock once the holder has ended. The file is there
// while someone holds the lock and gone once a holder lets go.
TEST_F(LockFiles, ATakerWaitsABoundedTimeAndGetsTheLockOnceItsHolderLetsGo) {
  UniqueFd folder = OpenEvents();
  ASSERT_TRUE(folder.valid());
  std::optional<testsupport::UserProcess> holder;
  holder.emplace([&] {
    static LockFile lock;  // held until the process ends
    return lock.Take(folder.get(), "a.lock", platform::kLockWaitMs) ? 0 : 1;
  });
  ASSERT_EQ(holder->result(), 0) << "the holder could not take the lock";
  EXPECT_EQ(EventEntries(), std::vector<std::string>{"a.lock"});

  const auto before = std::chrono::steady_clock::now();
  {
    LockFile second;
    EXPECT_FALSE(second.Take(folder.get(), "a.lock", 300));
    EXPECT_FALSE(second.held());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(EventEntries(), std::vector<std::string>{"a.lock"}) << "a taker that gave up removed the holder's file";

  holder.reset();
  {
    LockFile third;
    EXPECT_TRUE(third.Take(folder.get(), "a.lock", platform::kLockWaitMs));
  }
  EXPECT_TRUE(EventEntries().empty());
}

// Whatever else stands at a lock's name (only root could have put it in the folder) is
// no lock: nothing is taken through it, nor is it followed or removed.
TEST_F(LockFiles, WhatIsNoOwnerOnlyFileAtTheNameIsNoLock) {
  UniqueFd folder = OpenEvents();
  ASSERT_TRUE(folder.valid());
  const std::string at = Events() + "/a.lock";
  const std::string ownerOnly = tree.File("owner-only");
  testsupport::WriteFileBytes(ownerOnly, "");
  ASSERT_EQ(::chmod(ownerOnly.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<bool()> put;
  } cases[] = {
      {"a file others may read",
       [&] {
         testsupport::WriteFileBytes(at, "");
         return ::chmod(at.c_str(), 0644) == 0;
       }},
      {"a link to an owner-only file", [&] { return ::symlink(ownerOnly.c_str(), at.c_str()) == 0; }},
      {"a folder", [&] { return ::mkdir(at.c_str(), 0700) == 0; }},
      {"a FIFO", [&] { return ::mkfifo(at.c_str(), 0600) == 0; }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.put()) << c.what;
    LockFile lock;
    EXPECT_FALSE(lock.Take(folder.get(), "a.lock", 100)) << c.what;
    struct stat st;
    EXPECT_EQ(::lstat(at.c_str(), &st), 0) << c.what << " was removed";
    std::filesystem::remove(at);
  }
}

// Many processes of ours, each adding one to a number in a file under the lock, many
// times: every addition arrives, also while holders remove the lock's file as they let go.
TEST_F(LockFiles, HoldersInManyProcessesTakeTurns) {
  constexpr int kProcesses = 6;
  constexpr int kEach = 60;
  UniqueFd folder = OpenEvents();
  ASSERT_TRUE(folder.valid());
  const std::string counter = tree.File("counter");
  testsupport::WriteFileBytes(counter, "0");
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        LockFile lock;
        if (!lock.Take(folder.get(), "count.lock", 20000)) {
          ++failed;
          continue;
        }
        const int now = std::atoi(testsupport::ReadFileBytes(counter).c_str());
        testsupport::WriteFileBytes(counter, std::to_string(now + 1));
      }
      ::_exit(failed);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(counter), std::to_string(kProcesses * kEach));
  EXPECT_TRUE(EventEntries().empty());
}

// A holder in another process that takes the lock again a moment after it lets go
// (too short a moment for a taker that only looks in now and then to find it free),
// over and over: a taker still gets it within its wait each time, since it is woken
// when the holder lets go. Also when the holder was forked from the taker after the
// taker had waited for a lock before, and early in each hold asks for the lock in vain
// (as a second writer in it would), so that its own waits watch the very file the taker
// waits for: the two wait apart, and the end of the holder's wait removes no watch of
// the taker's.
TEST_F(LockFiles, ATakerIsNotStarvedByAHolderThatTakesItAgainAtOnce) {
  constexpr useconds_t kHoldUs = 40000;
  constexpr useconds_t kFreeUs = 1000;
  constexpr int kTriesInVain = 5;
  constexpr uint32_t kTakerWaitMs = 200;
  UniqueFd folder = OpenEvents();
  ASSERT_TRUE(folder.valid());
  {
    LockFile first, second;
    ASSERT_TRUE(first.Take(folder.get(), "other.lock", platform::kLockWaitMs));
    ASSERT_FALSE(second.Take(folder.get(), "other.lock", 20));
  }
  // The holder tells each take of its own on `took`.
  int stop[2], took[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(took, O_CLOEXEC | O_NONBLOCK), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(stop[1]);
    ::close(took[0]);
    char byte;
    while (::read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
      {
        LockFile lock;
        if (!lock.Take(folder.get(), "busy.lock", 20000)) continue;
        (void)!::write(took[1], "x", 1);
        // In vain, in the first half of its hold.
        for (int i = 0; i < kTriesInVain; ++i) {
          LockFile again;
          if (again.Take(folder.get(), "busy.lock", 1)) ::_exit(2);
          ::usleep(kHoldUs / 2 / kTriesInVain);
        }
        ::usleep(kHoldUs / 2);
      }
      ::usleep(kFreeUs);
    }
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(took[1]);
  int got = 0;
  constexpr int kTurns = 30;
  for (int i = 0; i < kTurns; ++i) {
    // Each turn begins as the holder has just taken the lock again.
    char bytes[64];
    while (::read(took[0], bytes, sizeof bytes) > 0) {}
    pollfd p{took[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the holder did not take the lock again";
    LockFile lock;
    if (lock.Take(folder.get(), "busy.lock", kTakerWaitMs)) ++got;
  }
  ::close(took[0]);
  EXPECT_EQ(::write(stop[1], "x", 1), 1);
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder took the lock it held: " << status;
  EXPECT_EQ(got, kTurns);
}

// The lock's file is root's and owner-only, in a folder only root may write: another user
// can neither open it nor put a file of theirs in its place, so cannot hold the lock.
TEST_F(LockFiles, AnotherUserCanNeitherOpenALockFileNorMakeOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LockFile lock;
  ASSERT_TRUE(lock.TakeForFolder("profile", tree.path(), platform::kLockWaitMs));
  const std::vector<std::string> entries = EventEntries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string file = Events() + "/" + entries[0];
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  testsupport::UserProcess user(testsupport::kOtherUser, testsupport::HoldEveryLockItCanOpen({file}));
  EXPECT_EQ(user.result() & 1, 0) << "the other user holds the lock's file";
  EXPECT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                   [&] { return ::open((Events() + "/mine").c_str(), O_RDWR | O_CREAT, 0644) < 0; }),
            1)
      << "the other user made a file in the lock folder";
}

// A lock folder that others may change is none: no lock is taken in it.
TEST_F(LockFiles, NoLockIsTakenInAFolderOthersMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another owner";
  struct Case {
    const char* what;
    testsupport::UserIds owner;
    mode_t mode;
  } cases[] = {
      {"writable by everyone", {0, 0}, 0777},
      {"writable by its group", {0, 0}, 0775},
      {"another user's", testsupport::kOtherUser, 0755},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(OpenEvents().valid());
    ASSERT_TRUE(testsupport::GiveTo(Events(), c.owner, c.mode)) << c.what;
    LockFile lock;
    EXPECT_FALSE(lock.TakeForFolder("profile", tree.path(), platform::kLockWaitMs)) << c.what;
    EXPECT_TRUE(EventEntries().empty()) << c.what;
    ASSERT_TRUE(testsupport::GiveTo(Events(), {0, 0}, 0755)) << c.what;
  }
}
