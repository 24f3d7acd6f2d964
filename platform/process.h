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
ProcessResult StartProcess(const std::string& program, const std::vector<std::string>& args,
                           bool wait);
// Waits up to timeoutMs for a started process: true with its exit code when it ended.
bool WaitProcess(int pid, uint32_t timeoutMs, uint32_t* exitCode);
// Splits a command line the way the system does (blanks separate, double quotes group).
std::vector<std::string> SplitCommandLine(const std::string& line);
// One word as a command line writes it: SplitCommandLine gives it back whole.
std::string CommandLineWord(const std::string& word);

}  // namespace platform
