#pragma once
// What the kernel knows about a TCP connection's progress (TCP_INFO), and the limit of
// its segment size (TCP_MAXSEG): a connection's own view of a path that loses its large
// segments without a word.
#include <cstdint>

namespace platform {

// One look at a connection.
struct TcpProgress {
  bool established = false;
  // Segments sent and not yet acknowledged, and of those the ones the peer acknowledged
  // selectively (segments behind a lost one).
  uint32_t unackedSegments = 0;
  uint32_t sackedSegments = 0;
  // Retransmission time-outs in a row of the oldest unacknowledged segment.
  uint32_t retransmits = 0;
  // Milliseconds since the last acknowledgement came in, moving or not.
  uint32_t lastAckMs = 0;
  // Packets that came in out of order: each one lay behind a gap. Known only where the
  // kernel keeps the count.
  uint32_t outOfOrderPackets = 0;
  bool outOfOrderKnown = false;
  // Bytes the peer has acknowledged, and bytes received in order, so far.
  uint64_t bytesAcked = 0;
  uint64_t bytesReceived = 0;
  // The largest segment the connection sends now, as a segment size is announced
  // (without the room that options such as time stamps take in each segment).
  uint32_t segmentSize = 0;
};

// false when fd is no TCP socket or the kernel gives too little.
bool ReadTcpProgress(int fd, TcpProgress* progress);

// Limits the segments of fd to bytes: set before the connect, it lowers the size the
// connection announces to its peer as well as what it sends.
bool LimitTcpSegmentSize(int fd, uint32_t bytes);

}  // namespace platform
