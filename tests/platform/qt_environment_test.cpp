// What Qt makes of the environment the root programs set before they start it.
#include "platform/qt_environment.h"

#include <QStandardPaths>
#include <QString>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_check.h"
#include "platform/unique_fd.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/qt_runtime_trap.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

namespace {

using testsupport::kOtherUser;

std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

std::string QtRuntimeLocation() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

}  // namespace

// Run as root with no runtime folder named, Qt would make "runtime-root" in the shared
// temporary folder, where another user has put theirs first. The programs give it a
// folder of root's alone, whatever was at that folder's name before.
TEST(QtRuntimeFolder, QtKeepsItsRuntimeFilesInAFolderNoOtherUserCanTouch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  enum class Before { kNothing, kLooseFolder, kLink, kFile, kGivenOthers, kGivenShared, kGivenOurs };
  const struct {
    const char* name;
    Before before;
    bool givenKept;  // XDG_RUNTIME_DIR stays as it was given
  } cases[] = {
      {"nothing at the folder's name", Before::kNothing, false},
      {"the folder, open to everyone", Before::kLooseFolder, false},
      {"a link to root's folder at the folder's name", Before::kLink, false},
      {"a file at the folder's name", Before::kFile, false},
      {"a runtime folder of another user given", Before::kGivenOthers, false},
      {"a folder of ours in the shared temporary folder given", Before::kGivenShared, false},
      {"a private runtime folder of ours given", Before::kGivenOurs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree tree;
    const std::string shared = testsupport::SharedTempWithTheirRuntimeFolder(tree.path());
    ASSERT_FALSE(shared.empty());
    const std::string theirs = shared + "runtime-" + ::getpwuid(::geteuid())->pw_name;
    const std::string run = tree.File("run/");
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    const std::string folder = run + "corvane-runtime";
    const std::string rootFolder = tree.File("root-folder");
    ASSERT_EQ(::mkdir(rootFolder.c_str(), 0755), 0);
    std::optional<std::string> given;
    switch (c.before) {
      case Before::kNothing: break;
      case Before::kLooseFolder:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        break;
      case Before::kLink: ASSERT_EQ(::symlink(rootFolder.c_str(), folder.c_str()), 0); break;
      case Before::kFile: testsupport::WriteFileBytes(folder, "a file"); break;
      case Before::kGivenOthers: given = theirs; break;
      case Before::kGivenShared:
        given = shared + "ours";
        ASSERT_EQ(::mkdir(given->c_str(), 0700), 0);
        break;
      case Before::kGivenOurs:
        given = tree.File("given");
        ASSERT_EQ(::mkdir(given->c_str(), 0700), 0);
        break;
    }
    testsupport::ScopedVariables env({{"TMPDIR", shared}, {"XDG_RUNTIME_DIR", given}});
    const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(shared), {}); };
    const auto sharedEntries = entries();
    EXPECT_TRUE(platform::UsePrivateRuntimeFolder(folder));
    const std::string expected = c.givenKept ? *given : folder;
    EXPECT_EQ(Variable("XDG_RUNTIME_DIR"), expected);
    EXPECT_EQ(QtRuntimeLocation(), expected);
    EXPECT_TRUE(testsupport::IsPrivateFolderOfOurs(expected));
    struct stat st {};
    ASSERT_EQ(::stat(rootFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a link is never followed";
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser.uid) << "their folder is left to them";
    EXPECT_EQ(entries(), sharedEntries) << "nothing made in the shared temporary folder";
  }
}

// A folder in a place where others may add entries is never taken: another user could
// have been there first.
TEST(QtRuntimeFolder, NoFolderIsMadeWhereOthersCanAddEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::TempTree tree;
  const std::string shared = testsupport::MakeSharedTempFolder(tree.path());
  testsupport::ScopedVariables env({{"XDG_RUNTIME_DIR", std::nullopt}});
  EXPECT_FALSE(platform::UsePrivateRuntimeFolder(shared + "corvane-runtime"));
  EXPECT_EQ(Variable("XDG_RUNTIME_DIR"), "<unset>");
  EXPECT_FALSE(testsupport::FileExists(shared + "corvane-runtime"));
}

