// The folder of one run: made only where no other user can change the way to it, out of
// every other user's reach once made, and gone with what it held when the run ends.
#include "platform/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/other_user.h"
#include "support/temp_tree.h"

namespace {

using testsupport::kOtherUser;
using testsupport::RunAsUser;

// Each test runs as root in a fresh tree, with shared_ standing for the shared temporary folder.
class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    shared_ = testsupport::MakeSharedTempFolder(tree_.path());
  }

  testsupport::TempTree tree_;
  std::string shared_;
};

TEST_F(RunFolderTest, ANewFolderInTheSharedTemporaryFolderIsOutOfOtherUsersReach) {
  auto folder = platform::RunFolder::Make(shared_, "run-");
  ASSERT_TRUE(folder) << errno;
  // The folder's name is the prefix plus more, and it is root's with mode 0700.
  EXPECT_EQ(folder->path().rfind(shared_ + "run-", 0), 0u) << folder->path();
  struct stat st {};
  ASSERT_EQ(::lstat(folder->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  platform::UniqueFd file = folder->CreateFile("UD", 0700);
  ASSERT_TRUE(file.valid());
  const std::string path = folder->File("UD");
  const std::string dir = folder->path();
  // What another user would need to swap, read or block the run's files.
  EXPECT_EQ(RunAsUser(kOtherUser,
                      [&] {
                        // Each refused step returns its own number, so 0 means the other user
                        // could do none of them.
                        if (::opendir(dir.c_str()) != nullptr) return 1;
                        if (::open(path.c_str(), O_RDONLY) >= 0) return 2;
                        if (::unlink(path.c_str()) == 0) return 3;
                        // path() ends with a separator, which is dropped here to rename the folder
                        // itself.
                        if (::rename(dir.c_str(), (dir.substr(0, dir.size() - 1) + ".moved").c_str()) == 0) return 4;
                        if (::mkfifo((dir + "sslvpn_update.xml").c_str(), 0666) == 0) return 5;
                        return 0;
                      }),
            0);
}

TEST_F(RunFolderTest, APlaceAnotherUserCanChangeIsRefused) {
  struct Case {
    const char* name;
    std::string parent;
  } cases[] = {
      {"writable by everyone, not sticky", tree_.File("open")},
      {"owned by another user", tree_.File("theirs")},
      {"below a folder owned by another user", tree_.File("theirs/ours")},
      {"writable by its group", tree_.File("group")},
  };
  std::filesystem::create_directories(tree_.File("theirs/ours"));
  std::filesystem::create_directories(tree_.File("open"));
  std::filesystem::create_directories(tree_.File("group"));
  ::chmod(tree_.File("open").c_str(), 0777);
  ::chmod(tree_.File("group").c_str(), 0770);
  ASSERT_TRUE(testsupport::GiveTo(tree_.File("theirs"), kOtherUser, 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // errno is cleared so that the EPERM checked comes from Make.
    errno = 0;
    EXPECT_FALSE(platform::RunFolder::Make(c.parent, "run-"));
    EXPECT_EQ(errno, EPERM);
    std::string resolved;
    EXPECT_FALSE(platform::IsFolderOthersCannotChange(c.parent, &resolved));
    // Nothing named "run-..." may be left in a refused place.
    for (const auto& entry : std::filesystem::directory_iterator(c.parent)) {
      EXPECT_NE(entry.path().filename().string().rfind("run-", 0), 0u) << "made there: " << entry.path();
    }
  }
}

TEST_F(RunFolderTest, ALinkIsFollowedOnlyToAPlaceThatPassesAndNeverUsedAgain) {
  std::filesystem::create_directories(tree_.File("safe"));
  const std::string link = shared_ + "link";
  // The other user owns the link and could later point it elsewhere.
  ASSERT_EQ(RunAsUser(kOtherUser, [&] { return ::symlink(tree_.File("safe").c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
  auto folder = platform::RunFolder::Make(link, "run-");
  ASSERT_TRUE(folder);
  // The returned path is the link's resolved target, so a later change to the link does not move
  // the run's files.
  EXPECT_EQ(folder->path().rfind(tree_.File("safe/run-"), 0), 0u)
      << "the folder's path does not go through the link its owner may change: " << folder->path();
}

TEST_F(RunFolderTest, AMissingFolderIsMadeForRootOnly) {
  const std::string parent = tree_.File("state/tmp");
  std::filesystem::create_directories(tree_.File("state"));
  auto folder = platform::RunFolder::Make(parent, "run-");
  ASSERT_TRUE(folder);
  struct stat st {};
  ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
  // The missing parent is made with mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RunFolderTest, FilesAreMadeAnewUnderPlainNamesOnly) {
  auto folder = platform::RunFolder::Make(shared_, "run-");
  ASSERT_TRUE(folder);
  platform::UniqueFd first = folder->CreateFile("tool", 0600);
  ASSERT_TRUE(first.valid());
  ASSERT_EQ(::write(first.get(), "old", 3), 3);
  platform::UniqueFd second = folder->CreateFile("tool", 0600);
  ASSERT_TRUE(second.valid()) << "an earlier file of the run is replaced";
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(first.get(), &a), 0);
  ASSERT_EQ(::fstat(second.get(), &b), 0);
  // The second CreateFile makes a new, empty file at the name while the first descriptor keeps the
  // old one.
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_size, 0);
  // Only one plain name is accepted. "../escape" would land in shared_, which is checked next.
  for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(folder->CreateFile(bad, 0600).valid());
  }
  EXPECT_FALSE(testsupport::FileExists(shared_ + "escape"));
}

TEST_F(RunFolderTest, TheFolderGoesWithTheRunUnlessKept) {
  std::string gone, kept;
  {
    auto folder = platform::RunFolder::Make(shared_, "run-");
    ASSERT_TRUE(folder);
    gone = folder->path();
    folder->CreateFile("a", 0600);
    std::filesystem::create_directories(folder->File("sub/deeper"));
    testsupport::WriteFileBytes(folder->File("sub/deeper/b"), "b");
    // The link inside the folder points outside it; removal must delete the link, not its target.
    ASSERT_EQ(::symlink(tree_.File("outside").c_str(), folder->File("link").c_str()), 0);
    testsupport::WriteFileBytes(tree_.File("outside"), "outside");
    auto other = platform::RunFolder::Make(shared_, "run-");
    ASSERT_TRUE(other);
    kept = other->path();
    // Keep() leaves this folder in place when its object goes.
    other->Keep();
  }
  EXPECT_FALSE(testsupport::FileExists(gone));
  EXPECT_TRUE(testsupport::FileExists(kept));
  EXPECT_EQ(testsupport::ReadFileBytes(tree_.File("outside")), "outside") << "a link is removed, not followed";
}

TEST_F(RunFolderTest, OnlyARunFolderOfThisUserIsTakenOverAndItStays) {
  std::string adopted;
  {
    auto made = platform::RunFolder::Make(shared_, "run-");
    ASSERT_TRUE(made);
    made->Keep();
    adopted = made->path();
  }
  {
    auto taken = platform::RunFolder::Adopt(adopted);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->path(), adopted);
    // An adopted folder is not removed when its object goes, so the file survives the block.
    EXPECT_TRUE(taken->CreateFile("sslvpn_update.xml", 0600).valid());
  }
  EXPECT_TRUE(testsupport::FileExists(adopted + "sslvpn_update.xml")) << "the program's record stays";

  const std::string theirs = shared_ + "theirs";
  ASSERT_EQ(RunAsUser(kOtherUser, [&] { return ::mkdir(theirs.c_str(), 0700); }), 0);
  std::filesystem::create_directories(tree_.File("open"));
  ::chmod(tree_.File("open").c_str(), 0755);
  ASSERT_EQ(::symlink(adopted.c_str(), (shared_ + "link").c_str()), 0);
  // Refused: another user's folder, a root folder open to reading, a link to the kept folder, and
  // a missing path.
  for (const std::string& other : {theirs, tree_.File("open"), shared_ + "link", shared_ + "missing"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(platform::RunFolder::Adopt(other));
  }
}

TEST_F(RunFolderTest, AReadOnlyDescriptorIsOfTheSameFile) {
  auto folder = platform::RunFolder::Make(shared_, "run-");
  ASSERT_TRUE(folder);
  platform::UniqueFd file = folder->CreateFile("Halvex", 0600);
  ASSERT_EQ(::write(file.get(), "bytes", 5), 5);
  ASSERT_EQ(::unlink(folder->File("Halvex").c_str()), 0);
  testsupport::WriteFileBytes(folder->File("Halvex"), "other");
  // The name now holds "other", but the reader reads the 5 bytes of the open file and is
  // read-only.
  platform::UniqueFd reader = platform::ReadOnlyDescriptor(file.get());
  ASSERT_TRUE(reader.valid());
  EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  char bytes[8] = {};
  EXPECT_EQ(::pread(reader.get(), bytes, sizeof bytes, 0), 5);
  EXPECT_STREQ(bytes, "bytes") << "the open file, not what now stands at its name";
}

}  // namespace
