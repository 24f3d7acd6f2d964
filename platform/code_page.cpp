/*
 * Maps Windows code page numbers to glibc iconv charset names and converts between those charsets
 * and UTF-16 through iconv, in 4096-byte output chunks. CodePageCharset resolves the ANSI pseudo
 * page through AnsiCodePage, which is cached in an atomic after being read from
 * CORVANE_ANSI_CODE_PAGE or defaulting to 1252. Both converters replace what they cannot convert
 * instead of failing: U+FFFD for bad input bytes and '?' for characters the target lacks. They
 * return false only when the code page has no table entry or iconv cannot open the pair.
 */
#include "platform/code_page.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

struct Charset {
  uint32_t codePage;
  const char* iconvName;
};

// Code pages that glibc can convert, by Windows number.
constexpr Charset kCharsets[] = {
    {37, "IBM037"},        {437, "IBM437"},       {500, "IBM500"},        {708, "ISO-8859-6"},
    {737, "CP737"},        {775, "IBM775"},       {850, "IBM850"},        {852, "IBM852"},
    {855, "IBM855"},       {857, "IBM857"},       {858, "IBM858"},        {860, "IBM860"},
    {861, "IBM861"},       {862, "IBM862"},       {863, "IBM863"},        {864, "IBM864"},
    {865, "IBM865"},       {866, "IBM866"},       {869, "IBM869"},        {870, "IBM870"},
    {874, "CP874"},        {875, "IBM875"},       {932, "CP932"},         {936, "CP936"},
    {949, "CP949"},        {950, "CP950"},        {1026, "IBM1026"},      {1047, "IBM1047"},
    {1140, "IBM1140"},     {1141, "IBM1141"},     {1142, "IBM1142"},      {1143, "IBM1143"},
    {1144, "IBM1144"},     {1145, "IBM1145"},     {1146, "IBM1146"},      {1147, "IBM1147"},
    {1148, "IBM1148"},     {1149, "IBM1149"},     {1200, "UTF-16LE"},     {1201, "UTF-16BE"},
    {1250, "CP1250"},      {1251, "CP1251"},      {1252, "CP1252"},       {1253, "CP1253"},
    {1254, "CP1254"},      {1255, "CP1255"},      {1256, "CP1256"},       {1257, "CP1257"},
    {1258, "CP1258"},      {1361, "JOHAB"},       {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"},
    {10017, "MACUKRAINIAN"}, {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"}, {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},   {20106, "ISO646-DE"},  {20107, "ISO646-SE2"},  {20108, "ISO646-NO"},
    {20127, "ASCII"},      {20273, "IBM273"},     {20277, "IBM277"},      {20278, "IBM278"},
    {20280, "IBM280"},     {20284, "IBM284"},     {20285, "IBM285"},      {20290, "IBM290"},
    {20297, "IBM297"},     {20420, "IBM420"},     {20423, "IBM423"},      {20424, "IBM424"},
    {20866, "KOI8-R"},     {20871, "IBM871"},     {20880, "IBM880"},      {20905, "IBM905"},
    {20932, "EUC-JP"},     {20936, "GB2312"},     {21025, "IBM1025"},     {21866, "KOI8-U"},
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"}, {51932, "EUC-JP"},    {51936, "EUC-CN"},      {51949, "EUC-KR"},
    {54936, "GB18030"},    {65000, "UTF-7"},      {65001, "UTF-8"},
};

constexpr uint32_t kDefaultAnsiCodePage = 1252;
// 0 means not yet resolved. Storing 0 makes the next AnsiCodePage call read the environment again.
std::atomic<uint32_t> ansiCodePage{0};

struct IconvClose {
  // The descriptor is kept on the heap so unique_ptr can own it and close it on every return path.
  void operator()(iconv_t* cd) const {
    iconv_close(*cd);
    delete cd;
  }
};
using Converter = std::unique_ptr<iconv_t, IconvClose>;

Converter Open(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports an unsupported pair as (iconv_t)-1, which becomes an empty Converter.
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return Converter(new iconv_t(cd));
}

bool IsUnicodeCodePage(uint32_t codePage) {
  // Only these three pages count as able to hold every character.
  return codePage == kCodePageUtf7 || codePage == kCodePageUtf8 || codePage == 54936;
}

}  // namespace

uint32_t AnsiCodePage() {
  uint32_t cp = ansiCodePage.load();
  if (cp != 0) return cp;
  const char* env = std::getenv("CORVANE_ANSI_CODE_PAGE");
  long value = env ? std::strtol(env, nullptr, 10) : 0;
  // The environment value is used only when it is positive and has a table entry. For example,
  // "1251" is kept, while "0", "abc" or an unlisted number give 1252.
  cp = value > 0 && CodePageCharset(static_cast<uint32_t>(value)) ? static_cast<uint32_t>(value)
                                                                  : kDefaultAnsiCodePage;
  ansiCodePage.store(cp);
  return cp;
}

void SetAnsiCodePage(uint32_t codePage) { ansiCodePage.store(codePage); }

const char* CodePageCharset(uint32_t codePage) {
  if (codePage == kCodePageAnsi) codePage = AnsiCodePage();
  for (const Charset& c : kCharsets) {
    if (c.codePage == codePage) return c.iconvName;
  }
  return nullptr;
}

bool MultiByteToUtf16(uint32_t codePage, std::string_view bytes, std::u16string* out) {
  out->clear();
  const char* charset = CodePageCharset(codePage);
  if (!charset) return false;
  Converter cd = Open("UTF-16LE", charset);
  if (!cd) return false;
  out->reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char buffer[4096];
  for (;;) {
    char* o = buffer;
    size_t outLeft = sizeof buffer;
    // With no input left, a null input pointer asks iconv only to flush its state. This also
    // happens on the first pass for empty input.
    const size_t r = iconv(*cd, inLeft ? &in : nullptr, &inLeft, &o, &outLeft);
    const int err = r == static_cast<size_t>(-1) ? errno : 0;
    const size_t produced = sizeof buffer - outLeft;
    // Each output byte pair is assembled little-endian. For example, 41 00 becomes u'A'.
    for (size_t i = 0; i + 1 < produced; i += 2) {
      out->push_back(static_cast<char16_t>(static_cast<unsigned char>(buffer[i]) |
                                           (static_cast<unsigned char>(buffer[i + 1]) << 8)));
    }
    // A full buffer is not an error. The loop empties it and resumes where iconv stopped.
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      // A byte that starts no valid sequence, or a sequence cut by the end.
      out->push_back(u'\uFFFD');
      if (err == EINVAL) break;
      // Skips exactly one bad byte and converts the rest.
      ++in;
      --inLeft;
      continue;
    }
    // Any other error, or all input consumed, ends the loop. Characters already produced are kept.
    if (err != 0 || inLeft == 0) break;
  }
  return true;
}