// The plugin folders an environment names go; the platform plugin named by name stays
// (the tests run offscreen through it). Without a display that answers (none named, or
// a stale one, which Qt would end the program on) the platform is the offscreen one, and
// a display that was named is told on the terminal, named.
TEST(QtEnvironment, PluginFoldersGoAndThePlatformIsOffscreenWithoutADisplayThatAnswers) {
  testsupport::TempTree tree;
  ASSERT_EQ(::chmod(tree.path().c_str(), 0700), 0);
  const std::string runtime = tree.File("runtime");
  // An X server of this test's own, at the abstract name of a display number no real
  // server takes; the next number has none.
  const int number = 40000 + ::getpid() % 10000;
  const std::string answering = ":" + std::to_string(number);
  const std::string silent = ":" + std::to_string(number + 1);
  const std::string name = std::string(platform::kX11SocketFolder) + "/X" + std::to_string(number);
  platform::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  const struct {
    const char* name;
    std::optional<std::string> platform, display, wayland;
    std::string expected;
    std::string said;  // on the terminal
  } cases[] = {
      {"a platform named", "minimal", std::nullopt, std::nullopt, "minimal", ""},
      {"a platform without display, a stale one named", "offscreen", silent, std::nullopt, "offscreen", ""},
      {"no platform, no display", std::nullopt, std::nullopt, std::nullopt, "offscreen", ""},
      {"an X display that answers", std::nullopt, answering, std::nullopt, "<unset>", ""},
      {"an X display that answers, xcb named", "xcb", answering, std::nullopt, "xcb", ""},
      {"a stale X display", std::nullopt, silent, std::nullopt, "offscreen",
       "cannot open the display \"" + silent + "\" (No such file or directory); going on without a display"},
      {"xcb named, a stale display", "xcb", silent, std::nullopt, "offscreen",
       "cannot open the display \"" + silent + "\" (No such file or directory); going on without a display"},
      {"xcb named, only a Wayland display", "xcb", std::nullopt, "wayland-1", "offscreen",
       "cannot open the display QT_QPA_PLATFORM=xcb asks for (none is named); going on without a display"},
      {"a Wayland display that answers", std::nullopt, std::nullopt, "wayland-1", "<unset>", ""},
      {"a stale Wayland display beside a stale X one", std::nullopt, silent, "wayland-2", "offscreen",
       "cannot open the display \"" + silent + "\" (No such file or directory) nor the Wayland display "
       "\"wayland-2\" (No such file or directory); going on without a display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(runtime);
    testsupport::ScopedVariables env({{"QT_PLUGIN_PATH", tree.File("theirs")},
                                      {"QT_QPA_PLATFORM_PLUGIN_PATH", tree.File("theirs/platforms")},
                                      {"QT_QPA_PLATFORM", c.platform},
                                      {"DISPLAY", c.display},
                                      {"WAYLAND_DISPLAY", c.wayland},
                                      {"XDG_RUNTIME_DIR", std::nullopt},
                                      {"CORVANE_RUNTIME_DIR", runtime}});
    // The compositor's socket lies in the runtime folder the program takes.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    platform::UniqueFd compositor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un w{};
    w.sun_family = AF_UNIX;
    std::strcpy(w.sun_path, (runtime + "/wayland-1").c_str());
    ASSERT_EQ(::bind(compositor.get(), reinterpret_cast<sockaddr*>(&w), sizeof w), 0);
    ASSERT_EQ(::listen(compositor.get(), 4), 0);
    {
      testsupport::StandardErrorTo errors(tree.File("errors.txt"));
      EXPECT_TRUE(platform::PrepareQtEnvironment());
    }
    EXPECT_EQ(Variable("QT_PLUGIN_PATH"), "<unset>");
    EXPECT_EQ(Variable("QT_QPA_PLATFORM_PLUGIN_PATH"), "<unset>");
    EXPECT_EQ(Variable("QT_QPA_PLATFORM"), c.expected);
    EXPECT_EQ(Variable("XDG_RUNTIME_DIR"), runtime);
    const std::vector<std::string> said = testsupport::TerminalTexts(tree.File("errors.txt"));
    EXPECT_EQ(said, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said});
  }
}
