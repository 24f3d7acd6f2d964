#include "platform/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/desktop_user.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr int kShellStarted = 42;
constexpr int kShellFileNotFound = 2;
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// In the child, as the user: bytes into a new file beside the target, renamed over it.
int WritePrivateFile(const std::string& folders, std::string& temporary, const std::string& target,
                     std::string_view bytes) {
  // Each missing folder of the chain is made private; the last one is made private
  // whatever it was.
  for (size_t end = folders.find('/', 1);; end = folders.find('/', end + 1)) {
    if (end == std::string::npos) end = folders.size();
    std::string_view folder(folders.data(), end);
    char path[PATH_MAX];
    if (folder.size() >= sizeof path) return 1;
    folder.copy(path, folder.size());
    path[folder.size()] = '\0';
    if (::mkdir(path, kPrivateFolderMode) != 0 && errno != EEXIST) return 1;
    if (end == folders.size()) break;
  }
  UniqueFd dir(::open(folders.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      ::fchmod(dir.get(), kPrivateFolderMode) != 0)
    return 1;
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return 1;
  bool ok = ::fchmod(file.get(), kPrivateFileMode) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::close(file.release()) == 0 && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int ShellExecuteOpen(const std::string& file, const std::string& parameters) {
  if (file.empty()) return kShellFileNotFound;
  const bool started = parameters.empty() ? StartAsDesktopUser("xdg-open", {file})
                                          : StartAsDesktopUser(file, SplitCommandLine(parameters));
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

std::string WriteDesktopUserFile(const std::string& name, std::string_view bytes) {
  const std::string home = UserHomeFolder();
  if (home.empty() || name.empty() || name.find('/') != std::string::npos) return {};
  std::string folders = home + kDesktopUserFolder;
  folders.pop_back();
  const std::string target = folders + "/" + name;
  // Made here: the child allocates nothing.
  std::string temporary = target + ".XXXXXX";
  UserWorkResult r =
      DoAsDesktopUser([&](UserReply&) { return WritePrivateFile(folders, temporary, target, bytes); });
  return r.code == 0 ? target : std::string();
}

}  // namespace platform
