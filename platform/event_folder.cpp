#include "platform/event_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

// Everyone reaches the event sockets; only the folder's owner makes or removes entries.
constexpr mode_t kEventFolderMode = 0755;

// A folder in which no one but root (or this user) can put or swap an entry.
bool TrustedFolder(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

UniqueFd OpenEventFolder(bool create) {
  std::string folder = EventFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  bool made = false;
  if (create) {
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeFolders(folder.substr(0, slash));
    made = ::mkdir(folder.c_str(), kEventFolderMode) == 0;
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {};
  // Past the umask, so that other users can reach the sockets.
  if (made) ::fchmod(fd.get(), kEventFolderMode);
  if (!TrustedFolder(fd.get())) {
    // Its callers tell why they could not make a name in it.
    errno = EPERM;
    return {};
  }
  return fd;
}

}  // namespace platform
