#pragma once
// What the UDP tunnel's socket learns of the path to the gateway. Its datagrams carry
// DF and the kernel never fragments them; ICMP errors about them come to the socket's
// error queue. A "fragmentation needed" or "packet too big" there, or a send the
// kernel refused as too large, tells the path MTU the kernel holds now. The session
// thread (which receives) and the send thread note what they find; the session thread
// takes it and is the one that acts on it.
#include <ctime>
// After <ctime>: it names timespec.
#include <linux/errqueue.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "platform/event.h"

// Error-queue entries read per drain at most: a flood of reports leaves the rest for
// the next wake-up.
constexpr int kMaxReportsPerDrain = 64;

class PathMtuReports {
 public:
  bool valid() const { return noted_.valid(); }
  // Notes a path MTU (0 is none). Lowers the smallest one not taken yet and, when it did,
  // sets noted(). Any thread.
  void Note(uint32_t pathMtu);
  // The smallest path MTU noted since the last take, 0 when none.
  uint32_t Take();
  // Signalled when a note lowered what waits (auto reset).
  platform::Event& noted() { return noted_; }

 private:
  std::atomic<uint32_t> smallest_{0};
  platform::Event noted_{false, false};
};

// The path MTU an error-queue report gives (level and type of its control message),
// raised to the least the kernel itself takes for the family; 0 for a report of
// anything else (a port-unreachable among them) or without a size.
uint32_t PathMtuOfReport(int level, int type, const sock_extended_err& report);

// Notes to reports the path MTU of each report among the control messages of one
// error-queue message, reading no byte past the msg_controllen that arrived.
void NotePathReports(const msghdr& message, PathMtuReports* reports);

// Empties the socket's error queue (up to kMaxReportsPerDrain entries), noting the path
// MTU of each report that gives one to reports (may be null), then takes the socket's
// pending error. The number of entries read; *pendingError (may be null) the error.
int DrainSocketReports(int socket, PathMtuReports* reports, int* pendingError = nullptr);

// The path MTU the kernel holds for a connected socket (IP_MTU or IPV6_MTU by its
// family), 0 when it cannot tell.
uint32_t ConnectedPathMtu(int socket, int family);
