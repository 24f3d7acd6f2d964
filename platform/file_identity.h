#pragma once
// Acting on files as another user, on the calling thread only (the filesystem user and
// group ids). The client runs as root; what it deletes or writes in a user's home is
// then limited to what that user may do there, and what it creates belongs to them.
#include <sys/types.h>

namespace platform {

class ScopedFileIdentity {
 public:
  // Takes the identity of the owner of path (when it is another user than the thread's
  // own); the thread keeps its own when path cannot be read. active() tells which.
  explicit ScopedFileIdentity(const char* path);
  ~ScopedFileIdentity();
  ScopedFileIdentity(const ScopedFileIdentity&) = delete;
  ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace platform
