/*
 * Each service runs as the desktop user in a child process. Opening files and closing windows
 * start programs through StartAsDesktopUser without waiting for them. Writing and removing files
 * run a closure through DoAsDesktopUser, whose exit code 0 means success.
 */
#include "platform/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/desktop_user.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {
namespace {

// Callers of the shell read any result above 32 as started, so this must stay above 32.
constexpr int kShellStarted = 42;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// In the child, as the user: the private folder, then the file in it.
int WritePrivateFile(const std::string& folder, std::string& temporary, const std::string& target,
                     std::string_view bytes) {
  if (!MakeFolderChain(folder, kPrivateFolderMode)) return 1;
  // A folder that was there already becomes private too.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The child already runs under the user's ids, so an owner other than geteuid() means a folder
  // the user does not own, and it is refused. fchmod works on the opened descriptor, so the folder
  // that was checked is the one changed.
  struct stat st;
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      ::fchmod(dir.get(), kPrivateFolderMode) != 0)
    return 1;
  return ReplaceFile(temporary, target, bytes, kPrivateFileMode) ? 0 : 1;
}

}  // namespace

int ShellExecuteOpen(const std::string& file, const std::string& parameters) {
  return ShellExecuteOpen(file, parameters, nullptr);
}

int ShellExecuteOpen(const std::string& file, const std::string& parameters, const Waitable* stop) {
  if (file.empty()) return kShellFileNotFound;
  // With no parameters, xdg-open gets the file as its only argument; otherwise file is the
  // program.
  const bool started = parameters.empty()
                           ? StartAsDesktopUser("xdg-open", {file}, kProgramStartMs, stop)
                           : StartAsDesktopUser(file, SplitCommandLine(parameters), kProgramStartMs, stop);
  return started ? kShellStarted : kShellFileNotFound;
}

std::string UserEditor() {
  std::string editor = FromEnv("VISUAL");
  return editor.empty() ? FromEnv("EDITOR") : editor;
}

bool CloseWindowTitled(const std::string& title) {
  if (FromEnv("DISPLAY").empty()) return false;
  return StartAsDesktopUser("wmctrl", {"-F", "-c", title});
}

std::string WriteDesktopUserFile(const std::string& name, std::string_view bytes, const Waitable* stop) {
  const std::string home = UserHomeFolder();
  // A name holding '/' could lead outside the private folder.
  if (home.empty() || name.empty() || name.find('/') != std::string::npos) return {};
  const std::string folder = home + kDesktopUserFolder;
  const std::string target = folder + name;
  // Made here: the child allocates nothing.
  std::string temporary = target + ".XXXXXX";
  UserWorkResult r =
      DoAsDesktopUser([&](UserReply&) { return WritePrivateFile(folder, temporary, target, bytes); },
                      kDesktopUserWorkMs, stop);
  return r.code == 0 ? target : std::string();
}

bool RemoveDesktopUserFile(const std::string& path) {
  if (path.empty()) return false;
  UserWorkResult r =
      DoAsDesktopUser([&](UserReply&) { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : 1; });
  return r.code == 0;
}

}  // namespace platform
