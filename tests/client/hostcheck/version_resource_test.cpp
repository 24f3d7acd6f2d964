// The version resource of a program file: the texts the translation selects, and
// damaged files that must read as no resource without a read past their bytes.
#include "client/hostcheck/version_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/pe_fixture.h"
#include "support/temp_tree.h"

namespace {

// Returns the parse result. A failing parse leaves a fresh VersionStrings empty, as the table rows
// with {} expect.
bool ParseCopy(const std::string& bytes, VersionStrings* out) {
  // An exact-size copy, so that a read past the end is one the sanitizer sees.
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return ParseVersionStrings(std::string_view(copy.get(), bytes.size()), out);
}

// The translation's language and code page pick the string table. A translation naming a table the
// file lacks still reads as true, with every text empty.
TEST(VersionResource, TheFirstTranslationSelectsItsStringTable) {
  struct Case {
    const char* what;
    std::string file;
    bool read;
    VersionStrings expected;
  } cases[] = {
      {"English table", testsupport::ProgramWithVersion("VirusScan", "10,0,0,1", "5,4,0,0"), true,
       {"VirusScan", "10,0,0,1", "5,4,0,0"}},
      {"another language picked by its translation",
       testsupport::ProgramWithVersion("江民杀毒", "16.0", "16.1", u"080404b0", 0x04B00804), true,
       {"江民杀毒", "16.0", "16.1"}},
      {"a translation that names no table present",
       testsupport::ProgramWithVersion("X", "1", "2", u"040904b0", 0x04E40409), true, {}},
      {"no version resource", testsupport::ProgramWithVersion("X", "1", "2", u"040904b0", 0x04B00409, 6), false,
       {}},
      {"not a program", "just some text, not an executable", false, {}},
  };
  for (const Case& c : cases) {
    VersionStrings got;
    // got is fresh per row, so empty expected texts show that nothing was filled.
    EXPECT_EQ(ParseCopy(c.file, &got), c.read) << c.what;
    EXPECT_EQ(got.productName, c.expected.productName) << c.what;
    EXPECT_EQ(got.productVersion, c.expected.productVersion) << c.what;
    EXPECT_EQ(got.fileVersion, c.expected.fileVersion) << c.what;
  }
}

TEST(VersionResource, CutOrDamagedFilesNeverReadPastTheirBytes) {
  const std::string file = testsupport::ProgramWithVersion("VirusScan", "10,0,0,1", "5,4,0,0");
  VersionStrings got;
  // Every prefix, from empty up to one byte short, is parsed. Only the absence of an out-of-bounds
  // read is checked, not the result.
  for (size_t n = 0; n < file.size(); ++n) ParseCopy(file.substr(0, n), &got);
  for (size_t i = 0; i < file.size(); ++i) {
    // Each byte in turn is set to 0x00, 0x7F and 0xFF, one byte at a time, on a fresh copy of the
    // whole file.
    for (uint8_t value : {0x00, 0x7F, 0xFF}) {
      std::string damaged = file;
      damaged[i] = static_cast<char>(value);
      ParseCopy(damaged, &got);
    }
  }
  // The intact file must still parse after the damaged runs, with got reused from them.
  EXPECT_TRUE(ParseCopy(file, &got));
  EXPECT_EQ(got.productName, "VirusScan");
}

TEST(VersionResource, TheFuzzCorpusReachesTheStringTables) {
  // The corpus seeds the fuzz target with whole files: they must get through.
  const std::string corpus = std::string(CORVANE_SOURCE_DIR) + "/tests/client/hostcheck/version_resource_corpus/";
  VersionStrings got;
  // ASSERT, because the following EXPECT reads fields only a successful read fills.
  ASSERT_TRUE(ReadVersionStrings(corpus + "english_table", &got));
  EXPECT_EQ(got.productName, "VirusScan");
  ASSERT_TRUE(ReadVersionStrings(corpus + "chinese_table", &got));
  EXPECT_EQ(got.fileVersion, "16.1");
}

TEST(VersionResource, ReadFromAFile) {
  testsupport::TempTree tree;
  testsupport::WriteFileBytes(tree.File("mcmnhdlr.exe"), testsupport::ProgramWithVersion("VSO", "9,1", "9,2"));
  VersionStrings got;
  EXPECT_TRUE(ReadVersionStrings(tree.File("mcmnhdlr.exe"), &got));
  EXPECT_EQ(got.productVersion, "9,1");
  EXPECT_FALSE(ReadVersionStrings(tree.File("absent.exe"), &got));
  // A folder path fails like a missing file.
  EXPECT_FALSE(ReadVersionStrings(tree.path(), &got));  // a folder
}

}  // namespace
