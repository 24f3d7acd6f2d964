/*
 * Opens a libnl socket and connects it to the kernel's rtnetlink routing family.
 */
#include "platform/netlink_socket.h"

#include <linux/netlink.h>
#include <netlink/netlink.h>

namespace platform {

NlSocket OpenRouteSocket() {
  NlSocket sock(nl_socket_alloc());
  // A socket that cannot be connected is freed with its owner here, so the caller only ever sees a
  // connected socket or null.
  if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return nullptr;
  return sock;
}

}  // namespace platform
