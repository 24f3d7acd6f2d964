/*
 * Checks how XmlDoc::ReadTextFile picks an encoding for a file's bytes and the trace it writes
 * into its result string. The encoding can come from a byte order mark, a declared encoding or
 * HTML charset, UTF-8 detection or the ANSI code page. It also covers how LoadFile handles missing
 * and oversized files. Beneath that, it tests EncodingToCodePage's name table, IsValidUtf8, and
 * XmlTextConverter's conversions, size queries and loss reporting. The fixture pins the ANSI code
 * page and gives each test a temporary tree for its files.
 */
#include "updater/xml_text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/code_page.h"
#include "platform/text.h"
#include "support/temp_tree.h"
#include "updater/encoding_names.h"
#include "updater/xml_doc.h"

namespace {

using testsupport::TempTree;
using testsupport::WriteFileBytes;

// Turns UTF-16 into UTF-8 so gtest prints mismatches readably and the expected trace strings
// compare as plain text.
std::string N(std::u16string_view s) { return platform::Utf16ToUtf8(s); }

// Lays each UTF-16 unit out low byte first, as a UTF-16LE file stores it: u"A" becomes "A\0". Be
// below does the same high byte first.
std::string Le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::string Be(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

class XmlTextFile : public ::testing::Test {
 protected:
  // Fixes the ANSI code page at 1252, which the name table gives for windows-1252, so every case
  // that falls back to it decodes the same way; TearDown sets it to 0 after each test.
  void SetUp() override { platform::SetAnsiCodePage(1252); }
  void TearDown() override { platform::SetAnsiCodePage(0); }
  TempTree tree_;
};

TEST_F(XmlTextFile, EveryEncodingIsReadWithAndWithoutItsByteOrderMark) {
  const std::u16string doc = u"<a>\u00e9\u4e2d</a>";
  const std::u16string ascii = u"<a>plain</a>";
  // Each case gives the file's bytes, the text expected back, the flag for its byte order mark (0
  // where there is none) and the trace expected in result.
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
    uint32_t flags;
    const char* result;
  } cases[] = {
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + N(doc), doc, kXmlUtf8Bom,
       "<bom/><read encoding=\"UTF-8\" length=\"12\"/><converted_to encoding=\"UTF-16\" length=\"9\"/>"},
      {"UTF-8 without a mark, starting with <", N(doc), doc, 0,
       "<read encoding=\"UTF-8\" length=\"12\"/><converted_to encoding=\"UTF-16\" length=\"9\"/>"},
      {"UTF-8 without a mark or a <", N(u"\u00e9" + doc), u"\u00e9" + doc, 0,
       "<read length=\"14\" encoding=\"UTF-8\"/><utf8_detection/>"
       "<converted_to encoding=\"UTF-16\" length=\"10\"/>"},
      {"UTF-16LE with its mark", "\xFF\xFE" + Le(doc), doc, kXmlUtf16Le,
       "<bom/><read encoding=\"UTF-16LE\" length=\"9\"/>"},
      {"UTF-16BE with its mark", "\xFE\xFF" + Be(doc), doc, kXmlUtf16Be,
       "<bom/><read encoding=\"UTF-16BE\" length=\"9\"/><endian_swap/>"},
      // Without a mark UTF-16 is read byte by byte: the zero bytes go, ASCII survives.
      {"UTF-16LE without a mark", Le(ascii), ascii, 0,
       "<read encoding=\"UTF-8\" length=\"24\"/><nulls_removed count=\"12\"/>"
       "<converted_to encoding=\"UTF-16\" length=\"12\"/>"},
      {"UTF-16BE without a mark", Be(ascii), ascii, 0,
       "<read length=\"24\" encoding=\"UTF-8\"/><nulls_removed count=\"12\"/><utf8_detection/>"
       "<converted_to encoding=\"UTF-16\" length=\"12\"/>"},
      {"GB2312 declared", "<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\xD6\xD0\xCE\xC4</a>",
       u"<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\u4e2d\u6587</a>", 0,
       "<read encoding=\"GB2312\" length=\"50\"/><converted_to encoding=\"UTF-16\" length=\"48\"/>"},
      {"declaration in single quotes and other cases",
       "<?XML version='1.0' Encoding='iso-8859-1'?><a>\xE9</a>",
       u"<?XML version='1.0' Encoding='iso-8859-1'?><a>\u00e9</a>", 0,
       "<read encoding=\"iso-8859-1\" length=\"51\"/><converted_to encoding=\"UTF-16\" length=\"51\"/>"},
      {"HTML meta charset",
       "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=windows-1251\">"
       "</head>\xCF\xF0\xE8</html>",
       u"<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=windows-1251\">"
       u"</head>\u041f\u0440\u0438</html>",
       0,
       "<read encoding=\"windows-1251\" length=\"103\"/><converted_to encoding=\"UTF-16\" length=\"103\"/>"},
      {"a declared name the table lacks: the ANSI code page",
       "<?xml encoding=\"x-bogus\"?><a>\x80</a>", u"<?xml encoding=\"x-bogus\"?><a>\u20ac</a>", 0,
       "<read encoding=\"x-bogus\" length=\"34\"/><converted_to encoding=\"UTF-16\" length=\"34\"/>"},
      {"invalid UTF-8 without a <: the ANSI code page", "caf\xE9 <a/>", u"caf\u00e9 <a/>", 0,
       "<read length=\"9\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"9\"/>"},
      {"only zero bytes", std::string(5, '\0'), u"", 0,
       "<read length=\"5\" encoding=\"UTF-8\"/><nulls_removed count=\"5\"/><utf8_detection/>"
       "<converted_to encoding=\"UTF-16\" length=\"0\"/>"},
      {"empty", "", u"", 0, "<read length=\"0\"/>"},
  };
  // Every case reuses one path, so each write replaces the last case's file. text starts as "old"
  // to show it is replaced, and flags starts with kXmlIgnoreCase, which must still be set beside
  // the mark's flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree_.File("doc.xml");
    WriteFileBytes(path, c.bytes);
    std::u16string text = u"old";
    std::u16string result;
    uint32_t flags = kXmlIgnoreCase;
    ASSERT_TRUE(XmlDoc::ReadTextFile(path, &text, &result, &flags));
    EXPECT_EQ(N(text), N(c.text));
    EXPECT_EQ(N(result), c.result);
    EXPECT_EQ(flags, c.flags | kXmlIgnoreCase) << "the mark's flag is added, the mode flags cleared";
  }
}

