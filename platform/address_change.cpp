/*
 * Implements the address-change notifier as a Waitable whose fd() is the netlink socket while
 * armed and a never-signalled eventfd otherwise. Request opens and binds the socket on first use,
 * keeps it open afterwards, drops queued messages and arms. OnSignalled and Cancel only disarm, so
 * each signal needs a new Request.
 */
#include "platform/address_change.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

AddressChangeNotifier::AddressChangeNotifier() {
  // The counter starts at 0 and nothing writes it, so waiting on it never wakes.
  idleFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AddressChangeNotifier::~AddressChangeNotifier() {
  if (netlinkFd_ >= 0) ::close(netlinkFd_);
  if (idleFd_ >= 0) ::close(idleFd_);
}

bool AddressChangeNotifier::Request() {
  if (netlinkFd_ < 0) {
    netlinkFd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlinkFd_ < 0) {
      lastError_ = errno;
      return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joins the IPv4 and IPv6 address groups only, so link and route changes are not delivered.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(netlinkFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      lastError_ = errno;
      ::close(netlinkFd_);
      netlinkFd_ = -1;
      return false;
    }
  }
  // Changes before this request were reported by the previous one, if anybody asked.
  char drain[8192];
  // Non-blocking reads empty the queue. The loop ends on 0, EAGAIN or any error.
  while (::recv(netlinkFd_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  armed_ = true;
  return true;
}

void AddressChangeNotifier::Cancel() { armed_ = false; }

int AddressChangeNotifier::fd() const { return armed_ && netlinkFd_ >= 0 ? netlinkFd_ : idleFd_; }

bool AddressChangeNotifier::OnSignalled() {
  // One notification per request, as the system gives it.
  armed_ = false;
  return true;
}

}  // namespace platform
