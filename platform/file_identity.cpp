#include "platform/file_identity.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

ScopedFileIdentity::ScopedFileIdentity(const char* path) {
  struct stat st;
  uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  if (::stat(path, &st) != 0 || st.st_uid == uid_) return;
  // The group first: once the user id is no longer root, the group cannot be changed.
  ::setfsgid(st.st_gid);
  ::setfsuid(st.st_uid);
  active_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == st.st_uid;
  if (!active_) ::setfsgid(gid_);
}

ScopedFileIdentity::~ScopedFileIdentity() {
  if (!active_) return;
  ::setfsuid(uid_);
  ::setfsgid(gid_);
}

}  // namespace platform
