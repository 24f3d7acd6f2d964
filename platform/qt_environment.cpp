#include "platform/qt_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/run_folder.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// What Qt asks of a runtime folder, and nothing less.
constexpr mode_t kRuntimeFolderMode = 0700;

bool IsSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// True when path lies in a folder where others may neither add entries (the shared
// temporary folder, sticky as it is, lets another user take a name first) nor change
// the way to it.
bool IsInFolderOnlyWeWrite(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash + 1 == path.size()) return false;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return IsFolderOthersCannotChange(parent, nullptr) && ::stat(parent.c_str(), &st) == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return IsInFolderOnlyWeWrite(path) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 07777) == kRuntimeFolderMode;
}

bool MakePrivateFolder(const std::string& path) {
  if (!IsInFolderOnlyWeWrite(path)) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(path.c_str(), kRuntimeFolderMode) != 0 && errno != EEXIST) return false;
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) {
      struct stat st {};
      return ::fstat(dir.get(), &st) == 0 && st.st_uid == ::geteuid() &&
             ((st.st_mode & 07777) == kRuntimeFolderMode || ::fchmod(dir.get(), kRuntimeFolderMode) == 0);
    }
    // Something else at the name (a link, a file) makes way for the folder; a link is
    // never followed.
    if ((errno != ELOOP && errno != ENOTDIR) || ::unlink(path.c_str()) != 0) return false;
  }
  return false;
}

}  // namespace

void DefaultToOffscreen() {
  if (!IsSet("QT_QPA_PLATFORM") && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool WindowsUnseen() {
  const char* v = std::getenv("QT_QPA_PLATFORM");
  if (!v) return false;
  // The plugin's name comes before its options ("offscreen:size=...").
  const std::string plugin = std::string(v).substr(0, std::string(v).find(':'));
  return plugin == "offscreen" || plugin == "minimal";
}

bool UsePrivateRuntimeFolder(const std::string& folder) {
  if (const char* given = std::getenv("XDG_RUNTIME_DIR"); given && IsPrivateFolder(WithoutSlash(given))) return true;
  const std::string path = WithoutSlash(folder);
  if (!MakePrivateFolder(path) || !IsPrivateFolder(path)) return false;
  return ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1) == 0;
}

bool PrepareQtEnvironment() {
  ::unsetenv("QT_PLUGIN_PATH");
  ::unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
  DefaultToOffscreen();
  return UsePrivateRuntimeFolder(RuntimeFolder());
}

}  // namespace platform
