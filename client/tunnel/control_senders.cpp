/*
 * Sends the client's small control messages over TLS, keeps the run-long ring of reported
 * accesses, sends the UDP sync datagram and implements SocketReadEvent. The send thread calls
 * RecordResourceAccess, which checks AccessLogRing and queues new destinations. The session thread
 * drains that queue with SendQueuedAccessLogs, and an entry that failed to send stays first for a
 * later attempt. SetSslSocketEvent ties one event to a connection under that connection's lock and
 * detaches any event selected before. The event's fd() then points a waiter at the socket, an
 * always-readable descriptor or a never-readable one.
 */
#include "client/tunnel/control_senders.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/tunnel/access_log_queue.h"
#include "client/tunnel/address_conversion.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_messages.h"
#include "platform/socket_error.h"

AccessLogRingRecord AccessLogRing{};
std::atomic<uint64_t> lastUserDataTime{0};
// Starts at kUdpDataPortFirst; other code may change it later.
uint16_t udpDataPort = kUdpDataPortFirst;

namespace {

// Body buffers for snprintf, which cuts a longer text rather than overrunning.
constexpr size_t kKeepAliveBodySize = 96;
constexpr size_t kAccessLogBodySize = 128;
// At most this many bytes of the session id fit after the 4 leading bytes of the 36-byte datagram.
constexpr size_t kSessionIdBytes = 32;

// Protocol and address must match; for any protocol other than TCP and UDP the port is ignored, so
// two such accesses to one address count as one.
bool SameAccess(const AccessLogEntry& e, const char* address, uint8_t protocol, uint16_t port) {
  if (e.protocol != protocol || std::strncmp(e.address, address, sizeof e.address) != 0)
    return false;
  // Only TCP and UDP tell destinations apart by port.
  if (protocol == kProtocolTcp || protocol == kProtocolUdp) return e.port == port;
  return true;
}

}  // namespace

uint64_t TunnelNowSeconds() {
  // The monotonic clock keeps the intervals that are computed from it unaffected by changes to the
  // wall clock.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec);
}

int32_t SendKeepAlive(SSL* ssl) {
  uint64_t now = TunnelNowSeconds();
  uint64_t last = lastUserDataTime.load();
  char body[kKeepAliveBodySize];
  // tapTime is the number of seconds since user data last came in (now 1000, last 940 gives 60).
  // It is 0 when the other thread stored a later time after now was read.
  std::snprintf(body, sizeof body, "Recv_Bytes=%llu;Send_Bytes=%llu;tapTime=%llu",
                static_cast<unsigned long long>(TunnelInfo.rxBytes.load()),
                static_cast<unsigned long long>(TunnelInfo.txBytes.load()),
                static_cast<unsigned long long>(now >= last ? now - last : 0));
  int error = 0;
  // A result of 0 from SendControlMessage is a failed write, and its error code is logged; this
  // sender returns 1 when sent and 0 when it failed.
  if (SendControlMessage(ssl, FormatKeepAliveRequest(body), &error) == 0) {
    LogError("SendKeepAlive: SSL_write failed with %d", error);
    return 0;
  }
  return 1;
}

int32_t SendExitMsg(SSL* ssl) {
  int error = 0;
  if (SendControlMessage(ssl, FormatExitRequest(), &error) == 0) {
    LogError("SendExitMsg: SSL_write failed with %d", error);
    return 0;
  }
  return 1;
}

int32_t IpResAccessLogSend(const char* address, uint8_t protocol, uint16_t port, SSL* ssl) {
  char body[kAccessLogBodySize];
  std::snprintf(body, sizeof body, "%.64s-%d-%d", address != nullptr ? address : "", int{port},
                int{protocol});
  int error = 0;
  if (SendControlMessage(ssl, FormatBodyRequest("SSLVPN_IP_RES_ACCESS_LOG", body), &error) == 0) {
    LogError("IpResAccessLogSend: SSL_write failed with %d", error);
    return 0;
  }
  return 1;
}

