#include "platform/lock_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/event_folder.h"
#include "platform/thread.h"

namespace platform {
namespace {

// A taker that cannot be woken when the holder lets go looks in this often.
constexpr uint32_t kPollMs = 5;
// A taker that is woken still looks in this often, should a wake-up go missing.
constexpr uint32_t kWatchedPollMs = 100;
// Readable by no one else: no other user can open the file, so none can lock it.
constexpr mode_t kLockFileMode = 0600;

// A lock file that no one but its owner, root or this user, can open.
bool OwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) && (st.st_mode & 077) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Each thread's own watcher: closing one waits for the kernel, and a taker that closed
// its own watcher before looking again would be late for the lock. A forked child makes
// its own: with the parent's, each would take the other's wake-ups and remove the
// other's watch of a file both wait for.
int ThreadWatcher() {
  thread_local UniqueFd watcher;
  thread_local pid_t owner = 0;
  if (owner != ::getpid()) {
    owner = ::getpid();
    watcher.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  }
  return watcher.get();
}

void DropEvents(int watcher) {
  alignas(inotify_event) char events[4096];
  while (::read(watcher, events, sizeof events) > 0) {}
}

// Wakes a taker when the holder of the lock file it opened lets go: the holder removes
// the file and closes it. A taker that only looked in now and then would be starved by a
// holder that takes the lock again the moment it lets go; woken, it is there first.
class LetGoWatch {
 public:
  explicit LetGoWatch(int lockFd) : watcher_(ThreadWatcher()) {
    if (watcher_ < 0) return;
    DropEvents(watcher_);  // of files watched before
    // The open descriptor's own file, whatever stands at its name by now.
    const std::string self = "/proc/self/fd/" + std::to_string(lockFd);
    watch_ = ::inotify_add_watch(watcher_, self.c_str(), IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF);
  }
  ~LetGoWatch() {
    if (watch_ >= 0) ::inotify_rm_watch(watcher_, watch_);
  }
  LetGoWatch(const LetGoWatch&) = delete;
  LetGoWatch& operator=(const LetGoWatch&) = delete;

  // Waits at most waitMs for a sign of the holder letting go.
  void Wait(uint32_t waitMs) {
    if (watch_ < 0) {
      SleepMs(std::min(waitMs, kPollMs));
      return;
    }
    pollfd p{watcher_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(waitMs, kWatchedPollMs))) > 0) DropEvents(watcher_);
  }

 private:
  int watcher_;
  int watch_ = -1;
};

}  // namespace

LockFile::~LockFile() {
  if (!held()) return;
  // Only while the name is still this file: nobody else removes it while it is held.
  struct stat opened, named;
  if (::fstat(fd_.get(), &opened) == 0 && ::fstatat(folder_.get(), leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(opened, named))
    ::unlinkat(folder_.get(), leaf_.c_str(), 0);
}

bool LockFile::Take(int folderFd, std::string_view leaf, uint32_t waitMs) {
  if (held() || leaf.empty() || leaf.find('/') != std::string_view::npos) return false;
  folder_.reset(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  if (!folder_.valid()) return false;
  leaf_ = leaf;
  const uint64_t until = TickCount64() + waitMs;
  for (;;) {
    // Non-blocking: whatever stands at the name is never waited on when opened.
    UniqueFd fd(::openat(folder_.get(), leaf_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         kLockFileMode));
    struct stat opened;
    // Anything else at the name (only root could have put it in this folder) is no lock
    // and is left for root to look at: a file that others may open would be none.
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !OwnLockFile(opened)) return false;
    bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked) {
      // Watched before the next look, so a holder letting go in between still wakes it.
      LetGoWatch watch(fd.get());
      for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
          locked = true;
          break;
        }
        const int error = errno;
        const uint64_t now = TickCount64();
        if ((error != EWOULDBLOCK && error != EINTR) || now >= until) return false;
        watch.Wait(static_cast<uint32_t>(until - now));
        // A holder removes the file once it is done with what it locked: the lock is
        // free from then on, not only once the holder has closed the file.
        if (!NameIs(opened)) break;
      }
    }
    if (locked && NameIs(opened)) {
      fd_ = std::move(fd);
      return true;
    }
    // The holder we waited for removed the file as it let go: the lock is whatever file
    // stands at the name now.
    if (TickCount64() >= until) return false;
  }
}

bool LockFile::NameIs(const struct stat& opened) const {
  struct stat named;
  return ::fstatat(folder_.get(), leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named);
}

bool LockFile::TakeForFolder(std::string_view purpose, const std::string& folder, uint32_t waitMs) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  UniqueFd events = OpenEventFolder(true);
  if (!events.valid()) return false;
  const std::string leaf = std::string(purpose) + "." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) +
                           ".lock";
  return Take(events.get(), leaf, waitMs);
}

}  // namespace platform