TEST_F(XmlTextFile, AnUndeclaredFileThatIsNotUtf8ComesFromTheSystemsAnsiCodePage) {
  // Overrides the fixture's 1252 for this test only: bytes that are not UTF-8 and declare nothing
  // are decoded with the ANSI code page, here 936, the page the name table gives for gb2312.
  platform::SetAnsiCodePage(936);
  const std::string path = tree_.File("doc.xml");
  WriteFileBytes(path, "x\xBA\xBA\xD7\xD6");  // GB2312, and no UTF-8 lead byte takes 0xBA
  std::u16string text;
  ASSERT_TRUE(XmlDoc::ReadTextFile(path, &text, nullptr, nullptr));
  EXPECT_EQ(text, u"x\u6c49\u5b57");
}

TEST_F(XmlTextFile, AMissingFileIsAFileErrorAndEmptiesTheText) {
  std::u16string text = u"left over";
  std::u16string result;
  // A null flags pointer is accepted; result still receives the failure with the system's error
  // text and number.
  EXPECT_FALSE(XmlDoc::ReadTextFile(tree_.File("none.xml"), &text, &result, nullptr));
  EXPECT_EQ(text, u"");
  EXPECT_EQ(N(result), "<file_error msg=\"No such file or directory\" n=\"2\"/>");

  XmlDoc doc;
  // A document set beforehand shows that a failed LoadFile discards it rather than keeping the
  // earlier tree.
  ASSERT_TRUE(doc.SetDocument(u"<a/>"));
  EXPECT_FALSE(doc.LoadFile(tree_.File("none.xml")));
  EXPECT_TRUE(doc.Document().empty());
  EXPECT_FALSE(doc.FindElement(u"a")) << "nothing of the earlier document is left";
}

