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

std::string LogSafeText(std::string_view text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kCut = "...";
  std::string out;
  // Where the text is cut, after the last whole character or escape that leaves room
  // for kCut.
  size_t cutAt = 0;
  std::string unit;
  for (size_t at = 0; at < text.size();) {
    const TextCharacter c = ReadTextCharacter(text, at);
    const std::string_view bytes = text.substr(at, c.end - at);
    unit.clear();
    if (c.code == '\r' || c.code == '\n' || c.code == '\t' || c.code == '\\') {
      unit = c.code == '\r' ? "\\r" : c.code == '\n' ? "\\n" : c.code == '\t' ? "\\t" : "\\\\";
    } else if (c.Inert()) {
      unit = bytes;
    } else {
      for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        unit += {'\\', 'x', kHex[u >> 4], kHex[u & 0xF]};
      }
    }
    if (out.size() + unit.size() > maxBytes) {
      out.resize(cutAt);
      if (maxBytes >= kCut.size()) out.append(kCut);
      return out;
    }
    out += unit;
    if (out.size() + kCut.size() <= maxBytes) cutAt = out.size();
    at = c.end;
  }
  return out;
}

}  // namespace platform
