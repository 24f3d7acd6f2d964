#pragma once
// While an object of this class lives, the process has no free file descriptor: what
// needs a new one (a thread's start, an event, a socket) fails as on an exhausted
// system. The soft limit is lowered for the time, so that few descriptors are taken.
#include <sys/resource.h>

#include <vector>

namespace testsupport {

class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ok_ = false;
};

}  // namespace testsupport