TEST_F(XmlTextFile, ADocumentLoadsFromItsEncodingAndIsSearched) {
  const std::string path = tree_.File("update.xml");
  // A UTF-16LE byte order mark ahead of little-endian text, which LoadFile must decode before any
  // element name can be found.
  WriteFileBytes(path, "\xFF\xFE" + Le(u"<Modules><Module><ModuleName>\u6a21\u5757</ModuleName></Module></Modules>"));
  XmlDoc doc;
  ASSERT_TRUE(doc.LoadFile(path));
  // Each FindElement is followed by EnterElement before the next, deeper name is sought; GetText
  // then gives the text of the last element found.
  ASSERT_TRUE(doc.FindElement(u"Modules"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"Module"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement(u"ModuleName"));
  EXPECT_EQ(doc.GetText(), u"\u6a21\u5757");
  EXPECT_EQ(doc.Flags() & kXmlUtf16Le, kXmlUtf16Le);
}

// A document of the largest size is read; one byte more is a file error and leaves an
// empty document, as a missing file does.
TEST_F(XmlTextFile, AFileLargerThanTheLimitIsNotRead) {
  // The filler sits inside an XML comment opened by head and closed by tail, so the file keeps one
  // Modules element at any size; the three parts add up to exactly c.bytes.
  const std::string head = "<Modules><Module><ModuleName>m</ModuleName></Module></Modules><!--";
  const std::string tail = "-->";
  const struct {
    const char* name;
    size_t bytes;
    bool read;
  } cases[] = {
      {"the largest", kMaxXmlFileBytes, true},
      {"one byte more", kMaxXmlFileBytes + 1, false},
      {"far more", 8 * kMaxXmlFileBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree_.File("large.xml");
    WriteFileBytes(path, head + std::string(c.bytes - head.size() - tail.size(), 'x') + tail);
    std::u16string text = u"left over";
    std::u16string result;
    EXPECT_EQ(XmlDoc::ReadTextFile(path, &text, &result, nullptr), c.read);
    // Every byte is ASCII, so a file that is read gives one UTF-16 unit per byte; a rejected file
    // leaves text empty, not "left over".
    EXPECT_EQ(text.size(), c.read ? c.bytes : 0u);
    XmlDoc doc;
    EXPECT_EQ(doc.LoadFile(path), c.read);
    EXPECT_EQ(doc.FindElement(u"Modules"), c.read);
    if (!c.read) {
      EXPECT_EQ(N(result), "<file_error msg=\"File too large\" n=\"27\"/>");
    }
  }
}

// Matching ignores case for most names, but "utf-32" and "UTF-32" give different pages and
// "UTF-32whatever" still matches; the empty name gives 0, while unknown names, a trailing space or
// a non-ASCII letter give -1.
TEST(EncodingNames, NamesGiveTheirCodePages) {
  struct Case {
    const char16_t* name;
    int32_t codePage;
  } cases[] = {
      {u"", 0},
      {u"utf-8", 65001},         {u"UTF-8", 65001},        {u"utf8", 65001},
      {u"utf-16", 1200},         {u"utf-16le", 1200},      {u"UCS-2", 1200},
      {u"unicode", 1200},        {u"utf-16be", 1201},      {u"utf-32", 12000},
      {u"Utf-32", 12000},        {u"UTF-32", 65005},       {u"UTF-32BE", 65005},
      {u"UTF-32whatever", 65005}, {u"us-ascii", 20127},    {u"iso-8859-1", 28591},
      {u"Latin1", 28591},        {u"windows-1252", 1252},  {u"gb2312", 936},
      {u"GBK", 936},             {u"cn-gb", 936},          {u"gb18030", 54936},
      {u"big5", 950},            {u"shift_jis", 932},      {u"euc-kr", 51949},
      {u"utf-7", 65000},         {u"koi8-r", 20866},       {u"ibm037", 37},
      {u"iso-2022-jp", 50220},   {u"x-mac-cyrillic", 10007}, {u"x-iscii-de", 57002},
      {u"iso-8859-8 visual", 28598}, {u"x-bogus", -1},     {u"utf-8 ", -1},
      {u"\u00fctf-8", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.name));
    EXPECT_EQ(EncodingToCodePage(c.name), c.codePage);
  }
  // Names of 99 and 100 characters both give -1, the second even though it begins with a known
  // name.
  EXPECT_EQ(EncodingToCodePage(std::u16string(99, u'a')), -1);
  EXPECT_EQ(EncodingToCodePage(u"utf-8" + std::u16string(95, u' ')), -1) << "100 characters";
}

TEST(IsValidUtf8, SequencesAreJudgedByTheirLeadAndFollowingBytes) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC3" "A", false},
      {"\xE2\x82", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {std::string("ok\0\xFF", 4), true},  // scanning stops at the first zero byte
      {"\x80\x80", true},                  // judged by bits, not by the lead byte's range
  };
  // The full length is passed, but scanning stops at the first zero byte, so nothing after a zero
  // is judged.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid);
  }
}

