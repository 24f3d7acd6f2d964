#include "common/http/elevated_process.h"

#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/winver.h"

namespace {

constexpr uint32_t kFirstElevatingMajorVersion = 6;

// Cuts a UTF-8 text to at most maxUnits UTF-16 units without splitting a character.
std::string CutToUnits(const std::string& text, size_t maxUnits) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    size_t need = len == 4 ? 2 : 1;
    if (units + need > maxUnits) break;
    units += need;
    i += len;
  }
  return text.substr(0, std::min(i, text.size()));
}

// The program and its arguments as the system's elevated start splits them.
bool SplitStart(const std::string& program, const char* parameters, std::string* file,
                std::vector<std::string>* args) {
  const std::string params = parameters ? parameters : "";
  if (platform::ReportedVersion().major < kFirstElevatingMajorVersion) {
    // The older path starts one command line: the program is not quoted, so callers
    // pass paths as they need them.
    std::string line = CutToUnits(program + " " + params, kLegacyCommandLineUnits);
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
                       uint32_t* exitCode) {
  std::string file;
  std::vector<std::string> args;
  if (!SplitStart(program, parameters, &file, &args)) return 0;
  platform::ProcessResult r = platform::StartProcess(file, args, wait);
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
                            uint32_t* exitCode) {
  std::string file;
  std::vector<std::string> args;
  if (!SplitStart(program, parameters, &file, &args)) return 0;
  platform::ProcessResult r = platform::StartProcess(file, args, false);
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
