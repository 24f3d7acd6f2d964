#include "bench/gateway/packet_queue.h"

#include <sys/eventfd.h>

#include <bit>

namespace benchgw {

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::Awake() {
  sleeping_.store(false, std::memory_order_relaxed);
  uint64_t count;
  while (::read(fd_.get(), &count, sizeof count) > 0) {
  }
}

void Waker::Wake() {
  // Pairs with the sleeper's store before its last check: either it sees the new
  // slots, or this sees it sleeping.
  if (!sleeping_.load(std::memory_order_seq_cst)) return;
  uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

PacketQueue::PacketQueue(uint32_t slots, Waker* consumer, Waker* producer)
    : capacity_(std::bit_ceil(slots < 2 ? 2u : slots)),
      mask_(capacity_ - 1),
      slots_(new PacketSlot[capacity_]),
      consumer_(consumer),
      producer_(producer) {}

void PacketQueue::Publish(uint32_t count) {
  if (count == 0) return;
  tail_.store(tail_.load(std::memory_order_relaxed) + count, std::memory_order_seq_cst);
  consumer_->Wake();
}

void PacketQueue::Release(uint32_t count) {
  if (count == 0) return;
  head_.store(head_.load(std::memory_order_relaxed) + count, std::memory_order_seq_cst);
  producer_->Wake();
}

}  // namespace benchgw