bool Utf16ToMultiByte(uint32_t codePage, std::u16string_view text, std::string* out, bool* usedDefault) {
  out->clear();
  if (usedDefault) *usedDefault = false;
  const char* charset = CodePageCharset(codePage);
  if (!charset) return false;
  Converter cd = Open(charset, "UTF-16LE");
  if (!cd) return false;
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    // The text is serialized as UTF-16LE to match the descriptor. For example, u'é' (0x00E9)
    // becomes E9 00.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  char* in = bytes.data();
  size_t inLeft = bytes.size();
  char buffer[4096];
  // Decided once, resolving the ANSI pseudo page first, so the loss flag follows the real target.
  const bool unicodeTarget = IsUnicodeCodePage(codePage == kCodePageAnsi ? AnsiCodePage() : codePage);
  for (;;) {
    char* o = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(*cd, inLeft ? &in : nullptr, &inLeft, &o, &outLeft);
    const int err = r == static_cast<size_t>(-1) ? errno : 0;
    out->append(buffer, sizeof buffer - outLeft);
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      // A character the target cannot hold, or an unpaired surrogate: the default
      // character. The Unicode targets hold every character, so only a broken
      // surrogate gets here and it is not reported as a loss.
      out->push_back('?');
      if (usedDefault && !unicodeTarget) *usedDefault = true;
      const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(in[0]) |
                                                  (inLeft > 1 ? static_cast<unsigned char>(in[1]) << 8 : 0));
      // A high surrogate with at least two more units is a candidate pair, so a whole
      // unconvertible pair gives one '?'.
      size_t skip = inLeft >= 4 && unit >= 0xD800 && unit <= 0xDBFF ? 4 : 2;
      // A high surrogate followed by something other than a low one is skipped alone.
      if (skip == 4) {
        const char16_t next = static_cast<char16_t>(static_cast<unsigned char>(in[2]) |
                                                    (static_cast<unsigned char>(in[3]) << 8));
        // For example, 0xD83D followed by 0x0041 skips only the high unit, and 'A' is converted on
        // the next pass.
        if (next < 0xDC00 || next > 0xDFFF) skip = 2;
      }
      // Keeps the skip within the remaining bytes, so in never passes the end.
      if (skip > inLeft) skip = inLeft;
      in += skip;
      inLeft -= skip;
      if (inLeft == 0) break;
      continue;
    }
    if (err != 0 || inLeft == 0) break;
  }
  // Some stateful encodings (ISO-2022, UTF-7) end with a shift back.
  char* o = buffer;
  size_t outLeft = sizeof buffer;
  // Null input and output buffers ask iconv to write its closing shift sequence. Stateless targets
  // add nothing.
  iconv(*cd, nullptr, nullptr, &o, &outLeft);
  out->append(buffer, sizeof buffer - outLeft);
  return true;
}

}  // namespace platform
