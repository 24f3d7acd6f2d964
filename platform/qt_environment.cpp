#include "platform/qt_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/display_check.h"
#include "platform/paths.h"
#include "platform/run_folder.h"
#include "platform/terminal_line.h"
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

// The plugins QT_QPA_PLATFORM names ("xcb", "wayland;xcb", "offscreen:size=..."), each
// without its options.
std::vector<std::string> PlatformPlugins(const std::string& value) {
  std::vector<std::string> plugins;
  for (size_t at = 0; at <= value.size();) {
    size_t end = value.find(';', at);
    if (end == std::string::npos) end = value.size();
    const std::string entry = value.substr(at, end - at);
    plugins.push_back(entry.substr(0, entry.find(':')));
    at = end + 1;
  }
  return plugins;
}

}  // namespace

void UseDisplayThatAnswers(bool runtimeFolderOurs) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  bool wantsX = true, wantsWayland = true;
  if (platform && *platform) {
    wantsX = wantsWayland = false;
    for (const std::string& plugin : PlatformPlugins(platform)) {
      wantsX = wantsX || plugin == "xcb";
      wantsWayland = wantsWayland || plugin.starts_with("wayland");
    }
    // A platform that draws without a display (offscreen, minimal, vnc, ...) needs none.
    if (!wantsX && !wantsWayland) return;
  }
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  std::string unanswered;
  auto fails = [&](const char* kind, const char* name, const std::string& reason) {
    unanswered += (unanswered.empty() ? "" : " nor ") + std::string(kind) + " \"" + name + "\" (" + reason + ")";
  };
  std::string reason;
  if (wantsX && x && *x) {
    if (XDisplayAnswers(x, kX11SocketFolder, &reason)) return;
    fails("the display", x, reason);
  }
  if (wantsWayland && wayland && *wayland) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (WaylandDisplayAnswers(wayland, runtime ? runtime : "", runtimeFolderOurs, &reason)) return;
    fails("the Wayland display", wayland, reason);
  }
  if (unanswered.empty() && platform && *platform)
    unanswered = "the display QT_QPA_PLATFORM=" + std::string(platform) + " asks for (none is named)";
  // What Qt would end the program on is told here; the program goes on as it does
  // where no display was ever named.
  if (!unanswered.empty()) TerminalLine("cannot open " + unanswered + "; going on without a display");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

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
  // The runtime folder first: a Wayland display's socket is found in it.
  const bool runtimeFolderOurs = UsePrivateRuntimeFolder(RuntimeFolder());
  UseDisplayThatAnswers(runtimeFolderOurs);
  return runtimeFolderOurs;
}

}  // namespace platform
