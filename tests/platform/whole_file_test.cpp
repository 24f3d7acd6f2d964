#include "platform/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_tree.h"

namespace {

using testsupport::WriteFileBytes;

// What a user may leave where a file of theirs is read: only a regular file within the
// limit is read, and nothing is waited on (a FIFO with no writer would block an open
// for reading, /dev/zero would never end).
TEST(RegularFileRead, OnlyARegularFileWithinTheLimitIsRead) {
  testsupport::TempTree tree;
  WriteFileBytes(tree.File("small"), "[Profile0]\n");
  WriteFileBytes(tree.File("at-limit"), std::string(16, 'a'));
  WriteFileBytes(tree.File("over-limit"), std::string(17, 'a'));
  ASSERT_EQ(::mkfifo(tree.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", tree.File("zeros").c_str()), 0);
  ASSERT_EQ(::symlink(tree.File("small").c_str(), tree.File("link-to-small").c_str()), 0);
  ASSERT_EQ(::mkdir(tree.File("folder").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool read;
    std::string bytes;
  } cases[] = {
      {"small", true, "[Profile0]\n"},
      {"at-limit", true, std::string(16, 'a')},
      {"over-limit", false, ""},
      {"fifo", false, ""},
      {"zeros", false, ""},
      {"link-to-small", true, "[Profile0]\n"},
      {"folder", false, ""},
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(platform::ReadRegularFile(tree.File(c.name), 16, out), c.read) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

}  // namespace
