#include "platform/terminal_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/shown_text.h"

namespace platform {

namespace {

// Far below a pipe's atomic write (PIPE_BUF, 4096), with the program's name before it.
constexpr size_t kMostTextBytes = 1024;

void AppendHex(std::string& out, const char* form, unsigned value) {
  char code[8];
  std::snprintf(code, sizeof code, form, value);
  out += code;
}

// Parts of these texts come from the gateway: no byte of theirs may move the cursor,
// clear the screen, start an escape sequence of the terminal (in 7 or 8 bits) or turn
// the order in which the line is shown.
void AppendForTerminal(std::string& out, const TextCharacter& c, std::string_view bytes) {
  if (c.Inert()) {
    out += bytes;
  } else if (c.code == '\n') {
    out += "\\n";
  } else if (c.code == '\t') {
    out += "\\t";
  } else if (c.wellFormed && c.code >= 0x80) {
    AppendHex(out, "\\u%04x", c.code);
  } else {
    AppendHex(out, "\\x%02x", c.code);
  }
}

}  // namespace

std::string TerminalText(const std::string& text) {
  // The bound is the text's; the mark of a cut comes after it.
  return ShownText(text, kMostTextBytes, false, AppendForTerminal);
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
