// Work and programs of the desktop user, started by a root process for a user who
// started it through pkexec.
#include "platform/desktop_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/stalling_fuse.h"
#include "support/stopped_child.h"
#include "support/temp_tree.h"

namespace {

using testsupport::FileExists;

// The standard descriptors of this process, while the object lives: standard input a
// file of the desktop user's, standard output a pipe of root's, standard error a file of
// root's; and descriptors of root's that nobody marked close-on-exec.
class ClientDescriptors {
 public:
  explicit ClientDescriptors(const std::string& home) : usersFile_(home + "input") {
    testsupport::WriteFileBytes(usersFile_, "x");
    ok_ = ::chown(usersFile_.c_str(), testsupport::kDesktopUser.uid, testsupport::kDesktopUser.gid) == 0 &&
          ::pipe(pipe_) == 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_) == 0;
    for (int fd = 0; fd <= 2; ++fd) saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    const int input = ::open(usersFile_.c_str(), O_RDONLY);
    const int errors = ::open((home + "../root-errors").c_str(), O_WRONLY | O_CREAT, 0600);
    ok_ = ok_ && input >= 0 && errors >= 0 && ::dup2(input, 0) == 0 && ::dup2(pipe_[1], 1) == 1 &&
          ::dup2(errors, 2) == 2;
    if (input >= 0) ::close(input);
    if (errors >= 0) ::close(errors);
  }
  ~ClientDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    for (int fd : {pipe_[0], pipe_[1], sockets_[0], sockets_[1]}) ::close(fd);
  }
  bool ok() const { return ok_; }
  const std::string& usersFile() const { return usersFile_; }

 private:
  std::string usersFile_;
  int saved_[3] = {-1, -1, -1};
  int pipe_[2] = {-1, -1};
  int sockets_[2] = {-1, -1};
  bool ok_ = false;
};

// Whether a child holds exactly the user's standard input, /dev/null as standard output
// and error, and one more descriptor that starts with `report` (its report's kind).
::testing::AssertionResult HoldsOnlyItsReport(const testsupport::Descriptors& held, const std::string& usersFile,
                                               const std::string& report) {
  size_t reports = 0;
  for (const auto& [fd, target] : held) reports += fd > 2 && target.starts_with(report);
  const auto at = [&](int fd) { return held.count(fd) ? held.at(fd) : std::string("<closed>"); };
  if (held.size() == 4 && reports == 1 && at(0) == usersFile && at(1) == "/dev/null" && at(2) == "/dev/null")
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "it held:\n" << testsupport::DescriptorsText(held);
}
using testsupport::kDesktopUser;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

class DesktopUserWork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    start_ = std::make_unique<testsupport::DesktopUserStart>(tree_.path());
    ASSERT_TRUE(start_->ok());
  }
  const std::string& Home() const { return start_->home(); }
  // Waits until path holds a whole line (the programs write theirs at once).
  std::string WaitForLine(const std::string& path) const {
    const uint64_t deadline = platform::TickCount64() + 20000;
    while (platform::TickCount64() < deadline) {
      std::string text = FileExists(path) ? ReadFileBytes(path) : "";
      if (!text.empty() && text.back() == '\n') return text;
      platform::SleepMs(20);
    }
    return "<nothing written>";
  }
  testsupport::TempTree tree_;
  std::unique_ptr<testsupport::DesktopUserStart> start_;
};

TEST_F(DesktopUserWork, WorkRunsWithTheUsersIdsOnlyInTheirHome) {
  platform::UserWorkResult r = platform::DoAsDesktopUser([](platform::UserReply& reply) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    gid_t groups[8];
    const int count = ::getgroups(8, groups);
    char cwd[4096] = "";
    (void)!::getcwd(cwd, sizeof cwd);
    const std::string text = std::to_string(ruid) + " " + std::to_string(euid) + " " + std::to_string(suid) + " " +
                             std::to_string(rgid) + " " + std::to_string(egid) + " " + std::to_string(sgid) + " " +
                             std::to_string(count) + ":" + (count > 0 ? std::to_string(groups[0]) : "") + " " + cwd +
                             "/";
    reply.Append(text);
    return 7;
  });
  EXPECT_EQ(r.code, 7);
  const std::string u = std::to_string(kDesktopUser.uid), g = std::to_string(kDesktopUser.gid);
  EXPECT_EQ(r.reply, u + " " + u + " " + u + " " + g + " " + g + " " + g + " 1:" + g + " " + Home());
  EXPECT_FALSE(r.descriptor.valid());
}

