#include "client/tunnel/raw_udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "client/core/log.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/socket_error.h"
#include "platform/thread.h"
#include "resources/strings.h"

uint16_t udpSourcePort = 0;
std::atomic<uint64_t> udpSendFailures{0};
std::atomic<uint64_t> udpReceiveFailures{0};

namespace {

int LastError() { return platform::SocketErrorFromErrno(errno); }

// Fills an IPv4 or IPv6 socket address from a numeric text: false when it is none.
bool MakeAddress(const char* text, uint16_t port, sockaddr_storage* out, socklen_t* length) {
  std::memset(out, 0, sizeof *out);
  if (std::strchr(text, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return ::inet_pton(AF_INET6, text, &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  *length = sizeof(sockaddr_in);
  return ::inet_pton(AF_INET, text, &a->sin_addr) == 1;
}

// Logs the first failure of a run of failures and counts them all, so a broken path
// does not write one line per packet.
void CountFailure(std::atomic<uint64_t>& counter, bool& inFailureRun, const char* format, int a,
                  int b = 0, int c = 0) {
  counter.fetch_add(1, std::memory_order_relaxed);
  if (inFailureRun) return;
  inFailureRun = true;
  LogError(format, a, b, c);
}

thread_local bool sendFailing = false;
thread_local bool receiveFailing = false;
thread_local bool restoreFailing = false;

// The socket buffer at the tunnel's own size. The system's maximum for the plain option is
// often far below it; the client runs as root and may pass it (a kernel that refuses
// the forced option gets the plain one).
bool SetBufferSize(int socket, int forcedOption, int option) {
  int size = kUdpSocketBufferBytes;
  return ::setsockopt(socket, SOL_SOCKET, forcedOption, &size, sizeof size) == 0 ||
         ::setsockopt(socket, SOL_SOCKET, option, &size, sizeof size) == 0;
}

// Datagrams per system call at most.
constexpr size_t kMaxBatch = 64;

// A connected UDP socket reports an ICMP error about its peer (a port-unreachable, a
// path too narrow, a host unreachable) as the error of its next call, once. The tunnel
// takes those reports from the socket's error queue instead: a failed call is made
// again, and only a second failure is the call's own.
template <typename Call>
auto PassingReports(Call call) {
  auto result = call();
  if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) result = call();
  return result;
}

// Whether the kernel may fragment the socket's datagrams. Not: they leave with DF, and
// the path MTU the kernel learns from ICMP (anyone's word: it checks no more than the
// addresses and ports quoted) limits nothing; only a datagram larger than the first
// link is refused, with EMSGSIZE and a report of the link's MTU on the error queue.
// May: no DF, cut to the path MTU the kernel knows. Every mode is set even when one
// before it failed: a restore goes as far as it can.
bool SetFragmentation(int socket, bool ipv6, bool fragment) {
  const int dontFragment = fragment ? 0 : 1;
  if (ipv6) {
    const int discover = fragment ? IPV6_PMTUDISC_DONT : IPV6_PMTUDISC_PROBE;
    const bool discovers = ::setsockopt(socket, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &discover, sizeof discover) == 0;
    const bool dontFragments =
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_DONTFRAG, &dontFragment, sizeof dontFragment) == 0;
    return discovers && dontFragments;
  }
  const int discover = fragment ? IP_PMTUDISC_DONT : IP_PMTUDISC_PROBE;
  return ::setsockopt(socket, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover) == 0;
}

// The socket's modes, set at the open: datagrams that the kernel never fragments
// (RawUdpSendFragmentable's one send aside), and ICMP errors about them on the error
// queue.
bool SetPathModes(int socket, bool ipv6) {
  const int on = 1;
  return SetFragmentation(socket, ipv6, false) &&
         (ipv6 ? ::setsockopt(socket, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on)
               : ::setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on)) == 0;
}

}  // namespace

