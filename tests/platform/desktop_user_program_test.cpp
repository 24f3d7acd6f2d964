// Programs of the desktop user's that a root process starts: what they may hold of it
// (their runtime folder on a file system of theirs that never answers), which process
// a kill reaches, and the helpers whose answer it waits for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/desktop_user.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "support/other_user.h"
#include "support/stalling_fuse.h"
#include "support/stopped_child.h"
#include "support/temp_tree.h"

namespace {

using testsupport::FileExists;
using testsupport::kDesktopUser;
using testsupport::ReadFileBytes;

// What a child that runs a case in namespaces of its own ends with when the host does
// not allow the case.
constexpr int kCannotRun = 77;

// Runs body in a child process and waits up to waitMs for it: its exit code, -2 when it
// had not ended by then (it is then killed, after giveUp, which ends whatever holds it).
int InChild(const std::function<int()>& body, uint32_t waitMs, const std::function<void()>& giveUp = [] {}) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  pid_t ended = 0;
  for (const uint64_t end = platform::TickCount64() + waitMs; ended == 0 && platform::TickCount64() < end;) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) platform::SleepMs(20);
  }
  if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  giveUp();
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -2;
}

class DesktopUserProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    start_ = std::make_unique<testsupport::DesktopUserStart>(tree_.path());
    ASSERT_TRUE(start_->ok());
  }
  const std::string& Home() const { return start_->home(); }
  testsupport::TempTree tree_;
  std::unique_ptr<testsupport::DesktopUserStart> start_;
};

