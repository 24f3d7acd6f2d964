/*
 * Tests a registry kept in per-hive store files under the state root: values read back with the
 * type they were written with, names match ignoring case, enumeration by index ends in
 * kErrorNoMoreItems, deleting a key takes its whole subtree, and writers in several processes lose
 * nothing. Damaged store lines are skipped, while a store that cannot be read makes every write
 * fail and leaves it in place. Another user's locks neither block nor delay a write. Each test
 * starts from an empty store in its own temporary tree, which the fixture sets before any registry
 * call.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

using namespace platform;

namespace {

constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Points the store at "state" and the event folder at "run" inside a fresh temporary tree, so no
// test sees another's keys.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStateRoot(tree.path() + "state");
    SetEventFolder(tree.path() + "run");
  }
  // The tree is removed after TearDown, so the event folder is set back to empty rather than left
  // naming a folder that is gone.
  void TearDown() override { SetEventFolder(""); }
  testsupport::TempTree tree;
};

}  // namespace

// A value of each type, one of them under a key and value name with a space and a percent sign.
// The blob holds a zero, 0xFF, a newline, a space and a percent, bytes that a line-based store has
// to carry through intact.
TEST_F(Registry, ValuesKeepTheirTypeAndSurviveInTheStore) {
  ASSERT_EQ(RegSetString(Hive::LocalMachine, kRun, "SSLVPN_CLIENT", "/opt/x/corvane"), kErrorSuccess);
  ASSERT_EQ(RegSetDword(Hive::LocalMachine, "SYSTEM\\Afd\\Parameters", "DisableRawSecurity", 0x01020304),
            kErrorSuccess);
  ASSERT_EQ(RegSetMultiString(Hive::LocalMachine, "SYSTEM\\Linkage", "Bind", {"\\Device\\A", "B c"}),
            kErrorSuccess);
  const uint8_t blob[] = {0, 1, 0xFF, '\n', ' ', '%'};
  ASSERT_EQ(RegSetValue(Hive::CurrentUser, "Soft ware\\Odd%Name", "bin value", REG_BINARY, blob),
            kErrorSuccess);

  EXPECT_EQ(RegGetString(Hive::LocalMachine, kRun, "SSLVPN_CLIENT"), "/opt/x/corvane");
  // 0x01020304 has four distinct bytes, so swapped or truncated bytes would show.
  EXPECT_EQ(RegGetDword(Hive::LocalMachine, "SYSTEM\\Afd\\Parameters", "DisableRawSecurity"), 0x01020304u);
  EXPECT_EQ(RegGetMultiString(Hive::LocalMachine, "SYSTEM\\Linkage", "Bind"),
            (std::vector<std::string>{"\\Device\\A", "B c"}));
  auto v = RegGetValue(Hive::CurrentUser, "Soft ware\\Odd%Name", "bin value");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, REG_BINARY);
  EXPECT_EQ(v->data, std::vector<uint8_t>(std::begin(blob), std::end(blob)));
  // Hives are apart: the same path in another hive holds nothing.
  EXPECT_FALSE(RegGetString(Hive::CurrentUser, kRun, "SSLVPN_CLIENT"));
  // A type mismatch is not read as the asked type.
  EXPECT_FALSE(RegGetDword(Hive::LocalMachine, kRun, "SSLVPN_CLIENT"));
}

// The second write, in another casing, overwrites the same value, yet the listed names keep the
// case of the first write: "Name" and "Vendor".
TEST_F(Registry, NamesCompareIgnoringCaseAndKeepTheirWrittenCase) {
  RegSetString(Hive::LocalMachine, "Software\\Vendor", "Name", "one");
  EXPECT_EQ(RegGetString(Hive::LocalMachine, "SOFTWARE\\vendor", "NAME"), "one");
  RegSetString(Hive::LocalMachine, "software\\VENDOR", "name", "two");
  EXPECT_EQ(RegValueNames(Hive::LocalMachine, "Software\\Vendor"), std::vector<std::string>{"Name"});
  EXPECT_EQ(RegGetString(Hive::LocalMachine, "Software\\Vendor", "Name"), "two");
  EXPECT_EQ(RegSubkeys(Hive::LocalMachine, "SOFTWARE"), std::vector<std::string>{"Vendor"});
}

// Raw REG_SZ bytes 'a','b',0,0 read back as "ab".
TEST_F(Registry, StringReadersDropTrailingZeros) {
  const uint8_t withZero[] = {'a', 'b', 0, 0};
  RegSetValue(Hive::LocalMachine, "K", "v", REG_SZ, withZero);
  EXPECT_EQ(RegGetString(Hive::LocalMachine, "K", "v"), "ab");
}

// Keys come back sorted ("A" before "b", though "b" was made first), and "A" exists only as the
// parent of "deep". Values come back in the order they were written: "second", then "first". An
// index past the end gives kErrorNoMoreItems, and a missing key gives kErrorFileNotFound.
TEST_F(Registry, EnumerationByIndexEndsWithNoMoreItems) {
  RegCreateKey(Hive::LocalMachine, "Root\\b");
  RegCreateKey(Hive::LocalMachine, "Root\\A\\deep");
  RegSetDword(Hive::LocalMachine, "Root", "second", 2);
  RegSetDword(Hive::LocalMachine, "Root", "first", 1);
  std::string name;
  EXPECT_EQ(RegEnumKey(Hive::LocalMachine, "Root", 0, name), kErrorSuccess);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(RegEnumKey(Hive::LocalMachine, "Root", 1, name), kErrorSuccess);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(RegEnumKey(Hive::LocalMachine, "Root", 2, name), kErrorNoMoreItems);
  EXPECT_EQ(RegEnumValue(Hive::LocalMachine, "Root", 0, name), kErrorSuccess);
  EXPECT_EQ(name, "second");
  EXPECT_EQ(RegEnumValue(Hive::LocalMachine, "Root", 1, name), kErrorSuccess);
  EXPECT_EQ(name, "first");
  EXPECT_EQ(RegEnumValue(Hive::LocalMachine, "Root", 2, name), kErrorNoMoreItems);
  EXPECT_EQ(RegEnumKey(Hive::LocalMachine, "Missing", 0, name), kErrorFileNotFound);
  EXPECT_EQ(RegEnumValue(Hive::LocalMachine, "Missing", 0, name), kErrorFileNotFound);
}

// Deleting "a\b" in another case removes A\B and A\B\C but leaves its sibling A\BB. A prefix match
// therefore stops at the separator. Value "V" matches "v".
TEST_F(Registry, DeletingAKeyRemovesItsWholeTreeAndMissingThingsReportNotFound) {
  RegSetDword(Hive::LocalMachine, "A\\B\\C", "v", 1);
  RegSetDword(Hive::LocalMachine, "A\\BB", "v", 2);
  EXPECT_EQ(RegDeleteKey(Hive::LocalMachine, "a\\b"), kErrorSuccess);
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "A\\B\\C"));
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "A\\B"));
  EXPECT_TRUE(RegKeyExists(Hive::LocalMachine, "A\\BB"));
  EXPECT_EQ(RegDeleteKey(Hive::LocalMachine, "A\\B"), kErrorFileNotFound);
  EXPECT_EQ(RegDeleteValue(Hive::LocalMachine, "A\\BB", "nope"), kErrorFileNotFound);
  EXPECT_EQ(RegDeleteValue(Hive::LocalMachine, "A\\BB", "V"), kErrorSuccess);
  EXPECT_FALSE(RegGetDword(Hive::LocalMachine, "A\\BB", "v"));
}

// Four forked children each write 25 distinct names into "Shared". Each child's exit code is its
// count of failed writes, and _exit skips the test framework's exit handlers in the child. Name
// "v317" is child 3, i = 17, so its value is 17.
TEST_F(Registry, WritersInSeveralProcessesLoseNoUpdate) {
  constexpr int kChildren = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i)
        bad += RegSetDword(Hive::LocalMachine, "Shared", "v" + std::to_string(c * 100 + i),
                           static_cast<uint32_t>(i)) != kErrorSuccess;
      _exit(bad);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(RegValueNames(Hive::LocalMachine, "Shared").size(), static_cast<size_t>(kChildren * kEach));
  EXPECT_EQ(RegGetDword(Hive::LocalMachine, "Shared", "v317"), 17u);
}

// Forty bytes of malformed lines, counted so that the embedded NUL and 0xFF are included, go ahead
// of the real store. Reads and writes around them still succeed.
TEST_F(Registry, DamagedStoreLinesAreSkippedAndTheRestStaysReadable) {
  RegSetString(Hive::LocalMachine, "Good", "v", "kept");
  std::string file = tree.path() + "state/registry/HKEY_LOCAL_MACHINE.reg";
  std::string bytes = testsupport::ReadFileBytes(file);
  testsupport::WriteFileBytes(file, std::string("V orphan 4 zz\nK %Z\nV x 3 ABC\n\0\xff garbage\n", 40) + bytes);
  EXPECT_EQ(RegGetString(Hive::LocalMachine, "Good", "v"), "kept");
  EXPECT_EQ(RegSetDword(Hive::LocalMachine, "Good", "w", 5), kErrorSuccess);
  EXPECT_EQ(RegGetDword(Hive::LocalMachine, "Good", "w"), 5u);
}

TEST_F(Registry, AWriteFailsAndLeavesTheStoreWhenTheStoreCannotBeRead) {
  ASSERT_EQ(RegSetString(Hive::LocalMachine, "Kept", "v", "before"), kErrorSuccess);
  // Every read of this store fails (EIO), as a damaged disk or a denied read would.
  std::string file = tree.path() + "state/registry/HKEY_LOCAL_MACHINE.reg";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // Reading /proc/self/mem at offset 0 fails, so every load of this store fails.
  ASSERT_EQ(::symlink("/proc/self/mem", file.c_str()), 0);

  EXPECT_NE(RegSetString(Hive::LocalMachine, "Other", "w", "new"), kErrorSuccess);
  EXPECT_NE(RegCreateKey(Hive::LocalMachine, "Other"), kErrorSuccess);
  EXPECT_NE(RegDeleteKey(Hive::LocalMachine, "Kept"), kErrorSuccess);
  char target[64] = {};
  // The link still being there shows that the failed writes did not rewrite the store file.
  EXPECT_GT(::readlink(file.c_str(), target, sizeof target - 1), 0) << "the store was replaced";
}

// Another user holds an exclusive lock on everything of the store they can open: the
// lock file an older version kept beside the store (readable by all), the store's
// folders and the lock folder. A write neither waits for them nor fails.
TEST_F(Registry, AnotherUserHoldingEveryLockItCanOpenNeitherStopsNorDelaysAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // 0711 lets the other user pass through the tree to the paths it locks without listing the tree.
  ASSERT_EQ(::chmod(tree.path().c_str(), 0711), 0);
  ASSERT_EQ(RegSetString(Hive::LocalMachine, "Kept", "v", "1"), kErrorSuccess);
  const std::string folder = tree.path() + "state/registry";
  const std::string olderLock = folder + "/HKEY_LOCAL_MACHINE.lock";
  testsupport::WriteFileBytes(olderLock, "");
  // 0644 lets the other user open the older lock file and lock it.
  ASSERT_EQ(::chmod(olderLock.c_str(), 0644), 0);
  std::optional<testsupport::UserProcess> user;
  user.emplace(testsupport::kOtherUser,
               testsupport::HoldEveryLockItCanOpen({olderLock, folder, tree.path() + "state", tree.path() + "run"}));
  // result() bits 1 and 2 report the older lock file and the store folder as locked.
  ASSERT_EQ(user->result() & 3, 3) << "the other user did not get to lock the older lock file and the folder";
  std::future<int> written =
      std::async(std::launch::async, [] { return RegSetString(Hive::LocalMachine, "Kept", "v", "2"); });
  // The write runs on another thread so that a write stuck on a lock shows as a timeout rather
  // than a hung test. The other user's process is then dropped before get() waits.
  if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the write waits for the other user's lock";
    user.reset();
  }
  EXPECT_EQ(written.get(), kErrorSuccess);
  EXPECT_EQ(RegGetString(Hive::LocalMachine, "Kept", "v"), "2");
}
