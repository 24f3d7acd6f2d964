#include "platform/desktop.h"

#include <cstdlib>

#include "platform/process.h"

namespace platform {
namespace {

constexpr int kShellStarted = 42;
constexpr int kShellFileNotFound = 2;

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int ShellExecuteOpen(const std::string& file, const std::string& parameters) {
  if (file.empty()) return kShellFileNotFound;
  ProcessResult r = parameters.empty() ? StartProcess("xdg-open", {file}, false)
                                       : StartProcess(file, SplitCommandLine(parameters), false);
  return r.started ? kShellStarted : kShellFileNotFound;
}

std::string UserEditor() {
  std::string editor = FromEnv("VISUAL");
  return editor.empty() ? FromEnv("EDITOR") : editor;
}

bool CloseWindowTitled(const std::string& title) {
  if (FromEnv("DISPLAY").empty()) return false;
  return StartProcess("wmctrl", {"-F", "-c", title}, false).started;
}

}  // namespace platform
