// The driver's save dialog runs as the desktop user, in a program of its own; only the
// chosen path comes back.
#include "client/login/driver_file_choice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/stopped_child.h"
#include "support/temp_tree.h"

namespace {

using testsupport::FileExists;
using testsupport::kDesktopUser;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

class DriverFileChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    programs_ = tree_.File("programs/");
    ASSERT_EQ(::mkdir(programs_.c_str(), 0755), 0);
    platform::SetProgramFolder(programs_);
  }
  void TearDown() override { platform::SetProgramFolder(""); }
  // A stand-in for the save dialog: notes who ran it, answers `answer` and ends with
  // code.
  void StandInChooser(const std::string& answer, int code) {
    const std::string file = programs_ + kDriverChooserProgram;
    WriteFileBytes(file, "#!/bin/sh\nid -u > \"$HOME/chooser-ran\"\nprintf '%s' '" + answer + "' >&3\nexit " +
                             std::to_string(code) + "\n");
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  }
  testsupport::TempTree tree_;
  std::string programs_;
};

// Root draws no dialog for whoever sits at the display: with nobody at the desktop to
// act as, or no display for their windows, nothing opens, and the choice says why.
TEST_F(DriverFileChoiceTest, WithoutADesktopUserOrADisplayNothingOpens) {
  StandInChooser("/tmp/x.exe", 0);
  const struct {
    const char* name;
    bool desktopUser;
    const char* display;
    DriverChooserBlock blocked;
  } cases[] = {
      {"root for nobody, a display", false, ":5", DriverChooserBlock::kNoDesktopUser},
      {"a desktop user, no display", true, nullptr, DriverChooserBlock::kNoDisplay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testsupport::DesktopUserStart> user;
    if (c.desktopUser) user = std::make_unique<testsupport::DesktopUserStart>(tree_.path());
    std::map<std::string, std::optional<std::string>> variables{
        {"SUDO_UID", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    variables["DISPLAY"] = c.display ? std::optional<std::string>(c.display) : std::nullopt;
    if (!c.desktopUser) variables["PKEXEC_UID"] = std::nullopt;
    testsupport::ScopedVariables environment(variables);
    const DriverFileChoice choice = ChooseDriverFile("Brimwick.exe", nullptr);
    EXPECT_EQ(choice.blocked, c.blocked);
    EXPECT_EQ(choice.path, "");
    EXPECT_FALSE(FileExists(tree_.File("home/chooser-ran")));
  }
}

// The dialog's program runs as the desktop user; of what it says only a path of the
// file system comes back, and only when it ended as a chosen file ends it.
TEST_F(DriverFileChoiceTest, OnlyAPathTheUsersDialogChoseComesBack) {
  testsupport::DesktopUserStart user(tree_.path());
  ASSERT_TRUE(user.ok());
  testsupport::ScopedVariables display({{"DISPLAY", ":5"}, {"WAYLAND_DISPLAY", std::nullopt}});
  const std::string chosen = user.home() + "driver.exe";
  const struct {
    const char* name;
    std::string answer;
    int code;
    std::string path;
  } cases[] = {
      {"a chosen file", chosen, 0, chosen},
      {"a cancel", "", 1, ""},
      {"a path and a failure", chosen, 2, ""},
      {"a relative path", "driver.exe", 0, ""},
      {"two lines", chosen + "\n/etc/x", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((user.home() + "chooser-ran").c_str());
    StandInChooser(c.answer, c.code);
    const DriverFileChoice choice = ChooseDriverFile("Brimwick.exe", nullptr);
    EXPECT_EQ(choice.blocked, DriverChooserBlock::kNone);
    EXPECT_EQ(choice.path, c.path);
    EXPECT_EQ(ReadFileBytes(user.home() + "chooser-ran"), std::to_string(kDesktopUser.uid) + "\n");
  }
}

// The directories a process holds open: what a dialog that lists folders holds while
// it reads them.
std::set<std::string> FoldersHeld(pid_t pid) {
  std::set<std::string> folders;
  for (const auto& [fd, target] : testsupport::DescriptorsOf(pid)) {
    struct stat st;
    if (::stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      folders.insert(target);
  }
  return folders;
}

// The real dialog: a process of the user's, this process's child, up until the
// caller's stop closes it as cancelled; meanwhile this process holds no folder open.
TEST_F(DriverFileChoiceTest, TheDialogIsTheUsersProcessAndTheCallersStopClosesIt) {
  testsupport::DesktopUserStart user(tree_.path());
  ASSERT_TRUE(user.ok());
  platform::SetProgramFolder(CORVANE_BINARY_DIR "/client/");
  if (!FileExists(platform::ProgramFolder() + kDriverChooserProgram)) GTEST_SKIP() << "the dialog is not built";
  testsupport::ScopedVariables display({{"DISPLAY", ":5"}, {"QT_QPA_PLATFORM", "offscreen"}});
  const std::set<std::string> before = FoldersHeld(::getpid());
  platform::Event stop(true, false);
  DriverFileChoice choice{"not yet"};
  std::thread caller([&] { choice = ChooseDriverFile("Brimwick.exe", &stop); });
  const pid_t dialog = testsupport::WaitForProcess(
      [](const testsupport::ProcessSeen& p) { return p.parent == ::getpid() && p.name == kDriverChooserProgram; },
      20000);
  struct stat st {};
  const bool seen = dialog > 0 && ::stat(("/proc/" + std::to_string(dialog)).c_str(), &st) == 0;
  // Time for the dialog to list its folder.
  platform::SleepMs(1000);
  const std::set<std::string> meanwhile = FoldersHeld(::getpid());
  stop.Set();
  caller.join();
  EXPECT_TRUE(seen) << "no dialog process came up";
  EXPECT_EQ(st.st_uid, kDesktopUser.uid);
  EXPECT_EQ(meanwhile, before) << "this process opened folders while the dialog was up";
  EXPECT_EQ(choice.path, "");
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "the dialog's process was left behind";
}

}  // namespace
