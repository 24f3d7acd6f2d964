#pragma once
// Resource accesses on their way from the send thread, which finds them in the packets
// it sends, to the session thread, which reports them on the control connection. The
// send thread never writes on the control connection, so it never waits for it: a
// gateway that stops reading holds up neither the packets nor the session's stop.
//
// An access leaves the queue only once its log has left on a control connection: one
// whose session ended before that (its connection broke, or it was stopped) is
// reported by the next session of the run. The queue the sessions use lives as long as
// the process (ProcessAccessLogs); one send thread at a time puts into it (a session
// starts its own only after the earlier one has ended), and the supervisor's thread,
// which runs the sessions one after the other, takes from it.
#include <atomic>
#include <cstdint>

#include "client/tunnel/control_senders.h"
#include "platform/event.h"

class AccessLogQueue {
 public:
  // Auto-reset; set when an access was queued.
  platform::Event& ready() { return ready_; }
  bool valid() const { return ready_.valid(); }

  // Send thread: queues one access; false, at once, when the queue is full.
  bool Put(const char* address, uint8_t protocol, uint16_t port);
  // Session thread: the oldest queued access into *entry, which stays queued until it
  // is dropped; false when none waits.
  bool Peek(AccessLogEntry* entry) const;
  // Session thread: drops the oldest queued access (the one Peek gave), once reported.
  void Drop();

 private:
  static constexpr uint32_t kSize = 256;
  platform::Event ready_{false, false};
  AccessLogEntry entries_[kSize] = {};
  // Put advances the tail, Take the head; each is written by one thread only.
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
};

// The queue of the sessions: made at its first use, kept until the process ends.
AccessLogQueue& ProcessAccessLogs();

// Accesses the send thread found while the queue was full: they are reported later,
// when a packet to the same destination finds room.
extern std::atomic<uint64_t> accessLogsNotQueued;
