#pragma once
// Starting other programs (posix_spawn) with their exit codes.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kStillActive = 259;

// Starts program with the arguments, searching PATH when it holds no '/'.
// Returns the pid, or -1. With wait, *exitCode receives the exit status (a signal
// death reads as 128 + signal); without, kStillActive while it runs.
struct ProcessResult {
  bool started = false;
  uint32_t exitCode = kStillActive;
  int pid = -1;
};
// What a start gives the program besides its arguments.
struct StartExtras {
  // Runs the file open at this descriptor (program then names it only as argv[0]), so
  // that what was checked is what runs. The program keeps the descriptor open, for an
  // interpreter to read a script through it.
  int programFd = -1;
  // Entries ("NAME=value") of this program's environment only. Any local user can read
  // a program's command line (/proc/<pid>/cmdline), its environment only its own user:
  // secrets go here.
  std::vector<std::string> environment;
};
// A program that could not be started (result.started false) leaves its reason in errno.
ProcessResult StartProcess(const std::string& program, const std::vector<std::string>& args,
                           bool wait, const StartExtras& extras = {});
// Waits up to timeoutMs for a started process: true with its exit code when it ended.
bool WaitProcess(int pid, uint32_t timeoutMs, uint32_t* exitCode);
// Both programs ignore SIGPIPE from their first line on: a write to a connection the
// peer has reset, or to a pipe nobody reads, fails with EPIPE, which every writer
// handles, instead of ending the process. The programs they start get the default
// back (StartProcess resets it; StartAsDesktopUser every signal).
void IgnoreBrokenPipes();
// Splits a command line the way the system does (blanks separate, double quotes group).
std::vector<std::string> SplitCommandLine(const std::string& line);
// One word as a command line writes it: SplitCommandLine gives it back whole.
std::string CommandLineWord(const std::string& word);

}  // namespace platform
