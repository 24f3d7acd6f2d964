/*
 * Reads the gateway's reply headers in place, without copying: ForEachHeader walks the lines after
 * the status line and hands each name and value to a callback that may stop the walk.
 * ParseErrorCode and ParseSessionCookie are built on it. The id ParseSessionCookie returns points
 * into rawHeaders, so that text must outlive its use.
 */
#include "client/login/login_reply.h"

#include "platform/text.h"

namespace {

// Compared without regard to case.
constexpr std::string_view kErrorCodeHeader = "x-errcode";
// Only this many characters are parsed: a value "12345" reads as 1234.
constexpr size_t kErrorCodeDigits = 4;

// Calls f(name, value, lineEnded) for each header line after the status line; value
// starts after the colon and its blanks. A line ends at CRLF or at a bare LF, as the
// HTTP client reads them too. Stops when f returns true.
template <typename F>
void ForEachHeader(std::string_view raw, F f) {
  // The first line is the status line and is skipped; text without any newline yields no headers
  // at all.
  size_t eol = raw.find('\n');
  if (eol == std::string_view::npos) return;
  raw.remove_prefix(eol + 1);
  while (!raw.empty()) {
    eol = raw.find('\n');
    bool ended = eol != std::string_view::npos;
    std::string_view line = raw.substr(0, eol);
    // A last line with no newline is still handed on, with ended false.
    raw = ended ? raw.substr(eol + 1) : std::string_view();
    // The CR is removed only from lines ended by LF, so an unended last line keeps it.
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    // Lines without a colon, the blank line among them, are skipped and the walk goes on.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (f(line.substr(0, colon), value, ended)) return;
  }
}

bool IsIdCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

ErrorCodeHeader ParseErrorCode(std::string_view rawHeaders, int32_t* code) {
  ErrorCodeHeader result = ErrorCodeHeader::kAbsent;
  ForEachHeader(rawHeaders, [&](std::string_view name, std::string_view value, bool ended) {
    if (!platform::EqualsIgnoreCase(name, kErrorCodeHeader)) return false;
    // Only the first x-errcode header counts, since both branches stop the walk.
    if (!ended) {
      result = ErrorCodeHeader::kMalformed;
      return true;
    }
    *code = static_cast<int32_t>(platform::ParseLeadingInt(value.substr(0, kErrorCodeDigits)));
    result = ErrorCodeHeader::kCode;
    return true;
  });
  return result;
}

bool IsSessionId(std::string_view text) {
  // Explicit ASCII ranges are used, so the check does not depend on the locale.
  if (text.size() != kSessionIdLength) return false;
  for (char c : text)
    if (!IsIdCharacter(c)) return false;
  return true;
}

SessionCookie ParseSessionCookie(std::string_view rawHeaders, std::string_view* id) {
  SessionCookie result = SessionCookie::kAbsent;
  ForEachHeader(rawHeaders, [&](std::string_view name, std::string_view value, bool) {
    if (!platform::EqualsIgnoreCase(name, "Set-Cookie")) return false;
    // Only the text before the first ';' matters: "Quorix_SSLID=deleted; path=/" yields
    // "Quorix_SSLID=deleted", which is kInvalid, and the walk goes on.
    std::string_view pair = value.substr(0, value.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view cookieName = pair.substr(0, eq);
    // Blanks around the '=' are trimmed, but blanks at the value's start are kept, so " <id>" is
    // not taken.
    while (!cookieName.empty() && (cookieName.back() == ' ' || cookieName.back() == '\t'))
      cookieName.remove_suffix(1);
    if (cookieName != kSessionCookieName) return false;
    std::string_view cookieValue = pair.substr(eq + 1);
    while (!cookieValue.empty() && (cookieValue.back() == ' ' || cookieValue.back() == '\t'))
      cookieValue.remove_suffix(1);
    if (!IsSessionId(cookieValue)) {
      result = SessionCookie::kInvalid;
      return false;  // a later cookie may still carry the id
    }
    *id = cookieValue;
    result = SessionCookie::kValid;
    return true;
  });
  return result;
}

const LocationWord* FindLocationWord(std::string_view location, std::span<const LocationWord> words) {
  // This is a substring search and the first word in list order wins, so a word contained in
  // another must be listed after the longer one.
  for (const LocationWord& w : words)
    if (location.find(w.word) != std::string_view::npos) return &w;
  return nullptr;
}
