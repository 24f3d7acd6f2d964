/*
 * A bounded single-producer, single-consumer ring over the fixed PacketRing array: freeSlots
 * counts slots the producer may fill, and filledSlots counts slots waiting for the consumer. The
 * producer takes a free count, writes ProducerSlot(), then FillSlot advances producerIndex and
 * PublishFilledSlots releases filledSlots. The consumer mirrors this with TakeFilledSlot,
 * ConsumerSlot, AdvanceConsumerIndex and a release of freeSlots. CreatePacketRing must run first,
 * since the publish and give-back calls use the semaphores without a null check.
 */
#include "client/tunnel/packet_ring.h"

PacketSlot PacketRing[kPacketRingSlots];
std::unique_ptr<platform::Semaphore> freeSlots;
std::unique_ptr<platform::Semaphore> filledSlots;
std::atomic<uint32_t> producerIndex{0};
std::atomic<uint32_t> consumerIndex{0};

namespace {

// A null semaphore, a wait error and a timeout all give RING_WAIT_FAILED.
RingWaitResult TakeSlot(platform::Semaphore* slots, platform::Waitable* stop, uint32_t timeoutMs) {
  if (slots == nullptr) return RING_WAIT_FAILED;
  platform::Waitable* objects[2] = {stop, slots};
  // The stop object comes first so that it wins when both are signalled.
  std::span<platform::Waitable* const> list =
      stop != nullptr ? std::span<platform::Waitable* const>(objects, 2)
                      : std::span<platform::Waitable* const>(objects + 1, 1);
  int r = platform::WaitForAny(list, timeoutMs);
  if (r < 0 || r == platform::kWaitTimeout) return RING_WAIT_FAILED;
  // With stop null the list holds only the semaphore, so index 0 is a slot; the stop check keeps
  // that from reading as stopped.
  if (stop != nullptr && r == 0) return RING_STOPPED;
  return RING_SLOT_TAKEN;
}

// Wraps past the last slot: Next(2047) is 0 with 2048 slots.
uint32_t Next(uint32_t index) { return (index + 1) % kPacketRingSlots; }

}  // namespace

int32_t CreatePacketRing() {
  auto free = std::make_unique<platform::Semaphore>(kPacketRingSlots, kPacketRingSlots);
  auto filled = std::make_unique<platform::Semaphore>(0, kPacketRingSlots);
  // Both are made before either is stored, so on failure the globals keep what they held.
  if (!free->valid() || !filled->valid()) return -1;
  freeSlots = std::move(free);
  filledSlots = std::move(filled);
  producerIndex = 0;
  consumerIndex = 0;
  return 0;
}

void DestroyPacketRing() {
  freeSlots.reset();
  filledSlots.reset();
}

RingWaitResult TakeFreeSlot(platform::Waitable* stop, uint32_t timeoutMs) {
  return TakeSlot(freeSlots.get(), stop, timeoutMs);
}

PacketSlot& ProducerSlot() { return PacketRing[producerIndex.load(std::memory_order_relaxed)]; }

void FillSlot(int32_t length) {
  uint32_t index = producerIndex.load(std::memory_order_relaxed);
  PacketRing[index].length = length;
  // Relaxed is enough because only the producer writes this index, and the semaphore release
  // orders the slot's bytes.
  producerIndex.store(Next(index), std::memory_order_relaxed);
}

void PublishFilledSlots(uint32_t count) {
  // The semaphore's write orders the slots' bytes before the consumer's read of them.
  if (count > 0) filledSlots->Release(count);
}

void PublishSlot(int32_t length) {
  FillSlot(length);
  PublishFilledSlots(1);
}

// Before CreatePacketRing or after DestroyPacketRing this takes nothing and returns 0.
uint32_t TakeFreeSlots(uint32_t max) { return freeSlots ? freeSlots->TryAcquire(max) : 0; }

void GiveBackFreeSlots(uint32_t count) {
  if (count > 0) freeSlots->Release(count);
}

void GiveBackFreeSlot() { GiveBackFreeSlots(1); }

RingWaitResult TakeFilledSlot(platform::Waitable* stop, uint32_t timeoutMs) {
  return TakeSlot(filledSlots.get(), stop, timeoutMs);
}

PacketSlot& ConsumerSlot() { return PacketRing[consumerIndex.load(std::memory_order_relaxed)]; }

void AdvanceConsumerIndex() {
  consumerIndex.store(Next(consumerIndex.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

void GiveBackConsumedSlots(uint32_t count) {
  if (count > 0) freeSlots->Release(count);
}

void ReleaseConsumedSlot() {
  AdvanceConsumerIndex();
  GiveBackConsumedSlots(1);
}

uint32_t TakeFilledSlots(uint32_t max) { return filledSlots ? filledSlots->TryAcquire(max) : 0; }
