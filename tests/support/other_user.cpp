/*
 * Runs code as another user in forked children and prepares the files such tests act on. RunAsUser
 * waits for its child's exit code. UserProcess instead gets the body's result over one pipe and
 * keeps the child alive, blocked on a second pipe, until the object is destroyed. The lock holder,
 * the shared temporary folder and DesktopUserStart set up what those children meet.
 */
#include "support/other_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "support/temp_tree.h"

namespace testsupport {
namespace {

// How long UserProcess waits for the child's report, in milliseconds.
constexpr int kReportWaitMs = 30000;

bool DropTo(const UserIds& user) {
  // Groups first, then gid, then uid: once setresuid has dropped root, groups and gid can no
  // longer be changed. The geteuid check confirms the switch.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0 && ::geteuid() == user.uid;
}

// Opens path and takes its lock; the descriptor is kept open (the holder's process
// ends with it). Non-blocking: a FIFO is not waited on, nor a lock someone holds.
bool HoldLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

int RunAsUser(const UserIds& user, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // 255 marks a failed drop, which the parent maps to -1; _exit skips the atexit handlers and
    // static destructors of the copied parent state.
    if (!DropTo(user)) ::_exit(255);
    // Only the low byte of the result survives, so a body returning 255 also reads as -1.
    int result = body();
    ::_exit(result & 0xff);
  }
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // E.g. a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

UserProcess::UserProcess(const UserIds& user, const std::function<int()>& body) : UserProcess(&user, body) {}

UserProcess::UserProcess(const std::function<int()>& body) : UserProcess(nullptr, body) {}

UserProcess::UserProcess(const UserIds* user, const std::function<int()>& body) {
  int report[2], release[2];
  // report carries the body's result from child to parent; release keeps the child alive until the
  // parent closes its write end.
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  // When fork fails, pid_ is -1: the parent's code below still closes its pipe ends, and result_
  // stays -1.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(release[1]);
    // 255 stands for a failed drop of rights.
    unsigned char result = 255;
    if (!user || DropTo(*user)) result = static_cast<unsigned char>(body() & 0xff);
    (void)!::write(report[1], &result, 1);
    char byte;
    // Blocks until the parent closes release_ (read returns 0) or the parent ends; until then
    // whatever body made stays open.
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {}
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  // Kept even when fork failed; the destructor closes it.
  release_ = release[1];
  if (pid_ > 0) {
    pollfd p{report[0], POLLIN, 0};
    unsigned char result = 255;
    // A timeout, a missing byte or a report of 255 leaves result_ at -1.
    if (::poll(&p, 1, kReportWaitMs) == 1 && ::read(report[0], &result, 1) == 1 && result != 255)
      result_ = result;
  }
  ::close(report[0]);
}

UserProcess::~UserProcess() {
  // Closing release_ first lets a child that reported finish its read and exit, so the waitpid
  // below returns.
  if (release_ >= 0) ::close(release_);
  if (pid_ <= 0) return;
  // A child that never reported may still be in its body.
  if (result_ < 0) ::kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the child so it leaves no zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

std::function<int()> HoldEveryLockItCanOpen(std::vector<std::string> paths) {
  // paths is captured by copy, so the body stays valid after the caller's vector is gone.
  return [paths] {
    int held = 0;
    for (size_t i = 0; i < paths.size(); ++i)
      if (HoldLock(paths[i]) && i < 7) held |= 1 << i;
    // Then what is in the folders (a path named above is locked already).
    for (size_t i = 0; i < paths.size(); ++i) {
      DIR* folder = ::opendir(paths[i].c_str());
      if (!folder) continue;
      while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // Locks on entries are not counted in held.
        if (name != "." && name != "..") HoldLock(paths[i] + "/" + name);
      }
      ::closedir(folder);
    }
    return held;
  };
}

std::string MakeSharedTempFolder(const std::string& parent) {
  std::string base = parent;
  if (!base.empty() && base.back() != '/') base += '/';
  ::chmod(base.c_str(), 0711);
  std::string shared = base + "shared-tmp";
  ::mkdir(shared.c_str(), 0777);
  ::chmod(shared.c_str(), 01777);
  return shared + "/";
}

bool GiveTo(const std::string& path, const UserIds& user, mode_t mode) {
  // lchown changes a symbolic link itself, not its target; chmod then follows the path.
  return ::lchown(path.c_str(), user.uid, user.gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

DesktopUserStart::DesktopUserStart(const std::string& tree) {
  std::string base = tree;
  if (!base.empty() && base.back() != '/') base += '/';
  home_ = base + "home/";
  const std::string etc = base + "etc";
  ::mkdir(home_.c_str(), 0700);
  ::mkdir(etc.c_str(), 0755);
  // The passwd line of corvane-desktop: ids from kDesktopUser, an empty comment field, the home
  // without its trailing '/', and /bin/sh.
  WriteFileBytes(etc + "/passwd", "root:x:0:0:root:/root:/bin/bash\n"
                                  "corvane-desktop:x:" + std::to_string(kDesktopUser.uid) + ":" +
                                      std::to_string(kDesktopUser.gid) + "::" + home_.substr(0, home_.size() - 1) +
                                      ":/bin/sh\n");
  // ok_ rests on tree becoming passable and on the home being given to the desktop user; GiveTo
  // fails when the home is missing.
  ok_ = ::chmod(base.c_str(), 0711) == 0 && GiveTo(home_, kDesktopUser, 0700);
  platform::SetEtcRoot(etc);
  ::setenv("PKEXEC_UID", std::to_string(kDesktopUser.uid).c_str(), 1);
  // These variables of the test's own environment are removed while the object lives, leaving
  // PKEXEC_UID.
  for (const char* v : {"SUDO_UID", "CORVANE_HOME_DIR", "XDG_CONFIG_HOME"}) ::unsetenv(v);
}

DesktopUserStart::~DesktopUserStart() {
  ::unsetenv("PKEXEC_UID");
  // An empty path sets the etc root back.
  platform::SetEtcRoot("");
}

}  // namespace testsupport