// The user mounts a file system that never answers on their runtime folder, for others
// too: this process looks at nothing there. The program started for them looks for its
// runtime folder and bus as the user and waits there alone; the start is given up at
// its limit, and its caller goes on.
TEST_F(DesktopUserProgram, AFileSystemOnTheUsersRuntimeFolderHoldsTheirProgramNotTheCaller) {
  if (!FileExists("/run/user")) GTEST_SKIP() << "no /run/user on this host";
  const std::string runtime = "/run/user/" + std::to_string(kDesktopUser.uid);
  const std::string out = Home() + "ran";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t server = -1;
  // The caller runs in a mount namespace of its own, in which the runtime folder is a
  // FUSE file system served by a process of its own, so that ending that process frees
  // whatever waits there.
  const int result = InChild(
      [&] {
        ::close(ready[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            ::mkdir(runtime.c_str(), 0700) != 0 || ::chown(runtime.c_str(), kDesktopUser.uid, kDesktopUser.gid) != 0)
          return kCannotRun;
        int mounted[2];
        if (::pipe(mounted) != 0) return kCannotRun;
        const pid_t fuse = ::fork();
        if (fuse == 0) {
          testsupport::StallingFuse stalls(runtime, kDesktopUser.uid, kDesktopUser.gid, true);
          const char ok = stalls.ok() ? '1' : '0';
          (void)!::write(mounted[1], &ok, 1);
          for (;;) ::pause();
        }
        char ok = '0';
        if (fuse < 0 || ::read(mounted[0], &ok, 1) != 1 || ok != '1') return kCannotRun;
        (void)!::write(ready[1], &fuse, sizeof fuse);
        const uint64_t begun = platform::TickCount64();
        const bool started = platform::StartAsDesktopUser("sh", {"-c", "echo ran > \"$0\"", out}, 2000);
        const uint64_t took = platform::TickCount64() - begun;
        return !started && took < 10000 ? 0 : 1;
      },
      30000, [&] {
        // What holds the caller goes with the file system's server.
        if (::read(ready[0], &server, sizeof server) == sizeof server) ::kill(server, SIGKILL);
      });
  ::close(ready[1]);
  if (server < 0 && ::read(ready[0], &server, sizeof server) == sizeof server) ::kill(server, SIGKILL);
  ::close(ready[0]);
  if (result == kCannotRun) GTEST_SKIP() << "no private tmpfs or FUSE file system could be mounted";
  EXPECT_NE(result, -2) << "the caller was held by the user's runtime folder";
  EXPECT_EQ(result, 0) << "the start did not end as given up at its limit";
  EXPECT_FALSE(FileExists(out));
}

// A stop signalled already starts nothing: no process at all is made. In a PID
// namespace of the test's own, the pids of children made before and after the calls
// are as far apart as those of two children made in a row.
TEST_F(DesktopUserProgram, AStopSignalledAlreadyMakesNoProcess) {
  const int result = InChild(
      [&] {
        if (::unshare(CLONE_NEWPID) != 0) return kCannotRun;
        const pid_t first = ::fork();
        if (first < 0) return kCannotRun;
        if (first == 0) {
          auto probe = [] {
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(0);
            int status;
            ::waitpid(pid, &status, 0);
            return pid;
          };
          platform::Event stop(true, true);
          // What one probe takes of the namespace's pids (a checker's runtime may start
          // a thread in each child).
          const pid_t earlier = probe(), before = probe();
          platform::DoAsDesktopUser([](platform::UserReply&) { return 0; }, 60000, &stop);
          platform::StartAsDesktopUser("sh", {"-c", "exit 0"}, 60000, &stop);
          platform::RunAsDesktopUser("sh", {"-c", "exit 0"}, 16, 60000, &stop);
          const pid_t after = probe();
          ::_exit(earlier > 0 && after - before == before - earlier ? 0 : 1);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      },
      30000);
  if (result == kCannotRun) GTEST_SKIP() << "no PID namespace could be made";
  EXPECT_EQ(result, 0) << "a process was made although the stop had come";
}

// The program the user holds before its exec ends and its pid is taken by another
// process before the start gives it up: the start's kill must not reach that process.
// Its pid is given to the next process on purpose (ns_last_pid, in a PID namespace of
// the test's own), as a busy machine may do by chance.
TEST_F(DesktopUserProgram, TheKillOfAProgramNeverReachesAProcessThatTookItsPid) {
  const int result = InChild(
      [&] {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return kCannotRun;
        const pid_t first = ::fork();
        if (first < 0) return kCannotRun;
        if (first == 0) {
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            ::_exit(kCannotRun);
          ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
          std::thread start([] { platform::StartAsDesktopUser("sh", {"-c", "exit 0"}, 3000); });
          // As this namespace's /proc shows it.
          const pid_t program = testsupport::WaitForProcess(
              [](const testsupport::ProcessSeen& p) { return p.state == 'T' && p.uid == kDesktopUser.uid; }, 20000);
          // The program ends and is reaped where its parent lets it be (this process, its
          // namespace's first, reaps the orphans); its pid goes to a process of root's.
          // The pipe it reports its exec on is kept open here, so that the start still
          // waits for it when the pid has changed hands.
          pid_t victim = -1;
          int report = -1;
          if (program > 0) {
            const int handle = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
            for (const auto& [fd, target] : testsupport::DescriptorsOf(program))
              if (fd > 2 && target.starts_with("pipe:") && handle >= 0)
                report = static_cast<int>(::syscall(SYS_pidfd_getfd, handle, fd, 0));
            if (handle >= 0) ::close(handle);
            ::kill(program, SIGKILL);
            // Once its parent has gone it is this process's to reap.
            int status;
            for (const uint64_t end = platform::TickCount64() + 1000;
                 ::waitpid(program, &status, WNOHANG) != program && platform::TickCount64() < end;)
              platform::SleepMs(5);
            const std::string last = std::to_string(program - 1);
            const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
            const bool set = fd >= 0 && ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
            if (fd >= 0) ::close(fd);
            if (set) victim = ::fork();
            if (victim == 0) {
              ::setsid();
              for (;;) ::pause();
            }
          }
          start.join();
          if (report >= 0) ::close(report);
          // Ended by this process's SIGTERM, not by a kill before it.
          int status = 0;
          if (victim > 0) {
            ::kill(victim, SIGTERM);
            ::waitpid(victim, &status, 0);
          }
          const bool spared = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
          ::_exit(program < 0 || victim < 0 ? 2 : spared ? 0 : 1);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
      },
      60000);
  if (result == kCannotRun) GTEST_SKIP() << "no PID namespace with its own /proc could be made";
  EXPECT_NE(result, 2) << "no stopped program was found, or no process could be put at its pid";
  EXPECT_EQ(result, 0) << "the start's kill reached the process that took the program's pid";
}

// A helper of the client's runs as the user, in their home, and answers through its
// answer descriptor; its exit code comes back with the answer.
TEST_F(DesktopUserProgram, AHelperAnswersAsTheUser) {
  const platform::UserProgramResult r =
      platform::RunAsDesktopUser("sh", {"-c", "printf '%s %s' \"$(id -u)\" \"$PWD\" >&3; exit 5"}, 4096, 20000, nullptr);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.answer, std::to_string(kDesktopUser.uid) + " " + Home().substr(0, Home().size() - 1));
}

// A helper that answers more than its room, or does not end within its limit, gives
// nothing back; it does not stay.
TEST_F(DesktopUserProgram, AHelperThatAnswersTooMuchOrTooLateGivesNothing) {
  const struct {
    const char* name;
    const char* script;
    uint32_t limitMs;
  } cases[] = {
      {"too much", "printf '%0300d' 0 >&3; exit 0", 20000},
      {"too late", "printf 'early' >&3; sleep 600", 500},
      {"answer closed, then too late", "printf 'early' >&3; exec 3>&-; sleep 600", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::UserProgramResult r = platform::RunAsDesktopUser("sh", {"-c", c.script}, 256, c.limitMs, nullptr);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.answer, "");
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
  }
}

// The caller's stop ends a helper the user keeps open, with all it started, before its
// limit: whether it still holds its answer open or not.
TEST_F(DesktopUserProgram, TheCallersStopEndsAHelperWithWhatItStarted) {
  const struct {
    const char* name;
    const char* closeAnswer;
  } cases[] = {{"answer open", ""}, {"answer closed", "exec 3>&-; "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string member = Home() + "member";
    ::unlink(member.c_str());
    platform::Event stop(true, false);
    std::thread stopper([&] {
      for (const uint64_t end = platform::TickCount64() + 20000;
           !(FileExists(member) && !ReadFileBytes(member).empty()) && platform::TickCount64() < end;)
        platform::SleepMs(10);
      stop.Set();
    });
    const uint64_t begun = platform::TickCount64();
    const platform::UserProgramResult r = platform::RunAsDesktopUser(
        "sh", {"-c", std::string(c.closeAnswer) + "sleep 600 & echo $! > \"$0\"; wait", member}, 256, 60000, &stop);
    const uint64_t took = platform::TickCount64() - begun;
    stopper.join();
    EXPECT_EQ(r.code, -1);
    EXPECT_LT(took, 30000u) << "the helper was waited for until its limit, not its stop";
    const pid_t sleeper = FileExists(member) ? std::atoi(ReadFileBytes(member).c_str()) : 0;
    ASSERT_GT(sleeper, 0);
    bool gone = false;
    for (const uint64_t end = platform::TickCount64() + 10000; !gone && platform::TickCount64() < end;) {
      gone = ::kill(sleeper, 0) != 0 || ReadFileBytes("/proc/" + std::to_string(sleeper) + "/stat").find(") Z") !=
                                            std::string::npos;
      if (!gone) platform::SleepMs(20);
    }
    EXPECT_TRUE(gone) << "what the helper started outlived the stop";
  }
}

}  // namespace
