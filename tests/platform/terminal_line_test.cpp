/*
 * Checks that TerminalText turns any bytes into a single line that cannot steer the terminal.
 * Control bytes, invalid UTF-8 and the listed format and direction characters become visible
 * escapes, while other characters stay as they are. Text longer than 1024 shown bytes is cut at a
 * whole character or escape and ends with "...". TerminalLine writes each such line to standard
 * error whole, even when several threads write at once.
 */
#include "platform/terminal_line.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/standard_error.h"
#include "support/temp_tree.h"

namespace {

TEST(TerminalLine, TextCannotSteerTheTerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Cannot reach the gateway vpn.example:443", "Cannot reach the gateway vpn.example:443"},
      {"two\nlines\tand a tab", "two\\nlines\\tand a tab"},
      {"bell\a, return\r, escape \x1b[2J, delete \x7f", "bell\\x07, return\\x0d, escape \\x1b[2J, delete \\x7f"},
      {"CSI \xc2\x9b" "31m, NEL \xc2\x85", "CSI \\u009b31m, NEL \\u0085"},
      {"\xe6\x97\xa0\xe6\xb3\x95 \xc2\xa0 kept", "\xe6\x97\xa0\xe6\xb3\x95 \xc2\xa0 kept"},
      {std::string("nul\0inside", 10), "nul\\x00inside"},
      {"the last C1 control \xc2\x9f, the first past it \xc2\xa0", "the last C1 control \\u009f, the first past it \xc2\xa0"},
      {"8-bit CSI as a lone byte \x9b" "31m, and \x85", "8-bit CSI as a lone byte \\x9b31m, and \\x85"},
      {"cut \xe4\xb8, overlong \xc0\x8a, surrogate \xed\xa0\x80, \xff",
       "cut \\xe4\\xb8, overlong \\xc0\\x8a, surrogate \\xed\\xa0\\x80, \\xff"},
      {"exe.\xe2\x80\xae" "txt", "exe.\\u202etxt"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad \xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
      {"marks \xe2\x80\x8e\xe2\x80\x8f, separators \xe2\x80\xa8\xe2\x80\xa9, \xef\xbb\xbf" "end",
       "marks \\u200e\\u200f, separators \\u2028\\u2029, \\ufeffend"},
      {"kept: \xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe\xf0\x9f\x98\x80",
       "kept: \xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::TerminalText(c.text), c.shown) << c.text;
}

TEST(TerminalLine, LongTextIsCutBetweenCharacters) {
  // A gateway's text of any length: the line stays far below one atomic pipe write.
  const std::string chinese = "\xe6\x97\xa0";  // three bytes a character
  std::string text = "x";
  while (text.size() < 5000) text += chinese;
  const std::string shown = platform::TerminalText(text);
  ASSERT_GE(shown.size(), 3u);
  // The bound is 1024 bytes of shown text plus the three bytes of "...".
  EXPECT_LE(shown.size(), 1024u + 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
  const std::string kept = shown.substr(0, shown.size() - 3);
  EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
  // The text starts with one "x", so a cut between characters leaves a kept length one more than a
  // multiple of three.
  EXPECT_EQ((kept.size() - 1) % 3, 0u) << "a character was split";
  // Exactly 1024 bytes pass unchanged with no "..."; one byte more is cut back to 1024.
  EXPECT_EQ(platform::TerminalText(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(platform::TerminalText(std::string(1025, 'a')), std::string(1024, 'a') + "...");
}

// Wherever the bound falls inside a character or an escape, what is shown ends before
// it: the line holds no part of a character and no half of an escape.
TEST(TerminalLine, ACutNeverKeepsPartOfACharacterOrEscape) {
  const struct {
    const char* name;
    std::string unit;   // repeated after the lead
    std::string shown;  // how one unit is shown
  } cases[] = {
      {"a character of three bytes", "\xe6\x97\xa0", "\xe6\x97\xa0"},
      {"a character of four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"an escaped control", "\x1b", "\\x1b"},
      {"an escaped override", "\xe2\x80\xae", "\\u202e"},
  };
  for (const auto& c : cases) {
    // lead takes each offset within one shown unit, so the 1024 bound falls at every position
    // inside a unit.
    for (size_t lead = 0; lead < c.shown.size(); ++lead) {
      SCOPED_TRACE(std::string(c.name) + ", lead " + std::to_string(lead));
      std::string text(lead, 'x');
      while (text.size() < 3000) text += c.unit;
      const std::string shown = platform::TerminalText(text);
      // Counts the units that fit whole after the lead. For lead 2 and the four-byte shown escape,
      // (1024 - 2) / 4 = 255 units, which is 1022 bytes before the "...".
      const size_t whole = (1024 - lead) / c.shown.size();
      std::string expected(lead, 'x');
      for (size_t i = 0; i < whole; ++i) expected += c.shown;
      EXPECT_EQ(shown, expected + "...");
    }
  }
}

TEST(TerminalLine, LinesOfSeveralThreadsDoNotMix) {
  testsupport::TempTree tree;
  const std::string file = tree.File("errors.txt");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // errors lives only in this inner block, so the file is read only after it has gone out of
    // scope.
    testsupport::StandardErrorTo errors(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // Each line long, and with a line break of its own, as a gateway's box text may be.
        const std::string text = std::string(900, static_cast<char>('a' + t)) + "\nend";
        for (int i = 0; i < kLines; ++i) platform::TerminalLine(text);
      });
    for (std::thread& th : threads) th.join();
  }
  const std::vector<std::string> lines = testsupport::TerminalTexts(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    // Each line is 900 letters plus the escaped "\nend". Since the break inside the text is
    // escaped, every call gives exactly one line.
    ASSERT_EQ(line.size(), 900u + 5u) << line;
    // All 900 letters must be the same thread's letter, so a line that another thread's output
    // broke into fails here.
    EXPECT_EQ(line.find_first_not_of(line[0]), 900u) << line;
    EXPECT_EQ(line.substr(900), "\\nend");
  }
}

}  // namespace
