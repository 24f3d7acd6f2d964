/*
 * Waits with poll on a socket, together with the stop object's descriptor when there is one.
 * ConnectWithin starts a non-blocking connect and then uses WaitSocketReady for writability. After
 * that it reads SO_ERROR, so the result is the connect's own outcome.
 */
#include "platform/socket_wait.h"

#include <poll.h>

#include <cerrno>

#include "platform/thread.h"

namespace platform {

SocketWaitResult WaitSocketReady(int fd, short events, uint32_t limitMs, const Waitable* stop) {
  if (fd < 0) return SOCKET_WAIT_FAILED;
  // The second slot counts only when stop is given, since poll is passed count entries.
  pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (stop != nullptr) {
    fds[1].fd = stop->fd();
    if (fds[1].fd < 0) return SOCKET_WAIT_FAILED;
    count = 2;
  }
  // The deadline is fixed once, so a retry after EINTR waits only for the time that is left: with
  // a 500 ms limit, an interruption at 200 ms leaves 300 ms.
  const uint64_t deadline = TickCount64() + limitMs;
  for (;;) {
    // A timeout of -1 makes poll wait without limit, which is what limitMs 0 means.
    int timeout = -1;
    if (limitMs != 0) {
      uint64_t now = TickCount64();
      if (now >= deadline) return SOCKET_WAIT_TIMEOUT;
      timeout = static_cast<int>(deadline - now);
    }
    int r = ::poll(fds, count, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SOCKET_WAIT_FAILED;
    }
    if (r == 0) return SOCKET_WAIT_TIMEOUT;
    // The stop wins when both are ready: a thread told to stop does no more work.
    if (count == 2 && fds[1].revents != 0) return SOCKET_WAIT_ABORTED;
    // POLLNVAL means fd is not open. Errors and hang-ups still count as ready, for the caller to
    // read.
    if (fds[0].revents & POLLNVAL) return SOCKET_WAIT_FAILED;
    return SOCKET_READY;
  }
}

int ConnectWithin(int fd, const sockaddr* address, socklen_t length, uint32_t limitMs, const Waitable* stop) {
  if (fd < 0) return EBADF;
  int r;
  do {
    // The connect is retried after EINTR until it returns a result.
    r = ::connect(fd, address, length);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  // EINTR after the first attempt leaves the connect running, as EINPROGRESS does.
  if (errno != EINPROGRESS && errno != EALREADY) return errno;
  switch (WaitSocketReady(fd, POLLOUT, limitMs, stop)) {
    case SOCKET_READY:
      break;
    case SOCKET_WAIT_TIMEOUT:
      return ETIMEDOUT;
    case SOCKET_WAIT_ABORTED:
      return ECANCELED;
    default:
      // The wait failed; errno is used when it is set, else EBADF.
      return errno != 0 ? errno : EBADF;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR holds the connect's result: 0 when connected, else an errno such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace platform