// From the moment its ids change, the user may stop the work's process and keep what
// it holds: by then it holds nothing of this process's but the user's own standard
// input (its other standard descriptors are /dev/null) and the socket it replies on.
TEST_F(DesktopUserWork, WorkHoldsNothingOfThisProcesssOnceItIsTheUsers) {
  std::string usersFile;
  testsupport::StoppedChild stopped;
  platform::UserWorkResult r;
  {
    ClientDescriptors client(Home());
    ASSERT_TRUE(client.ok());
    usersFile = client.usersFile();
    ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
    std::thread watcher([&] { stopped = testsupport::FindStoppedChild(::getpid(), kDesktopUser, 20000, true); });
    r = platform::DoAsDesktopUser([](platform::UserReply&) { return 0; });
    watcher.join();
    ::unsetenv("CORVANE_DESKTOP_USER_STOP");
  }
  EXPECT_EQ(r.code, 0);
  ASSERT_GT(stopped.pid, 0) << "no work stopped after its ids changed";
  EXPECT_TRUE(HoldsOnlyItsReport(stopped.held, usersFile, "socket:"));
}

// Waits up to 20 s for a program this process adopted (as the child subreaper) to end:
// its pid once it ended (*status its wait status), 0 when it was still there (then it is
// killed, so that no test leaves it behind).
pid_t EndOfAdoptedProgram(pid_t pid, int* status) {
  pid_t ended = 0;
  for (uint64_t end = platform::TickCount64() + 20000; pid > 0 && ended == 0 && platform::TickCount64() < end;) {
    ended = ::waitpid(pid, status, WNOHANG);
    if (ended == 0) platform::SleepMs(20);
  }
  if (pid > 0 && ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
  }
  return ended;
}

// A started program that the user stops right after its ids changed, before its exec:
// it holds nothing of this process's but the user's own standard input and the pipe it
// reports on, and when its exec does not come in time it is killed, with its group.
TEST_F(DesktopUserWork, AProgramStoppedBeforeItsExecHoldsNothingOfThisProcesssAndIsEnded) {
  // The program comes back to this process when its parent ends, so that the test can
  // find it and see how it ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string out = Home() + "ran";
  std::string usersFile;
  testsupport::StoppedChild stopped;
  bool started = true;
  {
    ClientDescriptors client(Home());
    ASSERT_TRUE(client.ok());
    usersFile = client.usersFile();
    ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
    std::thread watcher([&] { stopped = testsupport::FindStoppedChild(::getpid(), kDesktopUser, 20000, false); });
    started = platform::StartAsDesktopUser("sh", {"-c", "echo ran > \"$0\"", out}, 3000);
    watcher.join();
    ::unsetenv("CORVANE_DESKTOP_USER_STOP");
  }
  EXPECT_FALSE(started);
  int status = 0;
  const pid_t ended = EndOfAdoptedProgram(stopped.pid, &status);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(stopped.pid, 0) << "no program stopped after its ids changed";
  EXPECT_TRUE(HoldsOnlyItsReport(stopped.held, usersFile, "pipe:"));
  EXPECT_EQ(ended, stopped.pid) << "the stopped program was left behind";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(FileExists(out));
}

