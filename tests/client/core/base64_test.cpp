/*
 * Tests Base64 over UTF-16 text, where each unit is read as one byte. Results are written into an
 * area the caller gives, ended by a zero, and never run past that area's size.
 */
#include "client/core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The '#' fill lets the cut at the first zero show where the encoder stopped. If no zero was
// written, find gives npos and the whole area is kept.
std::u16string Encode(std::u16string_view in, size_t capacity = 64) {
  std::u16string out(capacity, u'#');
  Base64Encode(out, in);
  return out.substr(0, out.find(u'\0'));
}

}  // namespace

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u""},         {u"a", u"YQ=="},        {u"ab", u"YWI="},
      {u"abc", u"YWJj"},  {u"abcd", u"YWJjZA=="}, {std::u16string(u"\u00ff\u00fe\u0000x", 4), u"//4AeA=="},
      {u"Passw0rd!", u"UGFzc3cwcmQh"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out);
}

TEST(Base64, EncoderCutsAtItsCapacityAndNeverIndexesPastTheAlphabet) {
  char16_t out[6];
  out[5] = u'!';
  // Five units hold four characters plus the zero, so only the first group of "abcdef" fits, and
  // out[5] stays untouched.
  Base64Encode({out, 5}, u"abcdef");
  EXPECT_EQ(std::u16string(out), u"YWJj");
  EXPECT_EQ(out[5], u'!');
  // Units above 255 are outside the domain; the output stays within the alphabet.
  std::u16string odd = Encode(u"\u4e2d\uffff");
  for (char16_t c : odd) EXPECT_TRUE(c < 128 && (std::isalnum(c) || c == '+' || c == '/' || c == '='));
}

TEST(Base64, DecodesWholeGroupsAndHonoursPaddingInTheLastOne) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"YWJj", u"abc"},   {u"YQ==", u"a"},     {u"YWI=", u"ab"},  {u"", u""},
      {u"YWJjZA==", u"abcd"}, {u"YWJjZ", u"abc"},  // a tail shorter than a group is ignored
      {u"//4AeA==", std::u16string(u"\u00ff\u00fe") + u'\0' + u"x"},
  };
  for (const Case& c : cases) {
    char16_t out[40];
    // The 'z' fill makes the check of the zero after the result meaningful.
    std::fill(std::begin(out), std::end(out), u'z');
    Base64Decode(out, c.in);
    // The decoded units are followed by the zero, whatever the area held before.
    EXPECT_EQ(std::u16string(out, c.out.size()), c.out);
    EXPECT_EQ(out[c.out.size()], u'\0');
  }
}

TEST(Base64, DecoderNeverWritesPastTheCapacityItIsGiven) {
  // A 33-unit password field and a stored text that decodes to 300 units.
  std::u16string longText;
  for (int i = 0; i < 100; ++i) longText += u"QUJD";
  char16_t area[40];
  std::fill(std::begin(area), std::end(area), u'#');
  // Room for 32 decoded units plus the zero, and 32 is no multiple of 3, so the result ends inside
  // a group at "AB".
  Base64Decode({area, 33}, longText);
  EXPECT_EQ(std::u16string(area), u"ABCABCABCABCABCABCABCABCABCABCAB");
  for (int i = 33; i < 40; ++i) EXPECT_EQ(area[i], u'#') << i;
}

TEST(Base64, CharactersOutsideTheAlphabetDecodeAsAllBitsSet) {
  char16_t out[8];
  // '*' counts as 63: 111111 followed by 'A' (000000) gives 11111100, which is 0xFC.
  Base64Decode(out, u"*A==");
  EXPECT_EQ(out[0], char16_t{0xFC});
  EXPECT_EQ(out[1], u'\0');
}

TEST(Base64, RoundTripOfEveryByteValue) {
  std::u16string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char16_t>(i));
  // 256 units encode to 344 characters plus the zero, so 400 leaves room.
  std::u16string encoded = Encode(all, 400);
  std::u16string decoded(300, u'#');
  Base64Decode(decoded, encoded);
  EXPECT_EQ(decoded.substr(0, 256), all);
}