UdpReceiveEvent::UdpReceiveEvent(PathMtuReports* reports) : reports_(reports) {
  idleFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UdpReceiveEvent::~UdpReceiveEvent() {
  if (idleFd_ >= 0) ::close(idleFd_);
}

int UdpReceiveEvent::fd() const {
  int socket = armed_.load(std::memory_order_relaxed);
  return socket >= 0 ? socket : idleFd_;
}

bool UdpReceiveEvent::OnFailed() {
  const int socket = armed_.load(std::memory_order_relaxed);
  if (socket < 0) return true;
  // Reading the queue and the error takes them off the socket: it shows no error until
  // the next report. A failed socket with nothing to read is the receive's failure.
  int error = 0;
  const int reports = DrainSocketReports(socket, reports_, &error);
  return reports == 0 && error != 0 && error != ECONNREFUSED;
}

void RawUdpSocketFree::operator()(RawUdpSocket* s) const {
  if (s == nullptr) return;
  // The event must not follow a closed (and maybe reused) descriptor.
  if (s->event != nullptr) s->event->Reset();
  delete s;
}

RawUdpSocketPtr RawUdpOpen(const char* serverAddress, UdpReceiveEvent* event) {
  uint16_t port = udpDataPort;
  RawUdpSocketPtr raw(new (std::nothrow) RawUdpSocket);
  if (!raw) return nullptr;
  std::memset(raw->serverAddress, 0, sizeof raw->serverAddress);
  ::strncpy(raw->serverAddress, serverAddress != nullptr ? serverAddress : "",
            kServerAddressBytes - 1);
  raw->port = port;
  bool ipv6 = std::strchr(raw->serverAddress, ':') != nullptr;
  raw->socket.reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!raw->socket.valid()) {
    LogError("RawUdpOpen: cannot open recv socket: %d", LastError());
    return nullptr;
  }
  // No SO_REUSEADDR: with it, a program of another user could bind the same port and
  // take the gateway's datagrams.
  if (!SetBufferSize(raw->socket.get(), SO_SNDBUFFORCE, SO_SNDBUF)) {
    LogError("RawUdpOpen: cannot rsock set SO_SNDBUF: %d", LastError());
    return nullptr;
  }
  if (!SetBufferSize(raw->socket.get(), SO_RCVBUFFORCE, SO_RCVBUF)) {
    LogError("RawUdpOpen: cannot rsock set SO_RCVBUF: %d", LastError());
    return nullptr;
  }
  if (!SetPathModes(raw->socket.get(), ipv6)) {
    LogError("RawUdpOpen: cannot set the path MTU discovery: %d", LastError());
    return nullptr;
  }
  // A gateway address that is no address cannot be sent to; treat it like a socket
  // that cannot be made rather than failing every send later.
  if (!MakeAddress(raw->serverAddress, port, &raw->destination, &raw->destinationLength)) {
    LogError("RawUdpOpen: cannot open recv socket: %d", platform::SocketErrorFromErrno(EINVAL));
    return nullptr;
  }
  int flags = ::fcntl(raw->socket.get(), F_GETFL);
  ::fcntl(raw->socket.get(), F_SETFL, flags | O_NONBLOCK);
  if (tunnelSettings.udpOpenSettleMs > 0) platform::SleepMs(tunnelSettings.udpOpenSettleMs);
  raw->event = event;
  return raw;
}

int32_t GetRandPort(RawUdpSocket* rawSocket) {
  if (rawSocket == nullptr || !rawSocket->socket.valid()) return 0;
  for (int attempt = 0; attempt < kRandPortBindAttempts; ++attempt) {
    // Reseeded at every try from the tick count. The try number keeps two tries of one
    // tick apart, and the process id two programs started in the same tick, whose
    // draws would otherwise collide at every try.
    std::minstd_rand random(static_cast<uint32_t>(platform::TickCount64()) ^
                            (static_cast<uint32_t>(::getpid()) << 12) ^ static_cast<uint32_t>(attempt));
    int r = static_cast<int>(random() % kRandPortRange);
    if (r < kRandPortLowest) r += kRandPortLowest;
    sockaddr_storage local;
    socklen_t length = 0;
    bool made = MakeAddress(localAddress, static_cast<uint16_t>(r), &local, &length);
    if (made && ::bind(rawSocket->socket.get(), reinterpret_cast<sockaddr*>(&local), length) == 0) {
      // Only the gateway's data port reaches the socket, and what another socket sends to
      // this port never does.
      if (::connect(rawSocket->socket.get(), reinterpret_cast<const sockaddr*>(&rawSocket->destination),
                    rawSocket->destinationLength) != 0) {
        LogError("GetRandPort: cannot connect socket: %d", LastError());
        return 0;
      }
      udpSourcePort = static_cast<uint16_t>(r);
      LogUser("%s%d", LoadResString(kStringClientPortNumber), r);
      return 1;
    }
    LogError("GetRandPort: cannot bind socket: %d",
             made ? LastError() : platform::SocketErrorFromErrno(EINVAL));
  }
  return 0;
}

