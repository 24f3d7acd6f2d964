#include "support/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

StandardErrorTo::StandardErrorTo(const std::string& file) : saved_(::dup(STDERR_FILENO)) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

StandardErrorTo::~StandardErrorTo() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

}  // namespace testsupport
