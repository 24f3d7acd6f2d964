/*
 * Checks the update log, whose logger state is global between UpdateLogOpen and UpdateLogClose. A
 * new log file starts with the UTF-16LE mark FF FE, and later opens append to it. Each line reads
 * "[LEVEL][yyyy-mm-dd hh:mm:ss mmm]text\r\n". A line longer than kUpdateLogLineUnits UTF-16 units
 * is dropped whole, and UpdateLogFormatFits gives the same verdict for a format. When opening
 * fails, logging stays off, and a symlink at the log's path is not followed.
 */
#include "updater/update_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "support/temp_tree.h"

namespace {

using testsupport::FromUtf16LeBytes;
using testsupport::ReadFileBytes;
using testsupport::TempTree;

class UpdateLog : public ::testing::Test {
 protected:
  // The logger is global, so a log left open here would receive writes made by a later test.
  void TearDown() override { UpdateLogClose(); }
  TempTree tree_;
};

// The file is closed and reopened between the two lines, which shows that a reopened log is
// appended to and gets no second mark.
TEST_F(UpdateLog, ANewLogStartsWithTheMarkAndLinesAppendAcrossRuns) {
  const std::string path = tree_.File("update.log");
  UpdateLogOpen(path);
  UpdateLogDebug("GetCommandLine is %s", "Update -server gw -port 443");
  UpdateLogClose();
  UpdateLogOpen(path);
  UpdateLogError("CheckUpdate error!");
  UpdateLogClose();

  const std::string bytes = ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos) << "no second mark";
  const std::string text = FromUtf16LeBytes(bytes.substr(2));
  // The timestamp has a three-digit millisecond field, and each line ends with CR LF.
  const std::regex lines(
      "\\[DEBUG\\]\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\d{3}\\]GetCommandLine is Update -server gw -port 443\r\n"
      "\\[ERROR\\]\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\d{3}\\]CheckUpdate error!\r\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// Levels 1 to 5 have their own words, while out-of-range levels such as 0 and 9 are written as
// DEBUG.
TEST_F(UpdateLog, EveryLevelHasItsWord) {
  const std::string path = tree_.File("update.log");
  UpdateLogOpen(path);
  struct Case {
    int level;
    const char* word;
  } cases[] = {{1, "DEBUG"}, {2, "INFO"}, {3, "WARN"}, {4, "ERROR"}, {5, "USER"}, {0, "DEBUG"}, {9, "DEBUG"}};
  for (const Case& c : cases) UpdateLogLevel(c.level, "level %d", c.level);
  const std::string text = FromUtf16LeBytes(ReadFileBytes(path).substr(2));
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string expected = "[" + std::string(c.word) + "][";
    ASSERT_EQ(text.compare(at, expected.size(), expected), 0) << text.substr(at);
    at = text.find("\r\n", at);
    ASSERT_NE(at, std::string::npos);
    // at now stands on the line's "\r\n", and the 7 units before it are "level N" for a
    // single-digit level.
    EXPECT_EQ(text.substr(at - 7, 7), "level " + std::to_string(c.level));
    at += 2;
  }
}

// The line limit is counted in UTF-16 units. The prefix and CR LF take 33, so a message of
// kUpdateLogLineUnits - 33 units is written and one unit more drops the whole line.
TEST_F(UpdateLog, TooLongMessagesAreDroppedWholeNeverCut) {
  const std::string path = tree_.File("update.log");
  UpdateLogOpen(path);
  // The prefix "[INFO][yyyy-mm-dd hh:mm:ss mmm]" is 31 units; with "\r\n" 33.
  constexpr size_t kPrefixAndEnd = 33;
  const std::string fits(kUpdateLogLineUnits - kPrefixAndEnd, 'a');
  const std::string tooLong(kUpdateLogLineUnits - kPrefixAndEnd + 1, 'b');
  UpdateLogInfo("%s", fits.c_str());
  UpdateLogInfo("%s", tooLong.c_str());
  // Counted in UTF-16 units: 990 Chinese characters are 990 units (2970 bytes of UTF-8).
  std::string chinese;
  for (size_t i = 0; i < kUpdateLogLineUnits - kPrefixAndEnd; ++i) chinese += "\xE4\xB8\xAD";
  UpdateLogInfo("%s", chinese.c_str());
  // A format that leaves no room in the combined format is dropped too.
  UpdateLogInfo("%s", std::string(200, 'f').c_str());
  const std::string longFormat = std::string(100, 'f') + "%s";
  UpdateLogInfo(longFormat.c_str(), "");
  const std::string text = FromUtf16LeBytes(ReadFileBytes(path).substr(2));
  EXPECT_NE(text.find(fits + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find('b'), std::string::npos);
  EXPECT_NE(text.find(chinese + "\r\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(200, 'f') + "\r\n"), std::string::npos)
      << "a long argument is no long format";
  size_t lines = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  // Exactly three lines are written: the 'b' line and the line with the 102-unit format produce
  // nothing.
  EXPECT_EQ(lines, 3u) << "the line that fits, the Chinese one and the long argument";
}

// The format limit depends on the level word, and the check callers ask agrees with the
// line written.
TEST_F(UpdateLog, TheFormatLimitDependsOnTheLevelWord) {
  const std::string path = tree_.File("update.log");
  UpdateLogOpen(path);
  const struct {
    int level;
    size_t units;
    bool written;
  } cases[] = {
      {kUpdateLogError, 93, true}, {kUpdateLogError, 94, false}, {kUpdateLogDebug, 94, false},
      {kUpdateLogInfo, 94, true},  {kUpdateLogInfo, 95, false},  {kUpdateLogUser, 94, true},
  };
  // The format limit falls by one for each extra letter in the level word. INFO and USER allow 94
  // units, while ERROR and DEBUG allow 93, so 94 is refused for those two and 95 is refused for
  // INFO.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + ", " + std::to_string(c.units) + " units");
    const std::string format(c.units, 'f');
    const size_t before = ReadFileBytes(path).size();
    UpdateLogLevel(c.level, "%s", format.c_str());  // the same line through a short format
    const size_t between = ReadFileBytes(path).size();
    // The format's own length is what is judged here, so it is the format itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    UpdateLogLevel(c.level, format.c_str());
#pragma GCC diagnostic pop
    // Written as a format, the text must add exactly as many bytes as the same text passed through
    // "%s", or add nothing at all.
    EXPECT_EQ(ReadFileBytes(path).size() - between, c.written ? between - before : 0u);
    EXPECT_EQ(UpdateLogFormatFits(c.level, format.c_str()), c.written);
  }
}

// Neither a path inside a missing folder nor an empty path can be opened, so logging stays off,
// the later writes do nothing and no file appears.
TEST_F(UpdateLog, AFolderThatCannotBeWrittenLeavesLoggingOff) {
  UpdateLogOpen(tree_.File("missing-folder/update.log"));
  UpdateLogError("nowhere");
  UpdateLogOpen("");
  UpdateLogError("still nowhere");
  EXPECT_FALSE(testsupport::FileExists(tree_.File("missing-folder/update.log")));
}

// A symlink at the log's path must not let writes reach the file it points to.
TEST_F(UpdateLog, ALinkInPlaceOfTheLogIsNotFollowed) {
  const std::string target = tree_.File("elsewhere");
  testsupport::WriteFileBytes(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), tree_.File("update.log").c_str()), 0);
  UpdateLogOpen(tree_.File("update.log"));
  UpdateLogError("must not reach the target");
  EXPECT_EQ(ReadFileBytes(target), "keep");
}

}  // namespace
