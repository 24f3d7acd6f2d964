/*
 * A single-producer, single-consumer ring of 256 entries: Put publishes an entry by advancing the
 * tail with release, Drop frees a slot by advancing the head, and both counters run free, so tail
 * minus head is the count even after wrapping.
 */
#include "client/tunnel/access_log_queue.h"

#include <cstring>

std::atomic<uint64_t> accessLogsNotQueued{0};

bool AccessLogQueue::Put(const char* address, uint8_t protocol, uint16_t port) {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) == kSize) return false;
  AccessLogEntry& e = entries_[tail % kSize];
  std::memset(e.address, 0, sizeof e.address);
  // The zeroed last byte keeps a too-long address cut but terminated.
  std::strncpy(e.address, address, sizeof e.address - 1);
  e.protocol = protocol;
  e.port = port;
  tail_.store(tail + 1, std::memory_order_release);
  ready_.Set();
  return true;
}

bool AccessLogQueue::Peek(AccessLogEntry* entry) const {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return false;
  *entry = entries_[head % kSize];
  return true;
}

void AccessLogQueue::Drop() {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return;
  // The slot goes back to the send thread only now.
  head_.store(head + 1, std::memory_order_release);
}

AccessLogQueue& ProcessAccessLogs() {
  static AccessLogQueue queue;
  return queue;
}
