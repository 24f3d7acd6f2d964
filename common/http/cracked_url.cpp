/*
 * Splits a URL into scheme, host, port, path and extra part, and decodes the percent escapes in
 * each. Crack reads the scheme text before the first colon and looks it up in a fixed table,
 * ignoring case, for its number and default port. When "//" follows, it reads the authority,
 * dropping user info up to the last '@' and splitting a plain or bracketed host from its port. It
 * then splits the rest at the first '?' or '#'. The members are written only after every check has
 * passed, so a failed call keeps the previous result.
 */
#include "common/http/cracked_url.h"

#include <array>
#include <cctype>

#include "platform/text.h"

namespace {

struct SchemeEntry {
  std::string_view name;
  int32_t number;
  int32_t defaultPort;
};

// A scheme that is not in this table still cracks: its number is kSchemeUnknown, and its port is 0
// unless the URL gives one.
constexpr std::array<SchemeEntry, 11> kSchemes = {{
    {"ftp", kSchemeFtp, 21},
    {"gopher", kSchemeGopher, 70},
    {"http", kSchemeHttp, 80},
    {"https", kSchemeHttps, 443},
    {"file", kSchemeFile, 0},
    {"news", 6, 0},
    {"mailto", 7, 0},
    {"socks", 8, 1080},
    {"javascript", 9, 0},
    {"vbscript", 10, 0},
    {"res", 11, 0},
}};

constexpr int32_t kMaxPort = 65535;

const SchemeEntry* FindScheme(std::string_view name) {
  for (const auto& s : kSchemes)
    if (platform::EqualsIgnoreCase(s.name, name)) return &s;
  return nullptr;
}

bool IsSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a port of digits only; empty means "the scheme's default" (-1 returned).
bool ParsePort(std::string_view s, int32_t* port) {
  if (s.empty()) {
    *port = -1;
    return true;
  }
  int32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > kMaxPort) return false;
  }
  *port = v;
  return true;
}

// The length is counted in UTF-16 units of the decoded text, so "%41" counts as one unit, and a
// part of 256 units is refused.
bool FitsPart(const std::string& decoded) { return platform::Utf16Length(decoded) <= kMaxUrlPartUnits; }

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%'. In "a%41" the '%' at index 1 gives 3 < 4, and
    // the escape decodes to one byte. A trailing "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte value can come out, including zero and control characters; nothing in this
        // function rejects them.
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

int CrackedUrl::Crack(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !IsSchemeText(url.substr(0, colon))) return 0;
  const SchemeEntry* scheme = FindScheme(url.substr(0, colon));
  int32_t schemeNumber = scheme ? scheme->number : kSchemeUnknown;

  std::string_view rest = url.substr(colon + 1);
  std::string_view hostText;
  int32_t port = -1;
  // Without "//" there is no authority. For "mailto:a@b" the host stays empty, the port falls back
  // to the default, and "a@b" becomes the path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User name and password are not asked for: skip them.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view portText;
    // A bracketed host keeps its brackets. After ']' only ":port" is accepted, so "[::1]:8080"
    // gives port 8080 and "[::1]x" fails.
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return 0;
      hostText = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return 0;
        portText = after.substr(1);
      }
    } else {
      size_t pc = authority.find(':');
      hostText = authority.substr(0, pc);
      if (pc != std::string_view::npos) portText = authority.substr(pc + 1);
    }
    if (!ParsePort(portText, &port)) return 0;
  }
  if ((schemeNumber == kSchemeHttp || schemeNumber == kSchemeHttps) && hostText.empty()) return 0;

  // The split happens before decoding, so an escaped "%3F" in the path stays in the path and does
  // not start the extra part.
  size_t extraAt = rest.find_first_of("?#");
  std::string_view rawPath = rest.substr(0, extraAt);
  std::string_view rawExtra = extraAt == std::string_view::npos ? std::string_view() : rest.substr(extraAt);

  std::string host = PercentDecode(hostText);
  std::string path = PercentDecode(rawPath);
  std::string extra = PercentDecode(rawExtra);
  if (!FitsPart(host) || !FitsPart(path) || !FitsPart(extra)) return 0;

  m_strUrl = std::string(url);
  m_nScheme = schemeNumber;
  m_strHost = std::move(host);
  m_nPort = port >= 0 ? port : (scheme ? scheme->defaultPort : 0);
  m_strPath = std::move(path);
  m_strExtra = std::move(extra);
  m_strRawPath = std::string(rawPath);
  m_strRawExtra = std::string(rawExtra);
  return 1;
}
