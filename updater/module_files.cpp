/*
 * Turns Windows-style names from the update description into Linux paths, and installs and
 * replaces files. LinuxFileName maps one name. PathUnder builds a path below a folder component by
 * component and returns "" for anything that could escape it. InstallerFileName takes a bare
 * download name. InstallFileAtomically copies into a temporary file beside the target, syncs it
 * and renames it, creating folders through MakeDirectories. EndProgramInstances finds processes by
 * the exe link under the process root and ends them.
 */
#include "updater/module_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace {

bool EndsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && platform::EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

// Creates dir and its missing parents, parents first by recursion. The search for the parent
// starts at the second-to-last character, so a trailing '/' is skipped: "/opt/q/bin/" recurses on
// "/opt/q". An existing path counts only if it is a directory, and EEXIST covers a folder created
// in between by another process.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/', dir.size() >= 2 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// The whole of from, read from its start whatever its offset, appended to to.
bool CopyAll(int from, int to) {
  char buffer[65536];
  // pread reads at an explicit offset, so from's file position neither matters nor moves. EINTR on
  // either side retries, and a zero-byte write fails instead of looping forever.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    at += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

std::string LinuxFileName(std::string_view windowsName) {
  // Case-insensitive, testing only the last four characters: "SETUP.EXE" becomes "SETUP".
  if (EndsWithIgnoringCase(windowsName, ".exe")) return std::string(windowsName.substr(0, windowsName.size() - 4));
  if (EndsWithIgnoringCase(windowsName, ".lnk")) {
    return std::string(windowsName.substr(0, windowsName.size() - 4)) + ".desktop";
  }
  return std::string(windowsName);
}

std::string PathUnder(const std::string& folder, std::string_view windowsRelative) {
  // A NUL inside the path would cut it short where it is handed to the system.
  if (windowsRelative.empty() || windowsRelative.find('\0') != std::string_view::npos) return {};
  if (windowsRelative[0] == '\\' || windowsRelative[0] == '/') return {};
  // Refuses a drive-letter path such as "C:\x".
  if (windowsRelative.size() >= 2 && windowsRelative[1] == ':') return {};
  // Example: folder "/opt/q/" and "Quorix\bin\client.exe" give "/opt/q/Quorix/bin/client".
  std::string out = folder;
  size_t at = 0;
  for (;;) {
    const size_t end = windowsRelative.find_first_of("\\/", at);
    const std::string_view written = windowsRelative.substr(at, end == std::string_view::npos ? end : end - at);
    // Each component as it will be used: the last one without its ".exe".
    const std::string part = end == std::string_view::npos ? LinuxFileName(written) : std::string(written);
    // The test runs on the converted name, so a last component "..exe" (which becomes ".") or
    // ".exe" (which becomes "") is refused as well. Doubled or trailing separators produce an
    // empty part and are refused too.
    if (part.empty() || part == "." || part == "..") return {};
    if (end == std::string_view::npos) {
      out += part;
      return out;
    }
    out += part;
    out += '/';
    at = end + 1;
  }
}

std::string InstallerFileName(std::string_view servInstallPath) {
  // Only '/' splits the path; a name still holding '\' is refused below rather than split.
  const size_t slash = servInstallPath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? servInstallPath : servInstallPath.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return std::string(name);
}

bool InstallFileAtomically(const std::string& source, const std::string& target) {
  // O_NOFOLLOW makes open fail when source itself is a symbolic link; O_NONBLOCK keeps it from
  // waiting on a FIFO, which the regular-file check then rejects.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  return in.valid() && InstallFileAtomically(in.get(), target);
}

bool InstallFileAtomically(int source, const std::string& target) {
  struct stat st {};
  if (source < 0 || ::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const size_t slash = target.rfind('/');
  // dir keeps its trailing '/', which MakeDirectories skips.
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  if (!MakeDirectories(dir)) return false;
  std::vector<char> name(target.begin(), target.end());
  const std::string suffix = ".installing.XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  // mkostemp replaces the six X with a unique name and creates the file exclusively, so an
  // existing file is never reused.
  platform::UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.valid()) return false;
  const std::string temporary(name.data());
  // The mode is set and the data synced before the rename, so whatever appears at target is
  // complete and executable.
  const bool written = CopyAll(source, out.get()) && ::fchmod(out.get(), 0755) == 0 && ::fsync(out.get()) == 0;
  out.reset();
  // The temporary file is closed first, then renamed over the target; on any failure it is
  // unlinked so no partial file stays beside the target.
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename itself durable. A failure here does not undo an install
  // that has already happened.
  if (folder.valid()) ::fsync(folder.get());
  return true;
}

void EndProgramInstances(const std::string& path, int graceMs) {
  std::vector<pid_t> running;
  const std::string proc = platform::ProcRoot();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc.c_str()), ::closedir);
  if (!dir) return;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only numeric entries are processes. This process is skipped, so a program replacing its own
    // file does not end itself.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    char target[4096];
    const std::string link = proc + "/" + e->d_name + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // Processes whose link cannot be read are skipped; the match is exact on the whole path.
    if (std::string_view(target, static_cast<size_t>(n)) == path) running.push_back(static_cast<pid_t>(pid));
  }
  if (running.empty()) return;
  for (pid_t pid : running) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    bool alive = false;
    // Signal 0 only tests whether the pid still exists.
    for (pid_t pid : running) alive = alive || ::kill(pid, 0) == 0;
    if (!alive) return;
    // Polls every 50 ms. With graceMs of 0 or less, the first check that finds one still alive is
    // followed by SIGKILL.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : running) ::kill(pid, SIGKILL);
}