void RecordResourceAccess(const char* address, uint8_t protocol, uint16_t port, AccessLogQueue* queue) {
  if (address == nullptr || queue == nullptr) return;
  // Before the ring has wrapped, only the entries written so far are searched; after that, all
  // 256.
  size_t filled = AccessLogRing.count < kAccessLogEntries ? AccessLogRing.count : kAccessLogEntries;
  for (size_t i = 0; i < filled; ++i)
    if (SameAccess(AccessLogRing.entries[i], address, protocol, port)) return;
  // An entry the full queue refuses is counted but not remembered, so a later packet to the same
  // place tries again.
  if (!queue->Put(address, protocol, port)) {
    accessLogsNotQueued.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The slot count % 256 overwrites the oldest entry once the ring is full.
  AccessLogEntry& e = AccessLogRing.entries[AccessLogRing.count % kAccessLogEntries];
  std::memset(e.address, 0, sizeof e.address);
  std::strncpy(e.address, address, sizeof e.address - 1);
  e.protocol = protocol;
  e.port = port;
  // With a full ring, count goes from 511 to 512 and then back to 256; both land on slot 0, and
  // filled stays 256.
  ++AccessLogRing.count;
  // Keep the count small enough never to wrap; only its position in the ring matters.
  if (AccessLogRing.count >= 2 * kAccessLogEntries) AccessLogRing.count -= kAccessLogEntries;
}

uint32_t SendQueuedAccessLogs(AccessLogQueue* queue, SSL* ssl) {
  if (queue == nullptr) return 0;
  uint32_t sent = 0;
  AccessLogEntry entry;
  // An entry is dropped only after its send succeeded.
  while (queue->Peek(&entry)) {
    // One that did not leave stays first in the queue, for a later call (the next
    // session's, when this connection broke).
    if (IpResAccessLogSend(entry.address, entry.protocol, entry.port, ssl) == 0) break;
    queue->Drop();
    ++sent;
  }
  return sent;
}

int32_t UDPSyncTo(int udpSocket) {
  // The zeroed 36 bytes keep the first 4 bytes at zero; the session id fills from offset 4, so 4 +
  // 32 = 36.
  uint8_t datagram[kUdpSyncSize] = {};
  std::memcpy(datagram + 4, ClientSettings.sessionId,
              ::strnlen(ClientSettings.sessionId, kSessionIdBytes));
  // sockaddr_in6 is large enough to be viewed as a sockaddr_in for the IPv4 case.
  sockaddr_in6 to{};  // room for either family
  const char* gateway = ClientSettings.gatewayAddress;
  if (std::strchr(gateway, ':') != nullptr) {
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(udpDataPort);
    if (TextToAddress(AF_INET6, gateway, &to.sin6_addr) != 1) {
      // A gateway text that does not parse is logged as the code for EINVAL.
      LogError("UDPSyncTo send udp sync packet fail with %d", platform::SocketErrorFromErrno(EINVAL));
      return 0;
    }
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(udpDataPort);
    if (::inet_pton(AF_INET, gateway, &in->sin_addr) != 1) {
      LogError("UDPSyncTo send udp sync packet fail with %d", platform::SocketErrorFromErrno(EINVAL));
      return 0;
    }
  }
  // The length passed to sendto must match the family that was filled in.
  socklen_t length = to.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ssize_t sent = ::sendto(udpSocket, datagram, sizeof datagram, 0,
                          reinterpret_cast<const sockaddr*>(&to), length);
  if (sent < 0) {
    LogError("UDPSyncTo send udp sync packet fail with %d", platform::SocketErrorFromErrno(errno));
    return 0;
  }
  LogInfo("UDPSyncTo send packet len:%d", static_cast<int>(sent));
  return 1;
}

SocketReadEvent::SocketReadEvent() {
  // An eventfd is readable while its counter is above zero: idleFd_ starts at 0 and readyFd_ at 1,
  // and nothing here reads or writes them, so they stay never and always readable.
  idleFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  readyFd_ = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
}

SocketReadEvent::~SocketReadEvent() {
  // An event still selected leaves its connection. The connection and the event belong
  // to one owner that frees them on one thread; a connection freed first has detached
  // the event already.
  if (SSL* ssl = ssl_.load()) {
    // The channel's lock is taken so that the check and the clearing of its selection cannot
    // interleave with SetSslSocketEvent.
    ControlChannel* channel = ChannelOf(ssl);
    if (channel != nullptr) {
      std::lock_guard<std::mutex> guard(channel->lock);
      if (channel->selected == this) channel->selected = nullptr;
    }
  }
  if (idleFd_ >= 0) ::close(idleFd_);
  if (readyFd_ >= 0) ::close(readyFd_);
}

int SocketReadEvent::fd() const {
  SSL* ssl = ssl_.load();
  // The order matters: bytes already buffered point at readyFd_ even while the socket itself shows
  // nothing; with no connection, or a negative SSL fd, idleFd_ is used.
  if (ssl == nullptr) return idleFd_;
  if (ChannelHasBufferedData(ssl)) return readyFd_;
  int socket = SSL_get_fd(ssl);
  return socket >= 0 ? socket : idleFd_;
}

void SetSslSocketEvent(SSL* ssl, SocketReadEvent* event) {
  if (ssl == nullptr) return;
  ControlChannel* channel = ChannelOf(ssl);
  if (channel == nullptr) return;
  std::lock_guard<std::mutex> guard(channel->lock);
  // Only one event follows a connection: a different event that was selected before is detached,
  // while selecting the same event again keeps it.
  if (channel->selected != nullptr && channel->selected != event) channel->selected->Detach();
  channel->selected = event;
  // A null event only clears the selection.
  if (event != nullptr) event->ssl_.store(ssl);
}
