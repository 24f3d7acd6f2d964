#include "platform/terminal_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace platform {

namespace {

// Far below a pipe's atomic write (PIPE_BUF, 4096), with the program's name before it.
constexpr size_t kMostTextBytes = 1024;

void AppendHex(std::string& out, const char* form, unsigned value) {
  char code[8];
  std::snprintf(code, sizeof code, form, value);
  out += code;
}

}  // namespace

std::string TerminalText(const std::string& text) {
  std::string out;
  out.reserve(text.size() < kMostTextBytes ? text.size() : kMostTextBytes);
  size_t i = 0;
  for (; i < text.size() && out.size() < kMostTextBytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Parts of these texts come from the gateway: no byte of theirs may move the cursor,
    // clear the screen or start an escape sequence of the terminal.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, "\\x%02x", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The C1 controls in UTF-8 (U+0080..U+009F), which some terminals obey too.
      AppendHex(out, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < text.size()) {
    // Cut where no character of several bytes is split.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return out;
}

void TerminalLine(const std::string& text) {
  std::string program = ProgramPath();
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) program.erase(0, slash + 1);
  if (program.empty()) program = "corvane";
  const std::string line = program + ": " + TerminalText(text) + "\n";
  const int saved = errno;
  // One write of a bounded line: lines of several threads never mix; a short write is
  // not retried.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  errno = saved;
}

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU form: the text may be a static one instead of the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text && *text ? text : "error " + std::to_string(error);
}

}  // namespace platform
