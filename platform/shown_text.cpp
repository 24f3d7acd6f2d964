#include "platform/shown_text.h"

#include "platform/text.h"

namespace platform {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementBytes = "\xef\xbf\xbd";

// Whether bytes, which NextCodePoint read as code, are that character's one UTF-8 form:
// not a malformed sequence (read as U+FFFD), a longer form or a UTF-16 surrogate.
bool WellFormed(std::string_view bytes, uint32_t code) {
  if (code == kReplacement) return bytes == kReplacementBytes;
  const size_t shortest = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  return bytes.size() == shortest && (code < 0xD800 || code > 0xDFFF);
}

// A log line's form: the line's own escapes cannot be forged, since a backslash of the
// text is escaped too.
void AppendForLog(std::string& out, const TextCharacter& c, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c.code) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
  }
  if (c.Inert()) {
    out += bytes;
    return;
  }
  for (char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out += {'\\', 'x', kHex[u >> 4], kHex[u & 0xF]};
  }
}

}  // namespace

bool IsSteeringCharacter(uint32_t code) {
  if (code < 0x20 || code == 0x7F) return true;      // C0, DEL
  if (code >= 0x80 && code <= 0x9F) return true;     // C1: CSI, OSC, NEL, ... in 8 bits
  if (code == 0x200E || code == 0x200F) return true;  // left-to-right, right-to-left mark
  if (code >= 0x202A && code <= 0x202E) return true;  // embeddings, pop, overrides
  if (code >= 0x2066 && code <= 0x2069) return true;  // isolates
  return code == 0x2028 || code == 0x2029 || code == 0xFEFF;
}

TextCharacter ReadTextCharacter(std::string_view text, size_t at) {
  TextCharacter c;
  size_t next = at;
  c.code = NextCodePoint(text, &next);
  c.wellFormed = WellFormed(text.substr(at, next - at), c.code);
  c.end = c.wellFormed ? next : at + 1;
  if (!c.wellFormed) c.code = static_cast<unsigned char>(text[at]);
  return c;
}

std::string ShownText(std::string_view text, size_t maxBytes, bool markWithinBound, AppendShownCharacter append) {
  static constexpr std::string_view kCut = "...";
  const size_t markRoom = markWithinBound ? kCut.size() : 0;
  std::string out;
  out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
  // Where the text is cut: after the last character that leaves room for the mark.
  size_t cutAt = 0;
  for (size_t at = 0; at < text.size();) {
    const TextCharacter c = ReadTextCharacter(text, at);
    append(out, c, text.substr(at, c.end - at));
    if (out.size() > maxBytes) {
      out.resize(cutAt);
      if (maxBytes >= markRoom) out.append(kCut);
      break;
    }
    if (out.size() + markRoom <= maxBytes) cutAt = out.size();
    at = c.end;
  }
  return out;
}

std::string LogSafeText(std::string_view text, size_t maxBytes) {
  return ShownText(text, maxBytes, true, AppendForLog);
}

}  // namespace platform
