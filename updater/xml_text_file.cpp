/*
 * Reads a whole file into memory, works out its encoding, drops zero bytes and converts the text
 * to UTF-16 for XmlDoc to parse. The encoding comes from a byte-order mark, or else from an xml
 * declaration or HTML meta charset in the first bytes. XmlDoc::LoadFile calls ReadTextFile, which
 * reads the file under a size limit and hands the bytes to DecodeXmlFileBytes. Each step appends
 * named events to the result string through XmlDoc::AppendResult. XmlTextConverter converts
 * between code pages: it handles UTF-16 and the UTF-32 marker in its own loops, gives every other
 * code page to the platform converters, and passes through UTF-16 between two multibyte encodings.
 */
#include "updater/xml_text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/code_page.h"
#include "updater/encoding_names.h"
#include "updater/xml_doc.h"
#include "updater/xml_tokenizer.h"

namespace {

// Only this many leading bytes are searched for a declared encoding, so a declaration or meta tag
// further on is not seen.
constexpr size_t kDeclarationBytes = 1024;

bool IsUtf16CodePage(int32_t cp) {
  return cp == static_cast<int32_t>(platform::kCodePageUtf16Le) ||
         cp == static_cast<int32_t>(platform::kCodePageUtf16Be);
}

// The targets whose converter must not be asked whether a default character was used.
bool NoLossQuestion(int32_t cp) {
  switch (cp) {
    case 50220: case 50221: case 50222: case 50225: case 50227: case 50229:
    case 52936: case 54936: case 65000: case 65001:
      return true;
    default:
      // FromUtf16 reports no loss for a target in this list or this range, whatever the converter
      // said about default characters.
      return cp >= 57002 && cp <= 57011;
  }
}

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Writes cp as one to four UTF-8 bytes chosen by its size; e.g. 0xE9 (below 0x800) gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9. The only caller first replaces surrogates and
// values above 0x10FFFF.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-8 to code points, an invalid sequence giving "?".
std::u32string Utf8ToCodePoints(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // n is the sequence length read from the lead byte's top bits; 0 marks a continuation byte, or
    // a byte of 0xF8 or more, as a lead byte, and that fails at once.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms: e.g. C0 80 decodes to 0, below kMin[2] = 0x80, so it becomes
    // "?". A failure consumes only one byte, so the next byte is tried as a new lead byte.
    if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(U'?');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::u16string CodePointsToUtf16(std::u32string_view cps) {
  std::u16string out;
  for (uint32_t cp : cps) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'?');
    } else if (cp >= 0x10000) {
      // Surrogate pair, e.g. for 0x1F600: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 +
      // 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 to code points, an unpaired surrogate giving "?".
std::u32string Utf16ToCodePoints(std::u16string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // A pair needs a high surrogate directly followed by a low one. A low surrogate on its own, or
    // a high one at the end, becomes "?".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(U'?');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u32string BytesToCodePoints(std::string_view bytes) {
  std::u32string out;
  // Reads whole four-byte groups in native byte order; a trailing one to three bytes are dropped.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + i, 4);
    out.push_back(v);
  }
  return out;
}

std::string CodePointsToBytes(std::u32string_view cps) {
  // The output is four bytes per code point in native byte order, the reverse of
  // BytesToCodePoints.
  std::string out(cps.size() * 4, '\0');
  if (!cps.empty()) std::memcpy(out.data(), cps.data(), out.size());
  return out;
}

}  // namespace

