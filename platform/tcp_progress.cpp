#include "platform/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform {

namespace {
// The kernel's state number of an established connection; the header that names it
// cannot stand beside the one with the full TCP_INFO record.
constexpr uint8_t kTcpEstablished = 1;
}  // namespace

bool ReadTcpProgress(int fd, TcpProgress* progress) {
  if (fd < 0 || progress == nullptr) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // Older kernels fill less; the counters of bytes are needed, the out-of-order count
  // stays 0 where the kernel does not keep it.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  *progress = TcpProgress{};
  progress->established = info.tcpi_state == kTcpEstablished;
  progress->unackedSegments = info.tcpi_unacked;
  progress->sackedSegments = info.tcpi_sacked;
  progress->retransmits = info.tcpi_retransmits;
  progress->lastAckMs = info.tcpi_last_ack_recv;
  progress->bytesAcked = info.tcpi_bytes_acked;
  progress->bytesReceived = info.tcpi_bytes_received;
  if (length >= offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack) {
    progress->outOfOrderPackets = info.tcpi_rcv_ooopack;
    progress->outOfOrderKnown = true;
  }
  // The kernel's size leaves out the time stamps each segment carries once agreed.
  constexpr uint32_t kTimestampRoom = 12;
  progress->segmentSize = info.tcpi_snd_mss + ((info.tcpi_options & TCPI_OPT_TIMESTAMPS) ? kTimestampRoom : 0);
  return true;
}

bool LimitTcpSegmentSize(int fd, uint32_t bytes) {
  const int value = static_cast<int>(bytes);
  return ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value) == 0;
}

}  // namespace platform
