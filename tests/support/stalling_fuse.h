#pragma once
// A FUSE file system that never answers: what a local user can mount in their own home
// (fusermount) to hold a process that looks there. Once such a request has been read,
// the process that made it waits uninterruptibly, SIGKILL or not, until it is answered
// or the connection goes.
#include <sys/types.h>

#include <string>
#include <thread>

namespace testsupport {

class StallingFuse {
 public:
  // Mounts it on folder (which must exist), owned by uid and gid so that user may look
  // into it; with othersToo every user may (allow_other, which a user may set where
  // fuse.conf has user_allow_other), root included. ok() is false, with why() saying so,
  // when it could not be mounted.
  StallingFuse(const std::string& folder, uid_t uid, gid_t gid, bool othersToo = false);
  // Answers every request with an error and ends the connection: every process it
  // held goes on.
  ~StallingFuse();
  StallingFuse(const StallingFuse&) = delete;
  StallingFuse& operator=(const StallingFuse&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void Serve();
  std::string folder_;
  int device_ = -1;
  int stop_ = -1;  // an eventfd that ends Serve
  bool ok_ = false;
  std::string why_;
  std::thread server_;
};

}  // namespace testsupport
