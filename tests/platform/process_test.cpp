#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
