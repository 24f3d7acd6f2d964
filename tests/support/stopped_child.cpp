/*
 * Finds processes by scanning /proc, and lists the open descriptors of a process. FindStoppedChild
 * combines the two: it waits for a stopped descendant of a given parent that runs as a given user,
 * records its descriptors, and optionally resumes it.
 */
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

// Empty if the fd folder cannot be opened, for example when the process is gone or not ours to
// read. A descriptor whose link cannot be read maps to "?".
Descriptors DescriptorsOf(pid_t pid) {
  Descriptors held;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return held;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    // readlink does not add a terminator, so only n bytes are used.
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

// What /proc says of pid ("pid (name) state ppid ...": the name may hold anything but
// ends at the last ')'); pid -1 when it is gone.
ProcessSeen Seen(pid_t pid) {
  ProcessSeen seen;
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string stat = FileExists(folder + "/stat") ? ReadFileBytes(folder + "/stat") : "";
  const size_t open = stat.find('('), close = stat.rfind(')');
  struct stat st;
  // "x)" is followed by " S ppid", so close + 2 is the state letter and close + 4 is where the
  // parent number starts; the size check keeps both reads in range.
  if (open == std::string::npos || close == std::string::npos || stat.size() < close + 4 ||
      ::stat(folder.c_str(), &st) != 0)
    return seen;
  seen.pid = pid;
  seen.name = stat.substr(open + 1, close - open - 1);
  seen.state = stat[close + 2];
  seen.parent = std::atoi(stat.c_str() + close + 4);
  // The owner of the /proc/<pid> folder is used as the process's user.
  seen.uid = st.st_uid;
  return seen;
}

// Whether pid descends from ancestor within a few generations.
bool DescendsFrom(pid_t pid, pid_t ancestor) {
  // At most four steps up, and never past pid 1. A grandchild matches on the second step.
  for (int generation = 0; generation < 4 && pid > 1; ++generation) {
    pid = Seen(pid).parent;
    if (pid == ancestor) return true;
  }
  return false;
}

}  // namespace

pid_t WaitForProcess(const std::function<bool(const ProcessSeen&)>& match, uint32_t waitMs) {
  // The deadline is checked only after a full scan, so even waitMs 0 scans once. The first match
  // in directory order is returned, or -1 after the deadline.
  for (uint64_t end = platform::TickCount64() + waitMs;;) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (dirent* e = proc ? ::readdir(proc.get()) : nullptr) {
      // Only names starting with 1 to 9 are processes; other /proc entries are skipped.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const ProcessSeen seen = Seen(std::atoi(e->d_name));
      if (seen.pid > 0 && match(seen)) return seen.pid;
    }
    if (platform::TickCount64() >= end) return -1;
    platform::SleepMs(5);
  }
}

StoppedChild FindStoppedChild(pid_t parent, const UserIds& user, uint32_t waitMs, bool resume) {
  StoppedChild found;
  found.pid = WaitForProcess(
      [&](const ProcessSeen& p) { return p.state == 'T' && p.uid == user.uid && DescendsFrom(p.pid, parent); },
      waitMs);
  if (found.pid > 0) {
    // Read while the process is still stopped, before any SIGCONT, so the list shows its
    // descriptors at the moment it stopped.
    found.held = DescriptorsOf(found.pid);
    if (resume) ::kill(found.pid, SIGCONT);
  }
  return found;
}

}  // namespace testsupport
