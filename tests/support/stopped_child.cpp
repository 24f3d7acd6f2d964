#include "support/stopped_child.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/thread.h"
#include "support/temp_tree.h"

namespace testsupport {

Descriptors DescriptorsOf(pid_t pid) {
  Descriptors held;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return held;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    held[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  return held;
}

std::string DescriptorsText(const Descriptors& held) {
  std::string text;
  for (const auto& [fd, target] : held) text += std::to_string(fd) + " -> " + target + "\n";
  return text;
}

namespace {

// The parent of pid as its stat says ("pid (name) state ppid ...": the name may hold
// anything but ends at the last ')'), or -1.
pid_t ParentOf(pid_t pid, char* state) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string stat = FileExists(folder + "/stat") ? ReadFileBytes(folder + "/stat") : "";
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.size() < close + 4) return -1;
  if (state) *state = stat[close + 2];
  return std::atoi(stat.c_str() + close + 4);
}

// Whether pid descends from ancestor within a few generations.
bool DescendsFrom(pid_t pid, pid_t ancestor) {
  for (int generation = 0; generation < 4 && pid > 1; ++generation) {
    pid = ParentOf(pid, nullptr);
    if (pid == ancestor) return true;
  }
  return false;
}

}  // namespace

StoppedChild FindStoppedChild(pid_t parent, const UserIds& user, uint32_t waitMs, bool resume) {
  StoppedChild found;
  for (uint64_t end = platform::TickCount64() + waitMs; found.pid < 0 && platform::TickCount64() < end;) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (dirent* e = proc ? ::readdir(proc.get()) : nullptr) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string folder = std::string("/proc/") + e->d_name;
      char state = '?';
      const pid_t pid = std::atoi(e->d_name);
      if (ParentOf(pid, &state) < 0 || state != 'T' || !DescendsFrom(pid, parent)) continue;
      struct stat st;
      if (::stat(folder.c_str(), &st) != 0 || st.st_uid != user.uid) continue;
      found.pid = std::atoi(e->d_name);
      found.held = DescriptorsOf(found.pid);
      if (resume) ::kill(found.pid, SIGCONT);
      break;
    }
    if (found.pid < 0) platform::SleepMs(5);
  }
  return found;
}

}  // namespace testsupport
