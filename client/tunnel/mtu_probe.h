#pragma once
// The probes of the path MTU search (mtu_search.h): ICMP echo requests from the
// session's address to a target the gateway grants, with DF, padded to the packet size
// being tried. The session thread decides what to probe; the send thread, which owns
// the send side of the packet protection, makes each probe and sends it through the
// tunnel like any packet; the replies are taken off the receive path before the adapter
// sees them. Nothing here allocates or logs; only the session's start draws random bytes.
#include <atomic>
#include <cstdint>
#include <span>

#include "platform/event.h"

// The IPv4 and ICMP echo headers: the least a probe is.
constexpr uint32_t kProbeHeaderBytes = 28;
// The random value of the session that every echo carries first in its payload.
constexpr uint32_t kProbeTokenBytes = 16;
// The smallest probe: its headers and the session's value.
constexpr uint32_t kProbeMinBytes = kProbeHeaderBytes + kProbeTokenBytes;
// The most: a probe fits a packet ring slot's size.
constexpr uint32_t kProbeMaxBytes = 2048;

// What every echo of a session carries: the session's address (network byte order), the
// echoes' identifier, and a random value. The payload is that value followed by bytes
// made from it, so a reply proves it saw the whole echo, not only its headers.
struct ProbeSession {
  uint32_t source = 0;
  uint16_t id = 0;
  uint8_t token[kProbeTokenBytes] = {};
};
// A session's echoes from source: a random identifier and value. False when the random
// source failed.
bool MakeProbeSession(uint32_t source, ProbeSession* session);

// Writes an echo request of size bytes from the session to target (network byte order)
// into packet: DF set, the payload the session's. False (nothing written) when size is
// out of range.
bool BuildProbeEcho(uint8_t* packet, uint32_t size, const ProbeSession& session, uint32_t target,
                    uint16_t sequence);

// What a probe's reply says.
struct ProbeReply {
  uint32_t from;  // network byte order
  uint16_t sequence;
  uint32_t size;  // the whole packet, as the probe was
};
// Whether packet is an echo reply to one of the session's probes: an unfragmented IPv4
// ICMP echo reply to the session's address with its identifier, as long as its header
// says, both checksums right, and the session's payload returned whole. True with what
// it says.
bool ReadProbeReply(std::span<const uint8_t> packet, const ProbeSession& session, ProbeReply* reply);

// Whether sequence is one of count sequences from first on (they wrap).
inline bool ProbeSequenceWithin(uint16_t sequence, uint16_t first, uint32_t count) {
  return static_cast<uint16_t>(sequence - first) < count;
}

// One probe for the send thread to make and send.
struct ProbeRequest {
  uint32_t target;  // network byte order
  uint16_t sequence;
  uint16_t size;
};

// The probes on their way from the session thread (the one producer) to the send thread
// (the one consumer), and what every probe of the session shares.
class ProbeRequests {
 public:
  static constexpr uint32_t kCapacity = 16;
  bool valid() const { return ready_.valid(); }
  // Set before the send thread starts, never after: what every echo of the session
  // carries.
  ProbeSession session;
  // Queues a probe: false when the queue is full (the probe is lost, as on the path).
  // Set ready() once the probes of a turn are queued.
  bool Push(const ProbeRequest& request);
  // Takes up to max queued probes, oldest first: the number taken.
  uint32_t Pop(ProbeRequest* out, uint32_t max);
  // Signalled when probes were queued (auto reset).
  platform::Event& ready() { return ready_; }

 private:
  ProbeRequest slots_[kCapacity] = {};
  std::atomic<uint32_t> head_{0};  // the next to take; written by the consumer
  std::atomic<uint32_t> tail_{0};  // the next to fill; written by the producer
  platform::Event ready_{false, false};
};

// The addresses a search tries as its target, in order of preference: the session's
// IPv4 DNS servers, the first host of each granted IPv4 resource network, then the
// gateway's own address; each once, at most max of them (network byte order). Nothing
// for a session whose own address is not IPv4.
uint32_t ProbeCandidates(uint32_t* out, uint32_t max);