int32_t DisableUdpConnReset(RawUdpSocket* rawSocket) {
  int on = 0;
  socklen_t length = sizeof on;
  bool ipv6 = rawSocket->destination.ss_family == AF_INET6;
  if (::getsockopt(rawSocket->socket.get(), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_RECVERR : IP_RECVERR,
                   &on, &length) != 0)
    return 0;
  if (on == 0) errno = EINVAL;
  return on != 0 ? 1 : 0;
}

int32_t RawUdpBeginRecv(RawUdpSocket* rawSocket) {
  if (rawSocket == nullptr) return 0;
  if (rawSocket->event != nullptr) rawSocket->event->Reset();
  if (!rawSocket->socket.valid()) {
    LogError("RawUdpBeginRecv: WSARecv() failed:%d", platform::SocketErrorFromErrno(EBADF));
    rawSocket->receivePosted = false;
    return 0;
  }
  rawSocket->receivePosted = true;
  if (rawSocket->event != nullptr) rawSocket->event->Arm(rawSocket->socket.get());
  return 1;
}

int32_t RawUdpRecv(RawUdpSocket* rawSocket, uint8_t* destination, uint32_t capacity,
                   uint32_t* length) {
  if (rawSocket == nullptr) return 0;
  ssize_t n = -1;
  int error = EAGAIN;
  if (rawSocket->receivePosted && rawSocket->socket.valid()) {
    n = PassingReports(
        [&] { return ::recvfrom(rawSocket->socket.get(), destination, capacity, MSG_DONTWAIT, nullptr, nullptr); });
    if (n < 0) error = errno;
  }
  if (n < 0) {
    CountFailure(udpReceiveFailures, receiveFailing,
                 "RawUdpRecv: WSAGetOverlappedResult() failed:%d",
                 platform::SocketErrorFromErrno(error));
    // Without a new receive nothing would ever arrive again while the session still
    // looks connected: post it whatever became of this one.
    RawUdpBeginRecv(rawSocket);
    return 0;
  }
  receiveFailing = false;
  *length = static_cast<uint32_t>(n);
  return RawUdpBeginRecv(rawSocket);
}

int32_t RawUdpSend(RawUdpSocket* rawSocket, const uint8_t* data, uint32_t length) {
  if (rawSocket == nullptr) return 0;
  ssize_t n = PassingReports([&] {
    return ::sendto(rawSocket->socket.get(), data, length, 0,
                    reinterpret_cast<const sockaddr*>(&rawSocket->destination), rawSocket->destinationLength);
  });
  if (n < 0) {
    const int error = errno;
    CountFailure(udpSendFailures, sendFailing, "RawUdpSend: sendto() failed: %d, head: %d   tail: %d",
                 platform::SocketErrorFromErrno(error),
                 static_cast<int>(consumerIndex.load(std::memory_order_relaxed)),
                 static_cast<int>(producerIndex.load(std::memory_order_relaxed)));
    return 0;
  }
  sendFailing = false;
  return 1;
}

