/*
 * Builds small ELF files byte by byte: 64-bit or 32-bit, in either byte order, with the version
 * note reached through a program header or a section header. It checks that GetFileProductVersion
 * returns the four numbers only for a whole note of the right owner and type, and otherwise leaves
 * the output untouched. A second test compares the versions of the built programs.
 */
#include "updater/file_version.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_tree.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempTree;
using testsupport::WriteFileBytes;

// Little helpers to build small ELF files by hand, in either byte order.
struct Bytes {
  bool big = false;
  std::string out;
  // Writes the lowest width bytes of v, most significant first when big: Put(0x0102, 2) gives 01
  // 02 big-endian and 02 01 little-endian.
  void Put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = big ? 8 * (width - 1 - i) : 8 * i;
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  }
};

// A note is namesz, descsz and type as 4-byte words, then the owner, then the numbers as 2-byte
// words, each padded to a multiple of 4. Owner kOwner with four numbers gives 12 + 8 + 8 = 28
// bytes.
std::string Note(bool big, const std::string& owner, uint32_t type, std::initializer_list<uint16_t> numbers) {
  Bytes b{big, {}};
  b.Put(owner.size(), 4);
  b.Put(numbers.size() * 2, 4);
  b.Put(type, 4);
  b.out += owner;
  while (b.out.size() % 4) b.out.push_back('\0');
  for (uint16_t n : numbers) b.Put(n, 2);
  while (b.out.size() % 4) b.out.push_back('\0');
  return b.out;
}

// The owner includes its terminating zero, which a note's name size counts, so namesz is 8.
const std::string kOwner("Corvane\0", 8);

// A 64-bit ELF file whose one program header is a PT_NOTE over notes.
std::string Elf64WithProgramNote(const std::string& notes, bool big = false) {
  Bytes b{big, {}};
  // Identification bytes: the magic, then class 2 for 64-bit, data 2 for big-endian or 1 for
  // little, then version 1, zero-padded to 16 bytes.
  b.out = std::string("\x7f" "ELF\x02", 5);
  b.out.push_back(big ? 2 : 1);
  b.out.push_back(1);
  b.out.resize(16, '\0');
  b.Put(2, 2);     // executable
  b.Put(62, 2);    // x86-64
  b.Put(1, 4);
  b.Put(0, 8);     // entry
  // The 64-byte header is followed by one 56-byte program header, so the notes start at 64 + 56 =
  // 120, the offset written below.
  b.Put(64, 8);    // program headers right after this header
  b.Put(0, 8);     // no section headers
  b.Put(0, 4);
  b.Put(64, 2);
  b.Put(56, 2);
  b.Put(1, 2);
  b.Put(64, 2);
  b.Put(0, 2);
  b.Put(0, 2);
  b.Put(4, 4);     // PT_NOTE
  b.Put(4, 4);     // flags
  b.Put(120, 8);   // offset of the notes
  b.Put(0, 8);
  b.Put(0, 8);
  b.Put(notes.size(), 8);
  b.Put(notes.size(), 8);
  b.Put(4, 8);     // alignment
  return b.out + notes;
}

// A 32-bit ELF file without program headers whose second section is SHT_NOTE.
std::string Elf32WithSectionNote(const std::string& notes, bool big) {
  Bytes b{big, {}};
  b.out = std::string("\x7f" "ELF\x01", 5);
  b.out.push_back(big ? 2 : 1);
  b.out.push_back(1);
  b.out.resize(16, '\0');
  b.Put(1, 2);     // relocatable
  b.Put(8, 2);
  b.Put(1, 4);
  b.Put(0, 4);
  b.Put(0, 4);     // no program headers
  // The 52-byte header is followed by two 40-byte section headers, so the notes start at 52 + 80 =
  // 132.
  b.Put(52, 4);    // section headers after this header
  b.Put(0, 4);
  b.Put(52, 2);
  b.Put(32, 2);
  b.Put(0, 2);
  b.Put(40, 2);
  b.Put(2, 2);
  b.Put(0, 2);
  b.out += std::string(40, '\0');  // the null section
  b.Put(0, 4);
  b.Put(7, 4);     // SHT_NOTE
  b.Put(0, 4);
  b.Put(0, 4);
  b.Put(52 + 80, 4);
  b.Put(notes.size(), 4);
  b.Put(0, 4);
  b.Put(0, 4);
  b.Put(4, 4);
  b.Put(0, 4);
  return b.out + notes;
}

