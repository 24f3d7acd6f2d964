#include "client/net/tap_installer.h"

#include <signal.h>

#include <cerrno>

#include <string>
#include <vector>

#include "client/core/log.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/terminal_line.h"

uint32_t tapToolWaitLimitMs = kTapToolWaitLimitMs;

namespace {

// The tool's path as written on the command line, as a path of this system: forward
// slashes, and no ".exe" (programs here carry no extension).
std::string ProgramPath(std::string word) {
  for (char& c : word) {
    if (c == '\\') c = '/';
  }
  const std::string exe = ".exe";
  if (word.size() > exe.size() && word.compare(word.size() - exe.size(), exe.size(), exe) == 0)
    word.resize(word.size() - exe.size());
  return word;
}

}  // namespace

uint32_t RunTapTool(const char* commandLine) {
  std::string line(commandLine ? commandLine : "");
  if (line.size() >= static_cast<size_t>(kToolCommandLineSize)) line.resize(kToolCommandLineSize - 1);
  std::vector<std::string> words = platform::SplitCommandLine(line);
  if (words.empty()) return 0;
  std::string program = ProgramPath(words.front());
  words.erase(words.begin());
  platform::ProcessResult started = platform::StartProcess(program, words, false);
  // The commands "install" and "uninstall" run before the logs open: the terminal is
  // where their failure is told.
  if (!started.started) {
    const int error = errno;
    LogError("RunTapTool: cannot start \"%s\": %d", program.c_str(), error);
    platform::TerminalLine("cannot run the adapter's installer tool " + program + ": " + platform::ErrorText(error));
    return 0;
  }
  uint32_t exitCode = platform::kStillActive;
  if (!platform::WaitProcess(started.pid, tapToolWaitLimitMs, &exitCode)) {
    LogError("RunTapTool: \"%s\" did not end within %u ms", line.c_str(), tapToolWaitLimitMs);
    platform::TerminalLine("the adapter's installer tool " + program + " did not end within " +
                           std::to_string((tapToolWaitLimitMs + 999) / 1000) + " s: ended");
    // Ours to end: it was started above and has not been reaped.
    ::kill(started.pid, SIGKILL);
    platform::WaitProcess(started.pid, platform::kInfinite, &exitCode);
    return 0;
  }
  return exitCode == 0 ? 1 : 0;
}

uint32_t InstallTapDriver() { return RunTapTool(kTapInstallCommand); }
uint32_t EnableTapDevice() { return RunTapTool(kTapEnableCommand); }
uint32_t RemoveTapDriver() { return RunTapTool(kTapRemoveCommand); }
