#pragma once
// Packets between two threads of the benchmark gateway: a single-producer,
// single-consumer ring of packet buffers. Both sides work in batches: the producer
// fills several slots and publishes them with one store, the consumer takes what is
// there and frees it with one store. A side that finds nothing to do goes to sleep on
// its Waker, and the other side writes the waker's eventfd only then, so a busy
// pipeline makes no system call for its queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bench/gateway/fd.h"

namespace benchgw {

// Room in front of a packet for the protected datagram's header, and behind it for
// the pad, trailer and tag, so a packet is sealed and sent where it was read.
constexpr size_t kHeadroom = 24;
constexpr size_t kMaxPacket = 2048;
constexpr size_t kTailroom = 32;

struct PacketSlot {
  // Bytes of the packet at packet(); 0 when the slot carries nothing to deliver.
  uint32_t length;
  // Bytes of the sealed datagram at bytes (slots on their way to the UDP sender).
  uint32_t datagram;
  uint8_t bytes[kHeadroom + kMaxPacket + kTailroom];
  uint8_t* packet() { return bytes + kHeadroom; }
};

// A thread's wake-up call. The thread says it sleeps, checks its sources once more and
// polls fd(); other threads write the eventfd only while it sleeps.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_.get(); }
  void Sleeping() { sleeping_.store(true, std::memory_order_seq_cst); }
  // After the poll (or when the last check found work): clears the eventfd.
  void Awake();
  void Wake();

 private:
  Fd fd_;
  std::atomic<bool> sleeping_{false};
};

class PacketQueue {
 public:
  // slots is rounded up to a power of two. consumer and producer are the wakers of
  // the threads on either side.
  PacketQueue(uint32_t slots, Waker* consumer, Waker* producer);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Producer side: the slots it may fill now, the i-th of them, and the hand-over of
  // the first count filled ones.
  uint32_t Free() const {
    return capacity_ - static_cast<uint32_t>(tail_.load(std::memory_order_relaxed) -
                                             head_.load(std::memory_order_seq_cst));
  }
  PacketSlot& Fill(uint32_t i) {
    return slots_[(tail_.load(std::memory_order_relaxed) + i) & mask_];
  }
  void Publish(uint32_t count);

  // Consumer side: the slots ready, the i-th of them, and the freeing of the first count.
  uint32_t Ready() const {
    return static_cast<uint32_t>(tail_.load(std::memory_order_seq_cst) -
                                 head_.load(std::memory_order_relaxed));
  }
  PacketSlot& Take(uint32_t i) {
    return slots_[(head_.load(std::memory_order_relaxed) + i) & mask_];
  }
  void Release(uint32_t count);

  Waker* consumer() const { return consumer_; }
  Waker* producer() const { return producer_; }

 private:
  uint32_t capacity_;
  uint32_t mask_;
  std::unique_ptr<PacketSlot[]> slots_;
  Waker* consumer_;
  Waker* producer_;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
};

}  // namespace benchgw
