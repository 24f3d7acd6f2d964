#include "support/no_free_descriptors.h"

#include <unistd.h>

#include "platform/thread.h"

namespace testsupport {

namespace {
constexpr rlim_t kLoweredLimit = 256;
}

NoFreeDescriptors::NoFreeDescriptors() {
  {
    // The sanitizers check a thread's first start with descriptors of their own: that
    // is done now, while there are some.
    platform::Thread warmUp;
    if (warmUp.Start([] {})) warmUp.Join(platform::kInfinite);
  }
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  rlimit low = saved_;
  if (low.rlim_cur > kLoweredLimit) low.rlim_cur = kLoweredLimit;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
  ok_ = true;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
}

NoFreeDescriptors::~NoFreeDescriptors() {
  for (int fd : taken_) ::close(fd);
  if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace testsupport