TEST(FileProductVersion, TheVersionNoteIsFoundInEveryLayout) {
  TempTree tree;
  const std::string version = Note(false, kOwner, 1, {7, 1, 11, 65535});
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    const char* text;
  } cases[] = {
      {"program header note", Elf64WithProgramNote(version), 0, "7,1,11,65535"},
      {"after another note", Elf64WithProgramNote(Note(false, std::string("GNU\0", 4), 3, {1, 2, 3, 4, 5, 6}) + version),
       0, "7,1,11,65535"},
      {"big-endian", Elf64WithProgramNote(Note(true, kOwner, 1, {1, 2, 3, 4}), true), 0, "1,2,3,4"},
      {"32-bit section note", Elf32WithSectionNote(Note(false, kOwner, 1, {5, 6, 7, 8}), false), 0, "5,6,7,8"},
      {"32-bit big-endian section note", Elf32WithSectionNote(Note(true, kOwner, 1, {5, 6, 7, 8}), true), 0,
       "5,6,7,8"},
      {"another owner", Elf64WithProgramNote(Note(false, std::string("Other\0\0\0", 8), 1, {1, 2, 3, 4})), -1, ""},
      {"another type", Elf64WithProgramNote(Note(false, kOwner, 2, {1, 2, 3, 4})), -1, ""},
      {"three numbers", Elf64WithProgramNote(Note(false, kOwner, 1, {1, 2, 3})), -1, ""},
      {"note cut short", Elf64WithProgramNote(version).substr(0, 120 + 20), -1, ""},
      {"notes claiming more than the file",
       [&] {
         std::string b = Elf64WithProgramNote(version);
         // In this little-endian file, p_filesz starts 32 bytes into the program header, after
         // type and flags (8) and offset, vaddr and paddr (24). 0x7f makes it claim 127 bytes
         // where 28 exist.
         b[64 + 32] = '\x7f';  // p_filesz
         return b;
       }(),
       -1, ""},
      {"not ELF", "#!/bin/sh\nexit 0\n", -1, ""},
      {"empty", "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree.File("file");
    WriteFileBytes(path, c.bytes);
    // A failing case must leave the output as it was, checked through "unchanged".
    std::string text = "unchanged";
    EXPECT_EQ(GetFileProductVersion(path, &text), c.result);
    EXPECT_EQ(text, c.result == 0 ? c.text : "unchanged");
  }
  std::string text;
  EXPECT_EQ(GetFileProductVersion(tree.File("missing"), &text), -1);
  EXPECT_EQ(GetFileProductVersion(tree.path(), &text), -1) << "a folder";
}

TEST(FileProductVersion, TheBuildGivesEveryProgramAndLibraryTheSameVersion) {
  const std::string folder = std::string(CORVANE_BINARY_DIR) + "/client/";
  if (!testsupport::FileExists(folder + "Update")) GTEST_SKIP() << "a build without the programs";
  std::string client, library, updater;
  ASSERT_EQ(GetFileProductVersion(folder + "corvane", &client), 0);
  ASSERT_EQ(GetFileProductVersion(folder + "libmerivel.so", &library), 0);
  ASSERT_EQ(GetFileProductVersion(folder + "Update", &updater), 0);
  EXPECT_EQ(client, library);
  EXPECT_EQ(client, updater);
  int a, b, c, d;
  // The text is four comma-separated numbers, like "7,1,11,65535" in the hand-made cases.
  EXPECT_EQ(std::sscanf(client.c_str(), "%d,%d,%d,%d", &a, &b, &c, &d), 4);
  // The test program itself carries no note.
  std::string own;
  EXPECT_EQ(GetFileProductVersion("", &own), -1);
}

}  // namespace