// The start's limit passes before it has learnt the program's pid (here it has passed
// already; a loaded machine may be that slow): the start is given up all the same, and
// the program it made goes too, rather than stay with the user, stopped before its exec.
TEST_F(DesktopUserWork, AProgramWhosePidCameAfterTheLimitIsEndedAllTheSame) {
  // The program comes back to this process when its parent ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string out = Home() + "ran";
  ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
  const bool started = platform::StartAsDesktopUser("sh", {"-c", "echo ran > \"$0\"", out}, 0);
  ::unsetenv("CORVANE_DESKTOP_USER_STOP");
  // Its parent has ended: the program is this process's, stopped or ended.
  pid_t seen = 0;
  int status = 0;
  for (const uint64_t end = platform::TickCount64() + 20000; seen == 0 && platform::TickCount64() < end;) {
    seen = ::waitpid(-1, &status, WNOHANG | WUNTRACED);
    if (seen == 0) platform::SleepMs(20);
  }
  if (seen > 0 && WIFSTOPPED(status)) {
    ::kill(seen, SIGKILL);
    ::waitpid(seen, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_FALSE(started);
  ASSERT_GT(seen, 0) << "no program was made";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the program was left behind: " << status;
  EXPECT_FALSE(FileExists(out));
}

// A program the user holds before its exec holds the caller only until the caller
// stops (the session's end), not for the start's whole limit: it is given up and ended
// with its group.
TEST_F(DesktopUserWork, AProgramHeldBeforeItsExecIsGivenUpAtTheCallersStop) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string out = Home() + "ran";
  platform::Event stop(true, false);
  ASSERT_TRUE(stop.valid());
  testsupport::StoppedChild stopped;
  ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
  std::thread watcher([&] {
    stopped = testsupport::FindStoppedChild(::getpid(), kDesktopUser, 20000, false);
    stop.Set();
  });
  const uint64_t start = platform::TickCount64();
  const bool started = platform::StartAsDesktopUser("sh", {"-c", "echo ran > \"$0\"", out}, 60000, &stop);
  const uint64_t took = platform::TickCount64() - start;
  watcher.join();
  ::unsetenv("CORVANE_DESKTOP_USER_STOP");
  int status = 0;
  const pid_t ended = EndOfAdoptedProgram(stopped.pid, &status);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(stopped.pid, 0) << "no program stopped after its ids changed";
  EXPECT_FALSE(started);
  EXPECT_LT(took, 30000u) << "the start waited for its time limit, not for the stop";
  EXPECT_EQ(ended, stopped.pid) << "the held program was left behind";
  EXPECT_FALSE(FileExists(out));
  // A stop signalled already starts nothing.
  EXPECT_FALSE(platform::StartAsDesktopUser("sh", {"-c", "echo ran > \"$0\"", out}, 600000, &stop));
  platform::SleepMs(200);
  EXPECT_FALSE(FileExists(out));
}

// The caller stops just as the program has reached its exec and started a program of
// its own, before the caller has seen the exec (a loaded machine holds it that long):
// the start is given up, and the program goes with its group, what it started included.
TEST_F(DesktopUserWork, AStopThatMeetsTheProgramsExecEndsItWithItsGroup) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string member = Home() + "member";
  platform::Event stop(true, false);
  ASSERT_TRUE(stop.valid());
  ::setenv("CORVANE_DESKTOP_USER_STOP", "1", 1);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    const bool started = platform::StartAsDesktopUser(
        "sh", {"-c", "sleep 600 & echo $! > \"$0\"; wait", member}, 60000, &stop);
    ::_exit(started ? 1 : 0);
  }
  ::unsetenv("CORVANE_DESKTOP_USER_STOP");
  const testsupport::StoppedChild program = testsupport::FindStoppedChild(::getpid(), kDesktopUser, 20000, false);
  int status = 0;
  // The caller is held; the program reaches its exec and starts its own.
  ASSERT_EQ(::kill(caller, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(caller, &status, WUNTRACED), caller);
  pid_t memberPid = 0;
  if (program.pid > 0) {
    ::kill(program.pid, SIGCONT);
    const std::string line = WaitForLine(member);
    memberPid = std::atoi(line.c_str());
  }
  stop.Set();
  ::kill(caller, SIGCONT);
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  int programStatus = 0, memberStatus = 0;
  const pid_t programEnded = EndOfAdoptedProgram(program.pid, &programStatus);
  const pid_t memberEnded = EndOfAdoptedProgram(memberPid, &memberStatus);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(program.pid, 0) << "no program stopped after its ids changed";
  ASSERT_GT(memberPid, 0) << "the program did not start its own";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start was not given up: " << status;
  EXPECT_EQ(programEnded, program.pid) << "the program was left behind";
  EXPECT_EQ(memberEnded, memberPid) << "what the program started was left behind";
  EXPECT_TRUE(WIFSIGNALED(memberStatus) && WTERMSIG(memberStatus) == SIGKILL) << memberStatus;
}

