#pragma once
// A test's own sockets on the loopback address of either family.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/unique_fd.h"

namespace testsupport {

// The IPv4 socket address of a dotted address and a port (host order).
sockaddr_in Ipv4Address(const char* address, uint16_t port);

// Binds fd to the loopback address of family (AF_INET or AF_INET6) on a port the
// kernel picks; that port, or 0 when fd could not be bound.
uint16_t BindLoopback(int fd, int family);

// A port of 127.0.0.1 for sockets of type (SOCK_STREAM, SOCK_DGRAM) that nothing
// holds: the kernel gave it to a socket that is closed again.
uint16_t UnusedLoopbackPort(int type);

// A listening TCP socket on the loopback address of family; its connections are never
// accepted, only queued up to backlog.
class LoopbackListener {
 public:
  explicit LoopbackListener(int family = AF_INET, int backlog = 4);
  bool ok() const { return fd_.valid() && port_ != 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Stops listening; connections still queued are reset.
  void Close() { fd_.reset(); }

 private:
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