// Each lead byte's top bits give the length, and the following bytes must have the high bit set. A
// lead byte with its top five bits set returns false. A zero byte ends the scan with true.
bool IsValidUtf8(const char* bytes, size_t length) {
  size_t i = 0;
  while (i < length && bytes[i] != '\0') {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t n;
    if (b < 0x80) {
      n = 1;
    } else if (!(b & 0x20)) {
      n = 2;
    } else if (!(b & 0x10)) {
      n = 3;
    } else if (!(b & 0x08)) {
      n = 4;
    } else {
      return false;
    }
    // A sequence running past length returns false; e.g. 0xE2 as the last byte asks for three
    // bytes.
    if (i + n > length) return false;
    for (size_t k = 1; k < n; ++k) {
      if (static_cast<unsigned char>(bytes[i + k]) < 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A negative code page from EncodingToCodePage is clamped to 0. FromUtf16 checks the ANSI code
// page in place of 0 when deciding on loss.
XmlTextConverter::XmlTextConverter(std::u16string_view fromEncoding, std::u16string_view toEncoding)
    : from_(std::max(EncodingToCodePage(fromEncoding), 0)), to_(std::max(EncodingToCodePage(toEncoding), 0)) {}

bool XmlTextConverter::ToUtf16(std::string_view bytes, std::u16string* out) {
  out->clear();
  if (IsUtf16CodePage(from_)) {
    const bool big = from_ == static_cast<int32_t>(platform::kCodePageUtf16Be);
    // UTF-16 sources are decoded here two bytes at a time; a final odd byte is dropped. E.g. 0x41
    // 0x00 gives u'A' in little-endian order and 0x4100 in big-endian order.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto a = static_cast<unsigned char>(bytes[i]);
      const auto b = static_cast<unsigned char>(bytes[i + 1]);
      out->push_back(static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a));
    }
    return true;
  }
  // The UTF-32 marker goes through code points, so invalid values and surrogates become "?".
  if (from_ == kCodePageUtf32Marker) {
    *out = CodePointsToUtf16(BytesToCodePoints(bytes));
    return true;
  }
  return platform::MultiByteToUtf16(static_cast<uint32_t>(from_), bytes, out);
}

bool XmlTextConverter::FromUtf16(std::u16string_view text, std::string* out) {
  out->clear();
  // Reset on each call, so ConversionLoss describes only the latest conversion.
  loss_ = false;
  if (IsUtf16CodePage(to_)) {
    const bool big = to_ == static_cast<int32_t>(platform::kCodePageUtf16Be);
    for (char16_t c : text) {
      // Each unit is split into two bytes, the high byte first for big-endian.
      out->push_back(static_cast<char>(big ? c >> 8 : c & 0xFF));
      out->push_back(static_cast<char>(big ? c & 0xFF : c >> 8));
    }
    return true;
  }
  if (to_ == kCodePageUtf32Marker) {
    *out = CodePointsToBytes(Utf16ToCodePoints(text));
    return true;
  }
  bool usedDefault = false;
  if (!platform::Utf16ToMultiByte(static_cast<uint32_t>(to_), text, out, &usedDefault)) return false;
  loss_ = usedDefault && !NoLossQuestion(to_ == 0 ? static_cast<int32_t>(platform::AnsiCodePage()) : to_);
  return true;
}

int64_t XmlTextConverter::Convert(const void* text, size_t length, void* out, size_t capacity) {
  const std::string_view bytes(static_cast<const char*>(text), text ? length : 0);
  std::string produced;
  size_t units;
  // Only these two direct paths skip UTF-16. Every other pair of encodings goes through ToUtf16,
  // then FromUtf16, and either failing gives -1.
  if (from_ == static_cast<int32_t>(platform::kCodePageUtf8) && to_ == kCodePageUtf32Marker) {
    // Straight from UTF-8 to code points: an invalid sequence becomes "?".
    loss_ = false;
    produced = CodePointsToBytes(Utf8ToCodePoints(bytes));
    units = produced.size();
  } else if (from_ == kCodePageUtf32Marker && to_ == static_cast<int32_t>(platform::kCodePageUtf8)) {
    loss_ = false;
    for (uint32_t cp : BytesToCodePoints(bytes)) {
      AppendUtf8(&produced, cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? U'?' : cp);
    }
    units = produced.size();
  } else {
    std::u16string wide;
    if (!ToUtf16(bytes, &wide)) return -1;
    if (!FromUtf16(wide, &produced)) return -1;
    // For UTF-16 targets units counts code units, else bytes; e.g. 6 bytes produced for UTF-16LE
    // give 3.
    units = IsUtf16CodePage(to_) ? produced.size() / 2 : produced.size();
  }
  // With a buffer, the output is cut to capacity and the count written is returned. With out null,
  // the full count needed is returned.
  if (out) {
    const size_t unitBytes = IsUtf16CodePage(to_) ? 2 : 1;
    const size_t n = std::min(units, capacity);
    std::memcpy(out, produced.data(), n * unitBytes);
    return static_cast<int64_t>(n);
  }
  return static_cast<int64_t>(units);
}

namespace {

// Appends a file_error event with the system message, cut at its first line break, and the errno
// value.
void FileError(std::u16string* result, int err) {
  std::string message = std::strerror(err);
  const size_t lineBreak = message.find_first_of("\r\n");
  if (lineBreak != std::string::npos) message.resize(lineBreak);
  const std::u16string text = Widen(message);
  XmlDoc::AppendResult(result, u"file_error", kResultMsg | kResultN, &text, err);
}

// Case-insensitive only for ASCII letters; other units must match exactly.
bool NameIs(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The first attribute with a matching name wins. An attribute written without a value counts as
// present with an empty value.
std::u16string AttributeOf(std::u16string_view tag, std::u16string_view name, bool* present) {
  *present = false;
  for (const XmlAttribute& a : XmlStartTagAttributes(tag)) {
    if (NameIs(tag.substr(a.nameStart, a.nameLength), name)) {
      *present = true;
      return std::u16string(tag.substr(a.valueStart, a.valueLength));
    }
  }
  return {};
}

// The encoding a document declares in its first bytes: the "xml" declaration's
// "encoding", or in an HTML document the charset of its Content-Type meta tag.
std::u16string DeclaredEncoding(std::string_view head) {
  std::u16string text;
  platform::MultiByteToUtf16(platform::kCodePageUtf8, head, &text);
  // Given a null result, so syntax problems in the head record no events.
  XmlTokenizer tokens(text, nullptr);
  bool html = false;
  bool sawStartTag = false;
  for (XmlNode node = tokens.Next(); node.type != kNodeEndOfText; node = tokens.Next()) {
    const std::u16string_view piece = std::u16string_view(text).substr(node.start, node.length);
    if (node.type == kNodeProcessingInstruction) {
      // Only a processing instruction with the target xml counts, and the first one ends the
      // search with its encoding, or with empty when it has none.
      if (!NameIs(XmlElementName(piece, 2), u"xml")) continue;
      bool present = false;
      // "<?xml ...?>" read as a start tag: the attributes follow the target.
      std::u16string value = AttributeOf(piece.substr(1), u"encoding", &present);
      return present ? value : std::u16string();
    }
    if (node.type == kNodeElement) {
      const std::u16string_view name = XmlElementName(piece, 1);
      // The first start tag decides: any name but html ends the search with no encoding.
      if (!sawStartTag) {
        sawStartTag = true;
        html = NameIs(name, u"html");
        if (!html) return {};
        continue;
      }
      if (!NameIs(name, u"meta")) continue;
      bool present = false;
      // Only a meta tag whose http-equiv is Content-Type, in any case, is read.
      if (!NameIs(AttributeOf(piece, u"http-equiv", &present), u"Content-Type")) continue;
      const std::u16string content = AttributeOf(piece, u"content", &present);
      std::u16string lower = content;
      for (char16_t& c : lower) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
      // The offsets found in the lowered copy hold for content too, because lowering keeps the
      // length. E.g. "text/html; charset = ISO-8859-1" gives "ISO-8859-1".
      size_t at = lower.find(u"charset");
      if (at == std::u16string::npos) continue;
      at += 7;
      while (at < content.size() && IsXmlWhitespace(content[at])) ++at;
      if (at >= content.size() || content[at] != u'=') continue;
      ++at;
      while (at < content.size() && IsXmlWhitespace(content[at])) ++at;
      size_t end = at;
      while (end < content.size() && !IsXmlWhitespace(content[end]) && content[end] != u';' &&
             content[end] != u'"' && content[end] != u'\'') {
        ++end;
      }
      return content.substr(at, end - at);
    }
    // The head end tag of an html document ends the search when no charset meta came first.
    if (node.type == kNodeEndTag && html && NameIs(XmlElementName(piece, 2), u"head")) return {};
  }
  return {};
}

// The whole file, when it holds at most limit bytes (else false with errno EFBIG).
bool ReadAll(int fd, std::string* out, size_t limit) {
  // Reads in 64 KiB chunks until end of file, retrying a read cut short by a signal.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Checked before appending, so out never grows past limit. The subtraction form cannot
    // overflow the way out->size() + n could.
    if (static_cast<size_t>(n) > limit - out->size()) {
      errno = EFBIG;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// With flags null, the bits go to a local and are discarded.
void DecodeXmlFileBytes(std::string_view all, std::u16string* text, std::u16string* events,
                        uint32_t* flags) {
  uint32_t localFlags = 0;
  uint32_t& f = flags ? *flags : localFlags;
  text->clear();
  std::u16string encoding;
  size_t unitBytes = 1;
  size_t skip = 0;
  // A byte-order mark takes priority over any declaration; e.g. FF FE selects UTF-16LE with
  // two-byte units and skips two bytes.
  if (all.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding = u"UTF-8";
    f |= kXmlUtf8Bom;
    skip = 3;
  } else if (all.substr(0, 2) == "\xFF\xFE") {
    encoding = u"UTF-16LE";
    f |= kXmlUtf16Le;
    unitBytes = 2;
    skip = 2;
  } else if (all.substr(0, 2) == "\xFE\xFF") {
    encoding = u"UTF-16BE";
    f |= kXmlUtf16Be;
    unitBytes = 2;
    skip = 2;
  }
  if (skip != 0) {
    XmlDoc::AppendResult(events, u"bom", 0, nullptr, -1);
  } else {
    encoding = DeclaredEncoding(all.substr(0, kDeclarationBytes));
    // With no mark and no declaration, text starting with "<" is taken as UTF-8.
    if (encoding.empty() && !all.empty() && all[0] == '<') encoding = u"UTF-8";
  }

  std::string_view body = all.substr(skip);
  // E.g. 11 body bytes in UTF-16 give 5 units, and the last byte is never read.
  const size_t units = body.size() / unitBytes;
  XmlDoc::AppendResult(events, u"read", kResultEncoding | kResultLength, encoding.empty() ? nullptr : &encoding,
                       static_cast<int>(std::min<size_t>(units, 0x7FFFFFFF)));

  if (unitBytes == 2) {
    const bool big = (f & kXmlUtf16Be) != 0;
    size_t nulls = 0;
    text->reserve(units);
    for (size_t i = 0; i < units; ++i) {
      const auto a = static_cast<unsigned char>(body[2 * i]);
      const auto b = static_cast<unsigned char>(body[2 * i + 1]);
      const char16_t unit = static_cast<char16_t>(big ? (a << 8) | b : (b << 8) | a);
      // Zero units are dropped and counted, just as zero bytes are in the single-byte branch.
      if (unit == 0) {
        ++nulls;
        continue;
      }
      text->push_back(unit);
    }
    if (nulls) XmlDoc::AppendResult(events, u"nulls_removed", kResultCount, nullptr, static_cast<int>(nulls));
    if (big) XmlDoc::AppendResult(events, u"endian_swap", 0, nullptr, -1);
  } else if (!body.empty()) {
    std::string kept;
    kept.reserve(body.size());
    for (char c : body) {
      if (c != '\0') kept.push_back(c);
    }
    if (kept.size() != body.size()) {
      XmlDoc::AppendResult(events, u"nulls_removed", kResultCount, nullptr, static_cast<int>(body.size() - kept.size()));
    }
    // Only when no encoding was found: bytes that pass IsValidUtf8 become UTF-8 with a read/modify
    // event, and otherwise the encoding stays empty.
    if (encoding.empty()) {
      XmlDoc::AppendResult(events, u"utf8_detection", 0, nullptr, -1);
      if (IsValidUtf8(kept.data(), kept.size())) {
        encoding = u"UTF-8";
        XmlDoc::AppendResult(events, u"read", kResultEncoding | kResultModify, &encoding, -1);
      }
    }
    XmlTextConverter converter(encoding, u"UTF-16");
    converter.ToUtf16(kept, text);
    if (text->empty() && !kept.empty()) {
      // No converter for the declared code page: the system's ANSI code page instead.
      platform::MultiByteToUtf16(platform::kCodePageAnsi, kept, text);
    }
    const std::u16string utf16 = u"UTF-16";
    XmlDoc::AppendResult(events, u"converted_to", kResultEncoding | kResultLength, &utf16,
                         static_cast<int>(std::min<size_t>(text->size(), 0x7FFFFFFF)));
  }

}

// kXmlReadFile is set while the file is open, and all three file bits are cleared again on both
// the failure and the success path.
bool XmlDoc::ReadTextFile(const std::string& fileName, std::u16string* text, std::u16string* result,
                          uint32_t* flags) {
  uint32_t localFlags = 0;
  uint32_t& f = flags ? *flags : localFlags;
  std::u16string localResult;
  std::u16string* events = result ? result : &localResult;
  text->clear();

  f |= kXmlReadFile;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  std::string bytes;
  if (fd < 0 || !ReadAll(fd, &bytes, kMaxXmlFileBytes)) {
    // errno comes from open or read, or is EFBIG when the file is over kMaxXmlFileBytes.
    FileError(events, errno);
    if (fd >= 0) ::close(fd);
    f &= ~(kXmlReadFile | kXmlWriteFile | kXmlAppendFile);
    return false;
  }

  DecodeXmlFileBytes(bytes, text, events, &f);
  // A failed close is logged, but the read still returns true.
  if (::close(fd) != 0) FileError(events, errno);
  f &= ~(kXmlReadFile | kXmlWriteFile | kXmlAppendFile);
  return true;
}

bool XmlDoc::LoadFile(const std::string& fileName) {
  // Refused while a read or write on this document is under way.
  if (flags_ & (kXmlReadFile | kXmlWriteFile)) return false;
  result_.clear();
  if (!ReadTextFile(fileName, &doc_, &result_, &flags_)) {
    // An empty document without elements; the result keeps the file error.
    doc_.clear();
    ResetPosition();
    saved_.clear();
    EnsureCapacity(8);
    Rec(0) = XmlElementRecord{};
    nextFree_ = 1;
    return false;
  }
  // Only a successful read reaches parsing, and its result is LoadFile's result.
  return ParseDocument();
}
