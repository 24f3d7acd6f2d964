/*
 * Converts between UTF-8 and UTF-16 with NextCodePoint as the one UTF-8 decoder, so lengths, cuts
 * and conversions all turn malformed bytes into U+FFFD the same way. Also copies into
 * zero-terminated fixed fields, compares ASCII without case, splits fields and parses leading
 * integers leniently.
 */
#include "platform/text.h"

#include <cctype>

namespace platform {

uint32_t NextCodePoint(std::string_view s, size_t* at) {
  const size_t i = *at;
  const unsigned char c = static_cast<unsigned char>(s[i]);
  uint32_t cp;
  size_t len;
  if (c < 0x80) { cp = c; len = 1; }
  else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
  else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
  else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
  else { *at = i + 1; return 0xFFFD; }
  // A sequence cut by the end of s gives one U+FFFD and moves *at to the end, so no byte past s is
  // ever read.
  if (i + len > s.size()) {
    *at = s.size();
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // *at stops at the byte that broke the sequence so it is decoded on its own next: "\xC3A"
    // gives U+FFFD, then 'A'.
    if ((cc & 0xC0) != 0x80) {
      *at = i + k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  *at = i + len;
  // Lead bytes 0xF4 to 0xF7 can build values above U+10FFFF; those become U+FFFD.
  return cp > 0x10FFFF ? 0xFFFD : cp;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  // Code points from U+10000 up take a surrogate pair: U+1F600, four bytes in UTF-8, counts as 2.
  for (size_t i = 0; i < utf8.size();) units += NextCodePoint(utf8, &i) >= 0x10000 ? 2 : 1;
  return units;
}

std::string_view CutToUtf16Units(std::string_view utf8, size_t maxUnits) {
  size_t units = 0;
  size_t end = 0;
  while (end < utf8.size()) {
    size_t next = end;
    const size_t need = NextCodePoint(utf8, &next) >= 0x10000 ? 2 : 1;
    // The loop stops before the first character that would overflow the budget. For "a", U+1F600,
    // "b" with maxUnits 3, it keeps "a" and the pair (5 bytes) and drops "b".
    if (units + need > maxUnits) break;
    units += need;
    end = next;
  }
  return utf8.substr(0, end);
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = NextCodePoint(s, &i);
    if (cp >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600: the high ten bits 0x3D give 0xD83D and the low ten bits
      // 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Only a high surrogate followed by a low one is combined. Any other unit is encoded as its
    // own value.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

size_t CopyText(std::span<char> dst, std::string_view src) {
  if (dst.empty()) return 0;
  // One element is kept for the terminating zero, so a dst of size 1 receives only the zero.
  size_t n = std::min(src.size(), dst.size() - 1);
  // Never leave half of a UTF-8 sequence at the cut.
  if (n < src.size()) {
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = '\0';
  return n;
}

size_t CopyText(std::span<char16_t> dst, std::u16string_view src) {
  if (dst.empty()) return 0;
  size_t n = std::min(src.size(), dst.size() - 1);
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = u'\0';
  return n;
}

std::string_view FieldText(std::span<const char> field) {
  size_t n = 0;
  while (n < field.size() && field[n] != '\0') ++n;
  return {field.data(), n};
}

std::u16string_view FieldText(std::span<const char16_t> field) {
  size_t n = 0;
  while (n < field.size() && field[n] != u'\0') ++n;
  return {field.data(), n};
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

long ParseLeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once v passes 10^11 the remaining digits are ignored: fourteen nines read as 999999999999.
    if (v > 100000000000L) break;  // saturate far beyond any 32-bit field
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::vector<std::string_view> SplitFields(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(separator, start);
    // The last field runs to the end of the line, so "a:" gives "a" and an empty field.
    out.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace platform
