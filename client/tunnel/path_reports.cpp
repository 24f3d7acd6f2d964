#include "client/tunnel/path_reports.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/net/ip_header.h"
#include "platform/ip_helper.h"

namespace {

// The least path MTU the kernel takes from an IPv4 report: its default route.min_pmtu
// (for IPv6 the minimum link MTU). A report of less (a forged one, or an old router's
// zero) gives the kernel's own floor, never a smaller adapter.
constexpr uint32_t kLeastIpv4PathMtu = 552;

}  // namespace

void PathMtuReports::Note(uint32_t pathMtu) {
  if (pathMtu == 0) return;
  uint32_t now = smallest_.load(std::memory_order_relaxed);
  while (now == 0 || pathMtu < now) {
    if (smallest_.compare_exchange_weak(now, pathMtu, std::memory_order_relaxed)) {
      noted_.Set();
      return;
    }
  }
}

uint32_t PathMtuReports::Take() { return smallest_.exchange(0, std::memory_order_relaxed); }

uint32_t PathMtuOfReport(int level, int type, const sock_extended_err& report) {
  const bool ipv4 = level == SOL_IP && type == IP_RECVERR;
  const bool ipv6 = level == SOL_IPV6 && type == IPV6_RECVERR;
  if (!ipv4 && !ipv6) return 0;
  bool tooBig = false;
  switch (report.ee_origin) {
    case SO_EE_ORIGIN_ICMP:
      tooBig = report.ee_type == ICMP_DEST_UNREACH && report.ee_code == ICMP_FRAG_NEEDED;
      break;
    case SO_EE_ORIGIN_ICMP6:
      tooBig = report.ee_type == ICMP6_PACKET_TOO_BIG;
      break;
    case SO_EE_ORIGIN_LOCAL:
      tooBig = report.ee_errno == EMSGSIZE;
      break;
    default:
      break;
  }
  if (!tooBig || report.ee_info == 0) return 0;
  return std::max(report.ee_info, ipv6 ? kIpv6MinimumMtu : kLeastIpv4PathMtu);
}

void NotePathReports(const msghdr& message, PathMtuReports* reports) {
  const auto* control = static_cast<const uint8_t*>(message.msg_control);
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    // Only what arrived is read: a message longer than the bytes left ends the walk.
    const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(c) - control);
    if (c->cmsg_len > message.msg_controllen - at) break;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err report;
    std::memcpy(&report, CMSG_DATA(c), sizeof report);
    reports->Note(PathMtuOfReport(c->cmsg_level, c->cmsg_type, report));
  }
}

int DrainSocketReports(int socket, PathMtuReports* reports, int* pendingError) {
  int read = 0;
  for (; read < kMaxReportsPerDrain; ++read) {
    // The datagram a report is about comes with it; its start is enough to take it off.
    uint8_t data[64];
    alignas(cmsghdr) uint8_t control[512];
    iovec vector{data, sizeof data};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    if (reports != nullptr) NotePathReports(message, reports);
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (pendingError != nullptr) *pendingError = error;
  return read;
}

uint32_t ConnectedPathMtu(int socket, int family) {
  uint32_t mtu = 0;
  return platform::GetSocketPathMtu(socket, family, &mtu) == platform::kIpErrorSuccess ? mtu : 0;
}
