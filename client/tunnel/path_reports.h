#pragma once
// What the UDP tunnel's socket learns of the path to the gateway. Its datagrams carry
// DF and the kernel never fragments them (but for the large IPv6 packets of an adapter
// held at 1280, RawUdpSendFragmentable); ICMP errors about them come to the socket's
// error queue. Two kinds of report come there:
// - a send the kernel refused as larger than the first link carries: the kernel's own
//   word, about this host, taken as it stands;
// - an ICMP "fragmentation needed" or "packet too big" from the path: anyone can send
//   one, so it counts only when it quotes a datagram the tunnel sent (to the gateway's
//   address and port, with the tunnel's SPI and a sequence number sent lately), and
//   even then only as a hint that the path MTU search confirms with a probe.
// The session thread drains the error queue, notes what it finds there and acts on it;
// the send thread notes the sequence numbers it sends (SentSequences), by which a
// report is checked.
#include <ctime>
// After <ctime>: it names timespec.
#include <linux/errqueue.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/event.h"

// Error-queue entries read per drain at most: a flood of reports leaves the rest for
// the next wake-up.
constexpr int kMaxReportsPerDrain = 64;
// How long a sequence number the tunnel sent stays one a report may quote: from one to
// two of these spans of sending (an ICMP error comes back within a round trip).
constexpr uint64_t kSentSequenceSpanMs = 10000;

// The sequence numbers of the tunnel's datagrams sent lately: from the oldest kept to the
// last sent, counted from 0 as the tunnel's are. The send thread notes each of its sends
// (no allocation, no lock); any thread asks.
class SentSequences {
 public:
  // The send thread, as datagrams go out: next is the sequence number the next one takes
  // (never less than noted before, since the last Restart).
  void Note(uint32_t next, uint64_t nowMs);
  // Whether sequence is among those kept.
  bool Recent(uint32_t sequence) const;
  // A new security association counts its sequence numbers from 0 again: nothing is
  // kept, and the next note starts from 0. Only while no datagram goes out (the tunnel's
  // open, on the thread that opens it).
  void Restart();

 private:
  std::atomic<uint32_t> oldest_{0};
  std::atomic<uint32_t> next_{0};
  // The send thread's own: where the span under way started, and what it had sent then.
  uint64_t spanStartMs_ = 0;
  uint32_t spanFirst_ = 0;
  uint32_t lastNext_ = 0;
};

class PathMtuReports {
 public:
  bool valid() const { return noted_.valid(); }
  // The first link carries no more than linkMtu (a send refused for its size), or a
  // report that quotes one of the tunnel's datagrams says the path carries no more than
  // pathMtu. Each lowers the smallest of its kind not taken yet and, when it did, sets
  // noted(). 0 is none. Any thread.
  void NoteLink(uint32_t linkMtu);
  void NotePath(uint32_t pathMtu);
  // The smallest of each kind noted since the last take, 0 where none.
  struct Noted {
    uint32_t link = 0;
    uint32_t path = 0;
  };
  Noted Take();
  // Signalled when a note lowered what waits (auto reset).
  platform::Event& noted() { return noted_; }

  // What a report must quote to count: the SPI the tunnel sends with (kSpiBytes, network
  // byte order), once its keys are known (until then no report counts), and a sequence
  // number it sent lately under them. Each open of the tunnel (a reconnect's among them)
  // brings a new association whose numbers start again at 0: the record of those sent
  // lately starts afresh with it, or no datagram of the new tunnel would count as sent
  // until it had sent more than the old one.
  static constexpr size_t kSpiBytes = 4;
  void FollowAssociation(const uint8_t* spi);
  SentSequences& sent() { return sent_; }
  // Whether quoted, the start of a datagram's payload as a report quotes it, is a
  // datagram of the tunnel's: its SPI and a recent sequence number (read within quoted).
  bool QuotesOwnDatagram(std::span<const uint8_t> quoted) const;
  // Reports of the path that quoted no datagram of the tunnel's, in this session.
  uint64_t ignored() const { return ignored_.load(std::memory_order_relaxed); }
  void NoteIgnored() { ignored_.fetch_add(1, std::memory_order_relaxed); }

 private:
  static void Lower(std::atomic<uint32_t>& smallest, uint32_t mtu, platform::Event& noted);

  std::atomic<uint32_t> link_{0};
  std::atomic<uint32_t> path_{0};
  std::atomic<bool> spiKnown_{false};
  std::atomic<uint32_t> spi_{0};
  std::atomic<uint64_t> ignored_{0};
  SentSequences sent_;
  platform::Event noted_{false, false};
};

// The path MTU an error-queue report gives (level and type of its control message),
// raised to the least the kernel itself takes for the family; 0 for a report of
// anything else (a port-unreachable among them) or without a size.
uint32_t PathMtuOfReport(int level, int type, const sock_extended_err& report);

// Notes each report among the control messages of one error-queue message, reading no
// byte past the msg_controllen that arrived: a send refused for its size as the first
// link's limit; an ICMP report as the path's only when the message names peer (the
// gateway's address and port) as the datagram's destination and quoted, the start of
// its payload, is one of the tunnel's (PathMtuReports::QuotesOwnDatagram). Reports that
// quote anything else are counted as ignored.
void NotePathReports(const msghdr& message, std::span<const uint8_t> quoted, const sockaddr_storage& peer,
                     PathMtuReports* reports);

// Empties the socket's error queue (up to kMaxReportsPerDrain entries), noting each
// report as NotePathReports does to reports (may be null) against the socket's peer,
// then takes the socket's pending error. The number of entries read; *pendingError (may
// be null) the error.
int DrainSocketReports(int socket, PathMtuReports* reports, int* pendingError = nullptr);

// The path MTU the kernel holds for a connected socket (IP_MTU or IPV6_MTU by its
// family), 0 when it cannot tell. What the kernel learnt of the path is anyone's word
// (it takes ICMP that only names the socket): a hint, never a limit.
uint32_t ConnectedPathMtu(int socket, int family);
