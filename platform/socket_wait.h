#pragma once
// Bounded waits on non-blocking sockets: every wait is one poll with a time limit that
// also ends when a stop object is signalled, so a thread that works on a socket can
// always be stopped and never waits for a silent peer for ever.
#include <sys/socket.h>

#include <cstdint>

#include "platform/event.h"

namespace platform {

enum SocketWaitResult : int {
  SOCKET_READY = 0,
  SOCKET_WAIT_TIMEOUT = 1,  // the limit passed first
  SOCKET_WAIT_ABORTED = 2,  // the stop object was signalled first
  SOCKET_WAIT_FAILED = -1,  // no socket, or poll failed
};

// Waits until fd has the poll events wanted (POLLIN, POLLOUT), or an error or hang-up
// to report. limitMs 0 waits without limit; stop may be null.
SocketWaitResult WaitSocketReady(int fd, short events, uint32_t limitMs, const Waitable* stop);

// Connects the non-blocking socket fd. 0 connected, else the errno of the failure:
// ETIMEDOUT when limitMs passed first, ECANCELED when stop was signalled first.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length, uint32_t limitMs, const Waitable* stop);

}  // namespace platform
