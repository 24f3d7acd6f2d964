#include "common/http/elevated_process.h"

#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winver.h"

namespace {

constexpr uint32_t kFirstElevatingMajorVersion = 6;

// The program and its arguments as the system's elevated start splits them.
bool SplitStart(const std::string& program, const char* parameters, std::string* file,
                std::vector<std::string>* args) {
  const std::string params = parameters ? parameters : "";
  if (platform::ReportedVersion().major < kFirstElevatingMajorVersion) {
    // The older path starts one command line: the program is not quoted, so callers
    // pass paths as they need them.
    std::string line(platform::CutToUtf16Units(program + " " + params, kLegacyCommandLineUnits));
    std::vector<std::string> words = platform::SplitCommandLine(line);
    if (words.empty()) return false;
    *file = words[0];
    args->assign(words.begin() + 1, words.end());
  } else {
    // The client runs as root, so asking for rights is a plain start of the program.
    *file = program;
    *args = platform::SplitCommandLine(params);
  }
  return !file->empty();
}

// How often a stoppable wait looks at its stop event between checks of the program.
constexpr uint32_t kStopPollMs = 100;

}  // namespace

int RunProcessElevated(const std::string& program, const char* parameters, bool wait,
                       uint32_t* exitCode, const platform::StartExtras& extras) {
  std::string file;
  std::vector<std::string> args;
  if (!SplitStart(program, parameters, &file, &args)) return 0;
  platform::ProcessResult r = platform::StartProcess(file, args, wait, extras);
  if (!r.started) return 0;
  uint32_t code = r.exitCode;
  if (!wait) {
    uint32_t ended = 0;
    code = platform::WaitProcess(r.pid, 0, &ended) ? ended : platform::kStillActive;
  }
  if (exitCode) *exitCode = code;
  return 1;
}

int RunProcessElevatedUntil(const std::string& program, const char* parameters, const platform::Event& stop,
                            uint32_t* exitCode, const platform::StartExtras& extras) {
  std::string file;
  std::vector<std::string> args;
  if (!SplitStart(program, parameters, &file, &args)) return 0;
  platform::ProcessResult r = platform::StartProcess(file, args, false, extras);
  if (!r.started) return 0;
  uint32_t code = platform::kStillActive;
  while (!platform::WaitProcess(r.pid, kStopPollMs, &code)) {
    if (stop.IsSet()) {
      code = platform::kStillActive;
      break;
    }
  }
  if (exitCode) *exitCode = code;
  return 1;
}
