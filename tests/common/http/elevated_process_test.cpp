/*
 * Checks RunProcessElevated under a reported Windows major version of 5 and of 10, and the
 * platform helpers it rests on: splitting a command line by quotes, waiting on a child started
 * without waiting, and a reported version that tests can override. ElevatedStart sets the version
 * before each case and resets it to the default with an empty version afterwards.
 */
#include "common/http/elevated_process.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/thread.h"
#include "platform/winver.h"

#include <csignal>
#include "support/temp_tree.h"
#include "support/test_names.h"

namespace {

class ElevatedStart : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { platform::SetReportedVersion({GetParam(), 0, 0}); }
  void TearDown() override { platform::SetReportedVersion({}); }
};

}  // namespace

TEST_P(ElevatedStart, WaitingGivesTheProgramsExitCode) {
  uint32_t code = 12345;
  // The return is 1 once the program started; with waiting, its exit code lands in code, and a
  // null code pointer is accepted too.
  EXPECT_EQ(RunProcessElevated("/bin/sh", "-c \"exit 1\"", true, &code), 1);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(RunProcessElevated("/bin/sh", "-c \"exit 7\"", true, nullptr), 1);
}

TEST_P(ElevatedStart, WithoutWaitingTheCodeIsStillActiveWhileTheProgramRuns) {
  uint32_t code = 0;
  EXPECT_EQ(RunProcessElevated("/bin/sleep", "2", false, &code), 1);
  // Without waiting, code is filled at once with kStillActive while sleep still runs.
  EXPECT_EQ(code, platform::kStillActive);
}

TEST_P(ElevatedStart, AProgramThatCannotStartGivesZeroAndLeavesTheCode) {
  uint32_t code = 4242;
  EXPECT_EQ(RunProcessElevated("/nonexistent/prog", nullptr, true, &code), 0);
  EXPECT_EQ(code, 4242u);
}

TEST_P(ElevatedStart, ParametersAreSplitWithQuotes) {
  testsupport::TempTree tree;
  std::string out = tree.File("out");
  // sh gets the -c script with its inner quotes kept, x as $0, then "a b" and c, so printf writes
  // each of $@ and a bar: a b|c|.
  std::string params = "-c \"printf '%s|' \\\"$@\\\" > " + out + "\" x \"a b\" c";
  uint32_t code = 1;
  ASSERT_EQ(RunProcessElevated("/bin/sh", params.c_str(), true, &code), 1);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(out), "a b|c|");
}

INSTANTIATE_TEST_SUITE_P(OlderAndNewerWindows, ElevatedStart, ::testing::Values(5u, 10u),
                         [](const auto& info) { return testsupport::CaseName({"Windows", std::to_string(info.param)}); });

TEST(SplitCommandLine, FollowsTheSystemsQuotingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\"unterminated x", {"unterminated x"}},
  };
  // Backslashes stay literal unless a quote follows them. Before a quote, a pair gives one
  // backslash and the quote still opens a quoted part, while a single one makes the quote literal.
  // An unclosed quote runs to the end.
  for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.words) << c.line;
}

TEST(Process, WaitProcessReapsAChildStartedWithoutWaiting) {
  platform::ProcessResult r = platform::StartProcess("/bin/sh", {"-c", "exit 3"}, false);
  ASSERT_TRUE(r.started);
  uint32_t code = 0;
  EXPECT_TRUE(platform::WaitProcess(r.pid, 10000, &code));
  EXPECT_EQ(code, 3u);
  platform::ProcessResult slow = platform::StartProcess("/bin/sleep", {"5"}, false);
  ASSERT_TRUE(slow.started);
  EXPECT_FALSE(platform::WaitProcess(slow.pid, 50, &code));
  ::kill(slow.pid, SIGKILL);
  EXPECT_TRUE(platform::WaitProcess(slow.pid, 10000, &code));
  // A child ended by a signal reports 128 plus the signal number, 137 for SIGKILL.
  EXPECT_EQ(code, 128u + SIGKILL);
}

TEST(WindowsVersion, DefaultIsTheNewestAndTestsCanChooseOlder) {
  EXPECT_GE(platform::ReportedVersion().major, 10u);
  platform::SetReportedVersion({5, 1, 2600});
  EXPECT_EQ(platform::ReportedVersion().major, 5u);
  EXPECT_EQ(platform::ReportedVersion().minor, 1u);
  platform::SetReportedVersion({});
}
