#include "platform/terminal_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace platform {

void TerminalLine(const std::string& text) {
  std::string program = ProgramPath();
  const size_t slash = program.rfind('/');
  if (slash != std::string::npos) program.erase(0, slash + 1);
  if (program.empty()) program = "corvane";
  const std::string line = program + ": " + text + "\n";
  const int saved = errno;
  // A line is far smaller than a pipe's atomic write; a short write is not retried.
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
