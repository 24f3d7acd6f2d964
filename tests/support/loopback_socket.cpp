/*
 * Binds sockets to the loopback address on a port the kernel picks (port 0) and reads the chosen
 * port back with getsockname. UnusedLoopbackPort and LoopbackListener both rest on BindLoopback.
 */
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace testsupport {

sockaddr_in Ipv4Address(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

uint16_t BindLoopback(int fd, int family) {
  if (fd < 0) return 0;
  sockaddr_storage storage{};
  // One sockaddr_storage serves either family; only the view for family is filled and passed.
  auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
  socklen_t length = 0;
  if (family == AF_INET6) {
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    length = sizeof *a6;
  } else {
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a4;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  // getsockname replaces the zero port with the assigned one; length starts as the size of the
  // family's address.
  if (::bind(fd, address, length) != 0 || ::getsockname(fd, address, &length) != 0) return 0;
  return ntohs(family == AF_INET6 ? a6->sin6_port : a4->sin_port);
}

uint16_t UnusedLoopbackPort(int type) {
  // fd closes when the call returns, so the port is free again.
  platform::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  return BindLoopback(fd.get(), AF_INET);
}

LoopbackListener::LoopbackListener(int family, int backlog)
    : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const uint16_t port = BindLoopback(fd_.get(), family);
  // port_ stays 0 when bind or listen failed, which ok() reports.
  if (port != 0 && ::listen(fd_.get(), backlog) == 0) port_ = port;
}

}  // namespace testsupport