int32_t RawUdpRecvMany(RawUdpSocket* rawSocket, std::span<uint8_t* const> buffers, uint32_t capacity,
                       uint32_t* lengths) {
  if (rawSocket == nullptr) return -1;
  if (buffers.size() > kMaxBatch) buffers = buffers.first(kMaxBatch);
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  for (size_t i = 0; i < buffers.size(); ++i) {
    vectors[i] = {buffers[i], capacity};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n = -1;
  int error = EBADF;
  if (rawSocket->receivePosted && rawSocket->socket.valid()) {
    n = PassingReports([&] {
      return ::recvmmsg(rawSocket->socket.get(), messages, static_cast<unsigned>(buffers.size()), MSG_DONTWAIT,
                        nullptr);
    });
    if (n < 0) error = errno;
  }
  if (n < 0 && (error == EAGAIN || error == EINTR)) n = 0;
  if (n < 0) {
    CountFailure(udpReceiveFailures, receiveFailing, "RawUdpRecv: WSAGetOverlappedResult() failed:%d",
                 platform::SocketErrorFromErrno(error));
    RawUdpBeginRecv(rawSocket);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    lengths[i] = messages[i].msg_len;
    if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      lengths[i] = 0;
      CountFailure(udpReceiveFailures, receiveFailing, "RawUdpRecv: WSAGetOverlappedResult() failed:%d",
                   platform::SocketErrorFromErrno(EMSGSIZE));
    } else {
      receiveFailing = false;
    }
  }
  return RawUdpBeginRecv(rawSocket) == 1 ? n : -1;
}

uint32_t RawUdpSendMany(RawUdpSocket* rawSocket, std::span<const std::span<const uint8_t>> datagrams,
                        bool* sent) {
  for (size_t i = 0; i < datagrams.size(); ++i) sent[i] = false;
  if (rawSocket == nullptr) return 0;
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  uint32_t count = 0;
  size_t next = 0;
  while (next < datagrams.size()) {
    const size_t batch = std::min(datagrams.size() - next, kMaxBatch);
    for (size_t i = 0; i < batch; ++i) {
      std::span<const uint8_t> d = datagrams[next + i];
      vectors[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &rawSocket->destination;
      messages[i].msg_hdr.msg_namelen = rawSocket->destinationLength;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = PassingReports(
          [&] { return ::sendmmsg(rawSocket->socket.get(), messages, static_cast<unsigned>(batch), 0); });
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The datagram in front failed (sendmmsg reports an error only for the first):
      // it is lost, the ones behind it are tried on their own.
      const int error = errno;
      CountFailure(udpSendFailures, sendFailing, "RawUdpSend: sendto() failed: %d, head: %d   tail: %d",
                   platform::SocketErrorFromErrno(error),
                   static_cast<int>(consumerIndex.load(std::memory_order_relaxed)),
                   static_cast<int>(producerIndex.load(std::memory_order_relaxed)));
      ++next;
      continue;
    }
    sendFailing = false;
    for (int i = 0; i < n; ++i) sent[next + static_cast<size_t>(i)] = true;
    count += static_cast<uint32_t>(n);
    next += static_cast<size_t>(n);
  }
  return count;
}

uint32_t RawUdpSendFragmentable(RawUdpSocket* rawSocket, std::span<const std::span<const uint8_t>> datagrams,
                                bool* sent) {
  for (size_t i = 0; i < datagrams.size(); ++i) sent[i] = false;
  if (rawSocket == nullptr || datagrams.empty()) return 0;
  // The socket's own modes come back after these sends. Only the send thread sends on
  // the socket, so no other datagram leaves while they are changed; a second socket
  // would need the tunnel's port as well, which the open keeps from being shared (no
  // SO_REUSEADDR), and a port of its own the gateway does not know. A report that comes
  // in meanwhile still updates the kernel's path MTU; only its note may be missed.
  const int fd = rawSocket->socket.get();
  const bool ipv6 = rawSocket->destination.ss_family == AF_INET6;
  uint32_t count = 0;
  if (SetFragmentation(fd, ipv6, true)) {
    count = RawUdpSendMany(rawSocket, datagrams, sent);
  } else {
    const int error = LastError();
    for (size_t i = 0; i < datagrams.size(); ++i)
      CountFailure(udpSendFailures, sendFailing, "RawUdpSend: cannot clear DF: %d", error);
  }
  const bool restored = SetFragmentation(fd, ipv6, false);
  // A socket left fragmenting would hide every narrower path from then on.
  if (!restored && !restoreFailing) LogError("RawUdpSend: cannot set DF again: %d", LastError());
  restoreFailing = !restored;
  return count;
}
