#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/event_folder.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr uint32_t kPollMs = 5;
// Readable by no one else: no other user can open the file, so none can lock it.
constexpr mode_t kLockFileMode = 0600;

// A lock file that no one but its owner, root or this user, can open.
bool OwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && TrustedOwner(st.st_uid) && (st.st_mode & 077) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || TickCount64() >= until) return false;
      SleepMs(kPollMs);
    }
    struct stat named;
    if (::fstatat(folder_.get(), leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
      fd_ = std::move(fd);
      return true;
    }
    // The holder we waited for removed the file as it let go.
    if (TickCount64() >= until) return false;
  }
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
