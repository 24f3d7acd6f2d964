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

// Whether the error-queue message names peer (address and port) as the destination of
// the datagram it is about.
bool NamesPeer(const msghdr& message, const sockaddr_storage& peer) {
  if (message.msg_name == nullptr) return false;
  const auto* named = static_cast<const sockaddr*>(message.msg_name);
  if (peer.ss_family == AF_INET && message.msg_namelen >= sizeof(sockaddr_in) && named->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(named);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&peer);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6 && message.msg_namelen >= sizeof(sockaddr_in6) && named->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(named);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&peer);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

void SentSequences::Note(uint32_t next, uint64_t nowMs) {
  // Numbers noted ahead of a batch that did not all go are not taken back.
  if (static_cast<int32_t>(next - lastNext_) < 0) next = lastNext_;
  // The oldest kept is what had been sent when the span before this one started: each
  // datagram stays recent for one to two spans of sending.
  if (nowMs - spanStartMs_ >= kSentSequenceSpanMs) {
    next_.store(next, std::memory_order_relaxed);
    oldest_.store(spanFirst_, std::memory_order_release);
    spanFirst_ = lastNext_;
    spanStartMs_ = nowMs;
  } else {
    next_.store(next, std::memory_order_relaxed);
  }
  lastNext_ = next;
}

void SentSequences::Restart() {
  // Nothing recent until the first note: the range [0, 0) is empty.
  next_.store(0, std::memory_order_relaxed);
  oldest_.store(0, std::memory_order_release);
  spanStartMs_ = 0;
  spanFirst_ = 0;
  lastNext_ = 0;
}

bool SentSequences::Recent(uint32_t sequence) const {
  // The oldest first: the last sent read after it is no older than it.
  const uint32_t oldest = oldest_.load(std::memory_order_acquire);
  const uint32_t next = next_.load(std::memory_order_relaxed);
  return sequence - oldest < next - oldest;
}

void PathMtuReports::Lower(std::atomic<uint32_t>& smallest, uint32_t mtu, platform::Event& noted) {
  if (mtu == 0) return;
  uint32_t now = smallest.load(std::memory_order_relaxed);
  while (now == 0 || mtu < now) {
    if (smallest.compare_exchange_weak(now, mtu, std::memory_order_relaxed)) {
      noted.Set();
      return;
    }
  }
}

void PathMtuReports::NoteLink(uint32_t linkMtu) { Lower(link_, linkMtu, noted_); }
void PathMtuReports::NotePath(uint32_t pathMtu) { Lower(path_, pathMtu, noted_); }

PathMtuReports::Noted PathMtuReports::Take() {
  Noted noted;
  noted.link = link_.exchange(0, std::memory_order_relaxed);
  noted.path = path_.exchange(0, std::memory_order_relaxed);
  return noted;
}

void PathMtuReports::FollowAssociation(const uint8_t* spi) {
  // No report counts while the association changes hands.
  spiKnown_.store(false, std::memory_order_release);
  sent_.Restart();
  uint32_t value = 0;
  std::memcpy(&value, spi, kSpiBytes);
  spi_.store(value, std::memory_order_relaxed);
  spiKnown_.store(true, std::memory_order_release);
}

bool PathMtuReports::QuotesOwnDatagram(std::span<const uint8_t> quoted) const {
  // The tunnel's header: SPI, then the sequence number, both in network byte order.
  if (quoted.size() < kSpiBytes + 4 || !spiKnown_.load(std::memory_order_acquire)) return false;
  const uint32_t spi = spi_.load(std::memory_order_relaxed);
  if (std::memcmp(quoted.data(), &spi, kSpiBytes) != 0) return false;
  const uint8_t* s = quoted.data() + kSpiBytes;
  const uint32_t sequence = (uint32_t{s[0]} << 24) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 8) | s[3];
  return sent_.Recent(sequence);
}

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

void NotePathReports(const msghdr& message, std::span<const uint8_t> quoted, const sockaddr_storage& peer,
                     PathMtuReports* reports) {
  const auto* control = static_cast<const uint8_t*>(message.msg_control);
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    // Only what arrived is read: a message longer than the bytes left ends the walk.
    const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(c) - control);
    if (c->cmsg_len > message.msg_controllen - at) break;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err report;
    std::memcpy(&report, CMSG_DATA(c), sizeof report);
    const uint32_t mtu = PathMtuOfReport(c->cmsg_level, c->cmsg_type, report);
    if (mtu == 0) continue;
    // The kernel's refusal of a send: no one else can make one.
    if (report.ee_origin == SO_EE_ORIGIN_LOCAL) {
      reports->NoteLink(mtu);
      continue;
    }
    if (NamesPeer(message, peer) && reports->QuotesOwnDatagram(quoted))
      reports->NotePath(mtu);
    else
      reports->NoteIgnored();
  }
}

int DrainSocketReports(int socket, PathMtuReports* reports, int* pendingError) {
  // The report counts only about a datagram to the socket's peer, the gateway.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) peer.ss_family = AF_UNSPEC;
  // The start of the datagram a report is about: enough for the tunnel's header. Only
  // the bytes of the entry read are checked, never what an earlier entry left behind.
  uint8_t data[64];
  alignas(cmsghdr) uint8_t control[512];
  int read = 0;
  for (; read < kMaxReportsPerDrain; ++read) {
    sockaddr_storage destination{};
    iovec vector{data, sizeof data};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) break;
    const size_t quoted = std::min(static_cast<size_t>(n), sizeof data);
    if (reports != nullptr) NotePathReports(message, std::span<const uint8_t>(data, quoted), peer, reports);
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
