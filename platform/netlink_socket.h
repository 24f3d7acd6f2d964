#pragma once
// The rtnetlink socket of libnl that the route, address and link calls use, freed
// with its owner.
#include <netlink/socket.h>

#include <memory>

namespace platform {

struct NlSocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using NlSocket = std::unique_ptr<nl_sock, NlSocketFree>;

// A socket connected to the kernel's routing tables, in the network namespace of the
// calling thread; null when none could be had.
NlSocket OpenRouteSocket();

}  // namespace platform
