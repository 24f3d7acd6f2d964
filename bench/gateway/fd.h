#pragma once
// Descriptors of the benchmark gateway: owned, closed once, and waited on together
// with the gateway's stop descriptor, so that every wait ends when the gateway stops.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace benchgw {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Waits until one of fds is ready for its events or stopFd is readable, at most
// timeoutMs (-1: no limit). False when the stop descriptor woke it.
inline bool WaitReady(int stopFd, pollfd* fds, int count, int timeoutMs = -1) {
  constexpr int kMaxFds = 4;
  pollfd all[kMaxFds + 1];
  all[0] = {stopFd, POLLIN, 0};
  for (int i = 0; i < count && i < kMaxFds; ++i) all[i + 1] = fds[i];
  for (;;) {
    int r = ::poll(all, static_cast<nfds_t>(count + 1), timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (all[0].revents != 0) return false;
    for (int i = 0; i < count && i < kMaxFds; ++i) fds[i].revents = all[i + 1].revents;
    return true;
  }
}

}  // namespace benchgw
