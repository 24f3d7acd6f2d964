// Starting programs: from an open file rather than a path, with environment entries of
// the started program's own and SIGPIPE at its default, and the words of their command
// lines.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

TEST(StartProcess, TheOpenedFileRunsNotWhatNowStandsAtItsName) {
  testsupport::TempTree tree;
  const std::string script = tree.File("installer");
  const std::string out = tree.File("out");
  struct Case {
    const char* name;
    std::string checked;  // what was opened
    std::string swapped;  // what stands at the name when it runs
    std::vector<std::string> args;
    uint32_t code;
    std::string written;
  } cases[] = {
      {"a script, read by its interpreter through the descriptor",
       "#!/bin/sh\nprintf \"checked $1\" > '" + out + "'\nexit 4\n", "#!/bin/sh\nprintf swapped > '" + out + "'\n",
       {"/S"}, 4, "checked /S"},
      {"a program", ReadFileBytes("/bin/sh"), "#!/bin/sh\nexit 9\n", {"-c", "exit 5"}, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(out.c_str());
    WriteFileBytes(script, c.checked);
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    platform::UniqueFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::unlink(script.c_str()), 0);
    WriteFileBytes(script, c.swapped);
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

    platform::StartExtras extras;
    extras.programFd = fd.get();
    platform::ProcessResult r = platform::StartProcess(script, c.args, true, extras);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.code);
    if (!c.written.empty()) {
      EXPECT_EQ(ReadFileBytes(out), c.written);
    }
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "this process's descriptor is left as it was";
  }
}

TEST(StartProcess, EnvironmentEntriesReachTheStartedProgramOnly) {
  testsupport::TempTree tree;
  const std::string out = tree.File("out");
  ::setenv("CORVANE_TEST_KEPT", "kept", 1);
  ::setenv("CORVANE_TEST_REPLACED", "ours", 1);
  platform::StartExtras extras;
  extras.environment = {"CORVANE_TEST_REPLACED=theirs", "CORVANE_TEST_NEW=new"};
  platform::ProcessResult r = platform::StartProcess(
      "/bin/sh",
      {"-c", "printf '%s|' \"$CORVANE_TEST_KEPT\" \"$CORVANE_TEST_REPLACED\" \"$CORVANE_TEST_NEW\" > " + out},
      true, extras);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(ReadFileBytes(out), "kept|theirs|new|");
  EXPECT_STREQ(std::getenv("CORVANE_TEST_REPLACED"), "ours");
  EXPECT_EQ(std::getenv("CORVANE_TEST_NEW"), nullptr);
  ::unsetenv("CORVANE_TEST_KEPT");
  ::unsetenv("CORVANE_TEST_REPLACED");
}

// The programs ignore SIGPIPE; a program they start has it at its default, as any
// program expects: a shell that sends it to itself ends by it.
TEST(StartProcess, TheStartedProgramHasBrokenPipesAtTheirDefault) {
  testsupport::ScopedBrokenPipes ignored(true);
  platform::ProcessResult r = platform::StartProcess("/bin/sh", {"-c", "kill -PIPE $$; exit 0"}, true);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 128u + SIGPIPE);
}

// A word written for a command line comes back whole from the system's splitting.
TEST(CommandLineWord, SplittingGivesTheWordBack) {
  const std::string words[] = {"",
                               "plain",
                               "/home/a user/.cache/corvane/page.html",
                               "say \"hi\"",
                               "trailing\\",
                               "C:\\dir\\",
                               "back\\\\\"slash",
                               "tab\there"};
  for (const std::string& word : words) {
    EXPECT_EQ(platform::SplitCommandLine(platform::CommandLineWord(word)), std::vector<std::string>{word}) << word;
    const std::string line = "prog " + platform::CommandLineWord(word) + " next";
    EXPECT_EQ(platform::SplitCommandLine(line), (std::vector<std::string>{"prog", word, "next"})) << word;
  }
}

}  // namespace
