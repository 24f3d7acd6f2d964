/*
 * Checks the text helpers behind the program's limits and line parsing. Utf16Length must count
 * exactly the units that Utf8ToUtf16 yields, CutToUtf16Units must keep only whole characters, and
 * SplitFields must keep every field, empty ones included.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using platform::CutToUtf16Units;
using platform::Utf16Length;
using platform::Utf8ToUtf16;

// The program's text limits count UTF-16 units: a text takes as many as its conversion
// gives, and a cut never leaves half of a character.
TEST(Utf16Units, ATextTakesAsManyUnitsAsItsConversionGives) {
  // The expected counts show a three-byte sequence taking one unit and a four-byte sequence two.
  // The malformed entries must also match the full conversion's size, which the second check
  // compares.
  const std::string texts[] = {"", "abc", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF\xC3", "a\xE4\x41", "\xC3"};
  const size_t expected[] = {0, 3, 1, 2, 2, 2, 1};
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(Utf16Length(texts[i]), expected[i]) << i;
    EXPECT_EQ(Utf16Length(texts[i]), Utf8ToUtf16(texts[i]).size()) << i;
  }
}

TEST(Utf16Units, ACutKeepsWholeCharactersWithinTheLimit) {
  struct Case {
    std::string text;
    size_t units;
    std::string kept;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"\xE6\xB1\x89\xE5\xAD\x97\xE6\x96\x87", 2, "\xE6\xB1\x89\xE5\xAD\x97"},
      {"a\xF0\x9F\x98\x80" "b", 2, "a"},
      {"a\xF0\x9F\x98\x80" "b", 3, "a\xF0\x9F\x98\x80"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
  };
  // Worked case: "a" plus a four-byte character needs 1 + 2 = 3 units. A limit of 2 keeps only
  // "a", since the character cannot be split. A limit of 3 keeps it whole, and "b" would make 4.
  for (const Case& c : cases) EXPECT_EQ(CutToUtf16Units(c.text, c.units), c.kept) << c.text << " " << c.units;
}

TEST(SplitFields, EverySeparatorEndsAFieldEmptyOnesIncluded) {
  struct Case {
    std::string_view line;
    char separator;
    std::vector<std::string_view> fields;
  } cases[] = {
      {"root:x:0:0::/root:/bin/bash", ':', {"root", "x", "0", "0", "", "/root", "/bin/bash"}},
      {"guest:!$6$abc:19000:0:99999:7:::", ':', {"guest", "!$6$abc", "19000", "0", "99999", "7", "", "", ""}},
      {"a\tb", '\t', {"a", "b"}},
      {"no separator", ':', {"no separator"}},
      {"", ':', {""}},
      {":", ':', {"", ""}},
  };
  // A line with n separators gives n + 1 fields. So "" yields one empty field, ":" yields two, and
  // the eight colons of the "guest" line give nine fields, the last three empty.
  for (const Case& c : cases) EXPECT_EQ(platform::SplitFields(c.line, c.separator), c.fields) << c.line;
}