TEST(XmlTextConverterTest, CodePagesConvertBothWays) {
  struct Case {
    const char16_t* encoding;
    const char16_t* text;
    std::string bytes;
  } cases[] = {
      {u"windows-1252", u"\u20ac\u00e9", "\x80\xE9"},
      {u"gb2312", u"\u4e2d\u6587", "\xD6\xD0\xCE\xC4"},
      {u"gb18030", u"\u20ac", "\xA2\xE3"},
      {u"big5", u"\u4e2d\u6587", "\xA4\xA4\xA4\xE5"},
      {u"shift_jis", u"\u65e5\u672c", "\x93\xFA\x96\x7B"},
      {u"euc-kr", u"\ud55c\uad6d", "\xC7\xD1\xB1\xB9"},
      {u"koi8-r", u"\u041f\u0440\u0438", "\xF0\xD2\xC9"},
      {u"iso-8859-1", u"\u00e9", "\xE9"},
      {u"utf-8", u"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
      {u"utf-16be", u"A\u00e9", std::string("\0A\0\xE9", 4)},
      {u"utf-16", u"A\u00e9", std::string("A\0\xE9\0", 4)},
      {u"utf-7", u"\u20ac", "+IKw-"},
      {u"ibm037", u"A1", "\xC1\xF1"},
      {u"utf-32", u"A", std::string("A\0\0\0", 4)},
      {u"UTF-32", u"\U0001F600", std::string("\x00\xF6\x01\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.encoding));
    // Converts UTF-16 into the encoding, expects no loss, then converts the bytes back; "utf-16"
    // yields little-endian bytes and "utf-16be" big-endian.
    XmlTextConverter toBytes(u"UTF-16", c.encoding);
    const std::u16string text = c.text;
    std::string bytes;
    ASSERT_TRUE(toBytes.FromUtf16(text, &bytes));
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_FALSE(toBytes.ConversionLoss());
    XmlTextConverter fromBytes(c.encoding, u"UTF-16");
    std::u16string back;
    ASSERT_TRUE(fromBytes.ToUtf16(c.bytes, &back));
    EXPECT_EQ(N(back), N(text));
  }
}

TEST(XmlTextConverterTest, TheFirstCallGivesTheSizeAndTheSecondConverts) {
  XmlTextConverter converter(u"gb2312", u"utf-16");
  const std::string bytes = "a\xD6\xD0\xCE\xC4";
  // With a null buffer, Convert returns the number of units needed: 'a' plus two two-byte
  // characters gives 3.
  ASSERT_EQ(converter.Convert(bytes.data(), bytes.size(), nullptr, 0), 3);
  char16_t out[3];
  ASSERT_EQ(converter.Convert(bytes.data(), bytes.size(), out, 3), 3);
  EXPECT_EQ(std::u16string(out, 3), u"a\u4e2d\u6587");
  // A capacity of 2 receives only the first two units, and the return value reports 2.
  EXPECT_EQ(converter.Convert(bytes.data(), bytes.size(), out, 2), 2) << "never past the capacity";

  XmlTextConverter multibyte(u"gb2312", u"big5");
  char big5[8];
  // Neither side is UTF-16, so the text passes through UTF-16; 'a' plus two two-byte Big5 pairs
  // makes 5 bytes.
  ASSERT_EQ(multibyte.Convert(bytes.data(), bytes.size(), big5, sizeof big5), 5);
  EXPECT_EQ(std::string(big5, 5), "a\xA4\xA4\xA4\xE5") << "through UTF-16";
}

TEST(XmlTextConverterTest, LossIsReportedOnlyWhereTheTargetCanLoseCharacters) {
  struct Case {
    const char16_t* encoding;
    const char16_t* text;
    std::string bytes;
    bool loss;
  } cases[] = {
      {u"us-ascii", u"caf\u00e9", "caf?", true},
      {u"windows-1252", u"\u4e2d", "?", true},
      {u"utf-8", u"a\xD800z", "a?z", false},
      {u"gb18030", u"a\xDC00", "a?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.encoding));
    XmlTextConverter converter(u"UTF-16", c.encoding);
    std::string bytes;
    ASSERT_TRUE(converter.FromUtf16(c.text, &bytes));
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(converter.ConversionLoss(), c.loss);
  }
}

TEST(XmlTextConverterTest, Utf32CodePointsAreConvertedByTheClassItself) {
  XmlTextConverter fromUtf8(u"utf-8", u"UTF-32");
  const std::string bytes = "A\xFF" "\xE2\x82\xAC";
  uint32_t cps[3];
  // Convert takes and returns sizes in bytes: three 32-bit code points fill 12, and an invalid
  // UTF-8 byte still takes one slot as '?'.
  ASSERT_EQ(fromUtf8.Convert(bytes.data(), bytes.size(), cps, sizeof cps), 12);
  EXPECT_EQ(cps[0], 'A');
  EXPECT_EQ(cps[1], '?') << "an invalid sequence";
  EXPECT_EQ(cps[2], 0x20ACu);

  XmlTextConverter toUtf8(u"UTF-32", u"utf-8");
  // 0xD800 is a lone surrogate, which the UTF-8 output replaces with '?' after the four bytes of
  // U+1F600; n is a byte count used directly as the string length.
  const uint32_t points[] = {0x41, 0x1F600, 0xD800};
  char out[16];
  const int64_t n = toUtf8.Convert(points, sizeof points, out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "A\xF0\x9F\x98\x80?");
}

}  // namespace
