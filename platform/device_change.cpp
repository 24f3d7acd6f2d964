/*
 * Turns kernel device uevents, read from a non-blocking netlink socket, into the two device-change
 * codes: the constructor opens and binds the socket, Next drains it until a message classifies,
 * and DeviceChangeEventOf classifies each message.
 */
#include "platform/device_change.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

namespace platform {
namespace {

constexpr int kKernelEventGroup = 1;
constexpr size_t kMessageBufferSize = 8192;

}  // namespace

uint32_t DeviceChangeEventOf(std::span<const char> message) {
  // The header is the first zero-terminated text: "<action>@<device path>".
  std::string_view all(message.data(), message.size());
  std::string_view header = all.substr(0, all.find('\0'));
  size_t at = header.find('@');
  // An empty action or path, or a path not starting with '/', is no event: "add@" or "add@x" give
  // 0.
  if (at == std::string_view::npos || at == 0 || at + 1 >= header.size() || header[at + 1] != '/') return 0;
  std::string_view action = header.substr(0, at);
  for (char c : action)
    if (c < 'a' || c > 'z') return 0;
  // Any other lowercase action, such as "add" or "change", counts as a node change.
  return action == "remove" ? kDbtDeviceRemoveComplete : kDbtDevNodesChanged;
}

DeviceChangeMonitor::DeviceChangeMonitor() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!fd.valid()) return;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kKernelEventGroup;
  // On failure fd_ stays invalid, so valid() is false and Next returns 0.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  fd_ = std::move(fd);
}

uint32_t DeviceChangeMonitor::Next() {
  if (!fd_.valid()) return 0;
  char buffer[kMessageBufferSize];
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
    // Nothing waiting or a receive error ends the drain with 0.
    if (n <= 0) return 0;
    // Only the kernel's own messages count, whole ones.
    if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC)) continue;
    uint32_t event = DeviceChangeEventOf(std::span<const char>(buffer, static_cast<size_t>(n)));
    if (event != 0) return event;
  }
}

}  // namespace platform
