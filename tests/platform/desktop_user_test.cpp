// Work and programs of the desktop user, started by a root process for a user who
// started it through pkexec.
#include "platform/desktop_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform/thread.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

namespace {

using testsupport::FileExists;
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