// A piece of work ends with the client that asked for it: the client killed leaves no
// work behind, whatever the work waits for.
TEST_F(DesktopUserWork, WorkEndsWithItsClient) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pidFile = Home() + "work-pid";
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    platform::DoAsDesktopUser(
        [&](platform::UserReply&) {
          const pid_t self = ::getpid();
          const int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd < 0 || ::write(fd, &self, sizeof self) != sizeof self) return 1;
          for (;;) ::pause();
          return 0;
        },
        600000);
    ::_exit(0);
  }
  pid_t work = 0;
  for (uint64_t end = platform::TickCount64() + 20000; work <= 0 && platform::TickCount64() < end;) {
    const std::string bytes = FileExists(pidFile) ? ReadFileBytes(pidFile) : "";
    if (bytes.size() == sizeof work) std::memcpy(&work, bytes.data(), sizeof work);
    else platform::SleepMs(10);
  }
  int status = 0;
  ::kill(client, SIGKILL);
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  const pid_t ended = EndOfAdoptedProgram(work, &status);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(work, 0) << "the work did not begin";
  EXPECT_EQ(ended, work) << "the work outlived its client";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A second stop request during the client's exit ends the work at once, however long
// its time limit; a stop that came first starts no work at all.
TEST_F(DesktopUserWork, AStopEndsTheWorkBeforeItsTimeLimit) {
  const struct {
    const char* name;
    bool stopFirst;
  } cases[] = {{"stopped while it runs", false}, {"stopped before it starts", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Event stop(true, c.stopFirst);
    ASSERT_TRUE(stop.valid());
    const std::string began = Home() + "began";
    ::unlink(began.c_str());
    std::thread stopper([&] {
      for (uint64_t end = platform::TickCount64() + 20000;
           !c.stopFirst && !FileExists(began) && platform::TickCount64() < end;)
        platform::SleepMs(10);
      stop.Set();
    });
    const uint64_t start = platform::TickCount64();
    platform::UserWorkResult r = platform::DoAsDesktopUser(
        [&](platform::UserReply&) {
          ::close(::open(began.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
          for (;;) ::pause();
          return 0;
        },
        600000, &stop);
    stopper.join();
    EXPECT_EQ(r.code, -1);
    EXPECT_LT(platform::TickCount64() - start, 60000u) << "it waited for the time limit";
    EXPECT_EQ(FileExists(began), !c.stopFirst);
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
  }
}

// The user may keep the work's process waiting where a kill cannot end it: a request to
// a FUSE file system of theirs that is never answered. It holds this process no longer
// than its time limit and a short while after the kill; it is left to go when its wait
// ends.
TEST_F(DesktopUserWork, AWorkTheKillCannotEndHoldsThisProcessOnlyForItsLimit) {
  const std::string mount = Home() + "stalls";
  ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
  auto fuse = std::make_unique<testsupport::StallingFuse>(mount, kDesktopUser.uid, kDesktopUser.gid);
  if (!fuse->ok()) GTEST_SKIP() << fuse->why();
  const std::string inside = mount + "/x";
  std::atomic<bool> returned{false};
  int code = 0;
  std::thread caller([&] {
    platform::UserWorkResult r = platform::DoAsDesktopUser(
        [&](platform::UserReply&) {
          struct stat st;
          return ::lstat(inside.c_str(), &st) == 0 ? 0 : 1;
        },
        1000);
    code = r.code;
    returned = true;
  });
  for (uint64_t end = platform::TickCount64() + 20000; !returned && platform::TickCount64() < end;)
    platform::SleepMs(20);
  EXPECT_TRUE(returned) << "the work's process held this one beyond its time limit";
  // Its wait ends with the file system's connection.
  fuse.reset();
  caller.join();
  EXPECT_EQ(code, -1);
  int status;
  pid_t reaped = 0;
  for (uint64_t end = platform::TickCount64() + 20000; reaped >= 0 && platform::TickCount64() < end;) {
    reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped == 0) platform::SleepMs(20);
  }
  EXPECT_TRUE(reaped < 0 && errno == ECHILD) << "the killed work did not go once its wait ended";
}

TEST_F(DesktopUserWork, AFileTheWorkOpenedComesBackOpen) {
  platform::UserWorkResult r = platform::DoAsDesktopUser([](platform::UserReply& reply) {
    int fd = ::open("made-by-the-user", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "abc", 3) != 3) return 1;
    reply.HandBack(fd);
    return 0;
  });
  ASSERT_EQ(r.code, 0);
  ASSERT_TRUE(r.descriptor.valid());
  struct stat st;
  ASSERT_EQ(::fstat(r.descriptor.get(), &st), 0);
  EXPECT_EQ(st.st_uid, kDesktopUser.uid);
  char bytes[4] = {};
  EXPECT_EQ(::pread(r.descriptor.get(), bytes, 3, 0), 3);
  EXPECT_STREQ(bytes, "abc");
  EXPECT_NE(::fcntl(r.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0) << "not handed to programs started later";
}

TEST_F(DesktopUserWork, TheReplyKeepsWithinItsRoom) {
  platform::UserWorkResult r = platform::DoAsDesktopUser([](platform::UserReply& reply) {
    const std::string most(platform::UserReply::kMaxBytes - 2, 'x');
    const bool first = reply.Append(most);
    const bool tooLong = reply.Append("yyy");
    const bool last = reply.Append("zz");
    return first && !tooLong && last ? 0 : 1;
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.reply, std::string(platform::UserReply::kMaxBytes - 2, 'x') + "zz");
}

TEST_F(DesktopUserWork, WorkThatHangsOrDiesGivesNothingBack) {
  const struct {
    const char* name;
    int (*work)(platform::UserReply&);
  } cases[] = {
      {"hangs", [](platform::UserReply& reply) {
         reply.Append("partial");
         for (;;) ::pause();
         return 0;
       }},
      {"dies", [](platform::UserReply& reply) {
         reply.Append("partial");
         ::raise(SIGKILL);
         return 0;
       }},
  };
  for (const auto& c : cases) {
    platform::UserWorkResult r = platform::DoAsDesktopUser(c.work, 500);
    EXPECT_EQ(r.code, -1) << c.name;
    EXPECT_EQ(r.reply, "") << c.name;
  }
}

TEST_F(DesktopUserWork, ProgramsStartAsTheUserOnTheirDisplayWithOnlyTheStandardDescriptors) {
  const std::string out = Home() + "seen";
  // A descriptor this process leaves inheritable must not reach the user's program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 100), 0);
  ::close(leaked);
  ::setenv("DISPLAY", ":5", 1);
  const bool started = platform::StartAsDesktopUser(
      "sh", {"-c",
             "d=closed; [ -e /proc/self/fd/100 ] && d=open; "
             "echo \"$(id -u) $(id -g) $HOME $DISPLAY $USER $d\" > \"$0\"",
             out});
  ::unsetenv("DISPLAY");
  ::close(100);
  ASSERT_TRUE(started);
  EXPECT_EQ(WaitForLine(out), std::to_string(kDesktopUser.uid) + " " + std::to_string(kDesktopUser.gid) + " " +
                                  Home().substr(0, Home().size() - 1) + " :5 corvane-desktop closed\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDesktopUser.uid);
}

// This process ignores SIGPIPE; the user's program has it at its default: a shell it
// starts that sends the signal to itself ends by it.
TEST_F(DesktopUserWork, ProgramsHaveBrokenPipesAtTheirDefault) {
  const std::string out = Home() + "seen";
  testsupport::ScopedBrokenPipes ignored(true);
  ASSERT_TRUE(platform::StartAsDesktopUser("sh", {"-c", "sh -c 'kill -PIPE $$'; echo $? > \"$0\"", out}));
  EXPECT_EQ(WaitForLine(out), std::to_string(128 + SIGPIPE) + "\n");
}

// This process's runtime folder is root's own: the user's program gets the one the
// system keeps for the user, or none.
TEST_F(DesktopUserWork, ProgramsGetTheUsersRuntimeFolderNeverThisProcesss) {
  const std::string out = Home() + "seen";
  const std::string ours = tree_.File("runtime");
  ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", ours.c_str(), 1);
  const bool started = platform::StartAsDesktopUser("sh", {"-c", "echo \"${XDG_RUNTIME_DIR-none}\" > \"$0\"", out});
  if (before) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(started);
  const std::string theirs = "/run/user/" + std::to_string(kDesktopUser.uid);
  struct stat st;
  EXPECT_EQ(WaitForLine(out), (::stat(theirs.c_str(), &st) == 0 ? theirs : std::string("none")) + "\n");
}

// The shell's open (of a file, of a program with parameters) and the window close
// request start their programs as the user, never as root.
TEST_F(DesktopUserWork, TheDesktopsProgramsRunAsTheUser) {
  const std::string bin = tree_.File("bin/");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string seen = Home() + "seen";
  for (const char* name : {"xdg-open", "wmctrl", "browser"}) {
    WriteFileBytes(bin + name, std::string("#!/bin/sh\necho \"$(id -u) ") + name + " $*\" > '" + seen + "'\n");
    ASSERT_EQ(::chmod((bin + name).c_str(), 0755), 0);
  }
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  ::setenv("DISPLAY", ":5", 1);
  const std::string u = std::to_string(kDesktopUser.uid);
  const struct {
    const char* name;
    std::function<bool()> start;
    std::string seen;
  } cases[] = {
      {"a file", [] { return platform::ShellExecuteOpen("/home/u/page.html", "") > 32; },
       u + " xdg-open /home/u/page.html\n"},
      {"a program", [] { return platform::ShellExecuteOpen("browser", "\"a page.html\" x") > 32; },
       u + " browser a page.html x\n"},
      {"a window's close", [] { return platform::CloseWindowTitled("Quorix SSLVPN"); },
       u + " wmctrl -F -c Quorix SSLVPN\n"},
  };
  for (const auto& c : cases) {
    ::unlink(seen.c_str());
    EXPECT_TRUE(c.start()) << c.name;
    EXPECT_EQ(WaitForLine(seen), c.seen) << c.name;
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("DISPLAY");
}

TEST_F(DesktopUserWork, AProgramThatCannotBeStartedIsReported) {
  EXPECT_FALSE(platform::StartAsDesktopUser("corvane-no-such-program", {}));
  // Root may run it; the user may not.
  const std::string rootOnly = tree_.File("root-only");
  WriteFileBytes(rootOnly, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
  EXPECT_FALSE(platform::StartAsDesktopUser(rootOnly, {}));
}

TEST_F(DesktopUserWork, APrivateFileIsTheUsersAndReadableByThemOnly) {
  // The folder exists already, open to everyone: it becomes private.
  ASSERT_EQ(testsupport::RunAsUser(kDesktopUser, [&] {
              return ::mkdir((Home() + ".cache").c_str(), 0755) == 0 &&
                             ::mkdir((Home() + ".cache/corvane").c_str(), 0777) == 0 &&
                             ::chmod((Home() + ".cache/corvane").c_str(), 0777) == 0
                         ? 0
                         : 1;
            }),
            0);
  for (const char* text : {"first page", "second"}) {
    const std::string path = platform::WriteDesktopUserFile("page.html", text);
    ASSERT_EQ(path, Home() + ".cache/corvane/page.html");
    EXPECT_EQ(ReadFileBytes(path), text);
    struct stat file, folder;
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat((Home() + ".cache/corvane").c_str(), &folder), 0);
    EXPECT_EQ(file.st_uid, kDesktopUser.uid);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(platform::WriteDesktopUserFile("../page.html", "x"), "");
  EXPECT_FALSE(FileExists(Home() + ".cache/page.html"));
}

}  // namespace
