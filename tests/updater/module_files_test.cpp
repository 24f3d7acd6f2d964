/*
 * Checks the updater's file helpers against files in a private TempTree per test. PathUnder maps a
 * module path from the gateway, written with backslashes or slashes, to a path under a Program
 * Files folder, and refuses any path that could leave that folder. InstallerFileName reduces a
 * download's server path to a bare local file name. InstallFileAtomically copies a source onto a
 * target, given either the source's path or an open descriptor, so that the target is replaced
 * whole or not at all.
 */
#include "updater/module_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/unique_fd.h"
#include "support/temp_tree.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempTree;
using testsupport::WriteFileBytes;

// The table shows the mapping rules. Either separator becomes "/", and one trailing ".exe" in any
// letter case is dropped. ".lnk" becomes ".desktop". An empty path, a "." or ".." segment, an
// empty segment from a doubled or trailing separator, a leading separator and a drive letter each
// give "".
TEST(ModuleFiles, GatewayPathsStayInsideTheirFolder) {
  struct Case {
    const char* path;
    const char* under;  // "" when refused
  } cases[] = {
      {"Veyrolink\\SSLVPN Client\\corvane.exe", "/pf/Veyrolink/SSLVPN Client/corvane"},
      {"Veyrolink\\SSLVPN Client\\libmerivel.so", "/pf/Veyrolink/SSLVPN Client/libmerivel.so"},
      {"Veyrolink/Update/Update.EXE", "/pf/Veyrolink/Update/Update"},
      {"a\\b.lnk", "/pf/a/b.desktop"},
      {"plain", "/pf/plain"},
      {"", ""},
      {"..\\etc\\passwd", ""},
      {"Veyrolink\\..\\..\\etc\\passwd", ""},
      {"Veyrolink/../x", ""},
      {"\\Windows\\x.exe", ""},
      {"/etc/passwd", ""},
      {"C:\\Windows\\x.exe", ""},
      {"a\\\\b", ""},
      {"a\\.\\b", ""},
      {"a\\", ""},
      // Checked as the path is used, after ".exe" is dropped.
      {"...exe", ""},
      {"a\\.exe", ""},
      {"a\\..EXE", ""},
      {"a\\...exe", ""},
      {"a\\..exe.exe", "/pf/a/..exe"},
  };
  // Worked cases: "a\\...exe" loses one ".exe" and leaves the segment "..", so it is refused.
  // "a\\..exe.exe" loses only its last ".exe" and yields "/pf/a/..exe".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathUnder("/pf/", c.path), c.under);
  }
}

// Only the text after the last "/" is kept, and the whole string when there is no "/". A result
// that is empty, "." or "..", or that still holds a backslash, gives "".
TEST(ModuleFiles, TheDownloadsNameIsAPlainFileName) {
  struct Case {
    const char* servInstallPath;
    const char* local;
  } cases[] = {
      {"/sslvpn/client/corvane", "corvane"},
      {"/sslvpn/client/Setup.exe", "Setup.exe"},
      {"noslash", "noslash"},
      {"/sslvpn/client/", ""},
      {"/sslvpn/client/..", ""},
      {"/sslvpn/client/.", ""},
      {"/sslvpn/client/..\\..\\etc", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servInstallPath);
    EXPECT_EQ(InstallerFileName(c.servInstallPath), c.local);
  }
}

// The folders under pf/ do not exist before the first call, so the install has to create them. The
// target ends up with mode 0755, and a second install replaces the existing target's content
// completely.
TEST(ModuleFiles, InstallingReplacesTheTargetWholeAndMakesItsFolders) {
  TempTree tree;
  const std::string source = tree.File("new");
  WriteFileBytes(source, "new program");
  const std::string target = tree.File("pf/Veyrolink/SSLVPN Client/corvane");
  ASSERT_TRUE(InstallFileAtomically(source, target));
  EXPECT_EQ(ReadFileBytes(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  WriteFileBytes(source, "newer program");
  ASSERT_TRUE(InstallFileAtomically(source, target));
  EXPECT_EQ(ReadFileBytes(target), "newer program");
}

// Neither a missing source nor a folder as the source may touch the old target.
TEST(ModuleFiles, AFailedInstallLeavesTheOldFileAndNoLeftovers) {
  TempTree tree;
  const std::string target = tree.File("corvane");
  WriteFileBytes(target, "old program");
  EXPECT_FALSE(InstallFileAtomically(tree.File("missing"), target));
  EXPECT_FALSE(InstallFileAtomically(tree.path(), target)) << "a folder is no file";
  EXPECT_EQ(ReadFileBytes(target), "old program");
  // Only the target is left in the folder: no half-written temporary file.
  const auto entries = std::distance(std::filesystem::directory_iterator(tree.path()),
                                     std::filesystem::directory_iterator());
  // One entry means only "corvane" is left, so any temporary file made during the failed attempts
  // was removed.
  EXPECT_EQ(entries, 1);
}

// The install must read through the descriptor, not the name. The file at the name is unlinked and
// replaced after the write, and the write left the offset at 100000, so the copy has to start from
// offset 0. A descriptor of -1 fails and keeps the target as it was.
TEST(ModuleFiles, AnOpenDownloadIsInstalledWholeWhateverStandsAtItsNameNow) {
  TempTree tree;
  const std::string download = tree.File("download");
  platform::UniqueFd fd(::open(download.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::string checked(100000, 'c');
  ASSERT_EQ(::write(fd.get(), checked.data(), checked.size()), static_cast<ssize_t>(checked.size()));
  ASSERT_EQ(::unlink(download.c_str()), 0);
  WriteFileBytes(download, "swapped after the check");
  const std::string target = tree.File("pf/corvane");
  ASSERT_TRUE(InstallFileAtomically(fd.get(), target));
  EXPECT_EQ(ReadFileBytes(target), checked) << "read from the start, though the offset stood at the end";
  EXPECT_FALSE(InstallFileAtomically(-1, target));
  EXPECT_EQ(ReadFileBytes(target), checked);
}

// A source that is a symlink is refused outright. A target that is a symlink has the link itself
// replaced by the new file, and the file it pointed to keeps its content.
TEST(ModuleFiles, LinksAreNeverFollowed) {
  TempTree tree;
  const std::string elsewhere = tree.File("elsewhere");
  WriteFileBytes(elsewhere, "not to be touched");
  // A source that is a link (someone's file planted in the temporary folder) is refused.
  ASSERT_EQ(::symlink(elsewhere.c_str(), tree.File("download").c_str()), 0);
  EXPECT_FALSE(InstallFileAtomically(tree.File("download"), tree.File("target")));
  // A target that is a link is replaced itself; what it pointed at stays.
  WriteFileBytes(tree.File("source"), "new");
  ASSERT_EQ(::symlink(elsewhere.c_str(), tree.File("linked-target").c_str()), 0);
  ASSERT_TRUE(InstallFileAtomically(tree.File("source"), tree.File("linked-target")));
  EXPECT_EQ(ReadFileBytes(tree.File("linked-target")), "new");
  EXPECT_EQ(ReadFileBytes(elsewhere), "not to be touched");
}

}  // namespace
