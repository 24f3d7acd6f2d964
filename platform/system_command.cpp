/*
 * Splits a command line into words and runs it. Lines whose program is netsh go to the in-process
 * RunNetsh. Any other program goes to StartProcess, asked to wait, and its exit code is passed
 * back.
 */
#include "platform/system_command.h"

#include <vector>

#include "platform/netsh.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

namespace {

// Only the last path component counts, compared without case, so "/usr/bin/netsh" and "NETSH.EXE"
// both match.
bool IsNetsh(std::string_view program) {
  const size_t slash = program.find_last_of("/\\");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return EqualsIgnoreCase(program, "netsh") || EqualsIgnoreCase(program, "netsh.exe");
}

}  // namespace

bool RunCommandLine(const std::string& line, uint32_t* exitCode) {
  std::vector<std::string> words = SplitCommandLine(line);
  // A blank line has no program and is reported as not started; exitCode is left as it was.
  if (words.empty()) return false;
  const std::string program = words.front();
  words.erase(words.begin());
  uint32_t code;
  if (IsNetsh(program)) {
    code = RunNetsh(words);
  } else {
    const ProcessResult r = StartProcess(program, words, true);
    if (!r.started) return false;
    code = r.exitCode;
  }
  if (exitCode) *exitCode = code;
  return true;
}

}  // namespace platform
