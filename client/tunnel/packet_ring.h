#pragma once
// The ring of packet slots between the adapter reader (the session thread) and the
// send thread. Each slot keeps room in front of the packet for the UDP tunnel's
// header and room after it for the protection's pad, trailer and tag, so a packet is
// protected and sent where the adapter read put it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/event.h"

constexpr int32_t kPacketRingSlots = 2048;
constexpr size_t kSlotHeadroom = 24;
constexpr int32_t kMaxSlotPacket = 2048;
// After the packet: up to 15 pad bytes, pad length, next header and the 12-byte tag
// (29 bytes). A 2048-byte packet needs all of it, so the slot holds it, rounded up.
constexpr size_t kSlotTailroom = 32;

struct PacketSlot {
  int32_t length;
  uint8_t headroom[kSlotHeadroom];
  uint8_t packet[kMaxSlotPacket];
  uint8_t spare[kSlotTailroom];
};
static_assert(offsetof(PacketSlot, packet) == offsetof(PacketSlot, headroom) + kSlotHeadroom);

// One array for the whole run, reused by every session.
extern PacketSlot PacketRing[kPacketRingSlots];

// Created and destroyed with each session. Waits on them combine with other objects
// (the stop event, the send thread's exit event) through platform::WaitForAny.
extern std::unique_ptr<platform::Semaphore> freeSlots;
extern std::unique_ptr<platform::Semaphore> filledSlots;
// Each written by one thread only; atomic so the other may read them for its logs.
extern std::atomic<uint32_t> producerIndex;
extern std::atomic<uint32_t> consumerIndex;

// Makes both semaphores (2048 free, 0 filled) and sets both indexes to 0.
// 0 done, -1 failed (nothing is left made).
int32_t CreatePacketRing();
// Drops the semaphores; slots still filled are forgotten with them.
void DestroyPacketRing();

enum RingWaitResult : int32_t {
  RING_SLOT_TAKEN = 0,
  RING_STOPPED = 1,
  RING_WAIT_FAILED = -1,
};

// Producer side (the adapter reader). Takes a free slot, or returns RING_STOPPED as
// soon as `stop` is signalled (stop may be null).
RingWaitResult TakeFreeSlot(platform::Waitable* stop, uint32_t timeoutMs = platform::kInfinite);
// The slot the next read fills.
PacketSlot& ProducerSlot();
// Stores the length, advances producerIndex and hands the slot to the consumer.
void PublishSlot(int32_t length);
// The read failed or the packet was dropped: the taken slot becomes free again.
void GiveBackFreeSlot();

// Producer side in batches: the reader of a burst takes free slots many at a time,
// fills them one by one and hands them over with one release.
// Takes up to max free slots without waiting: the number taken, 0 when none is free.
uint32_t TakeFreeSlots(uint32_t max);
// Stores the length of the slot at producerIndex and advances past it; the consumer
// sees it with the next PublishFilledSlots.
void FillSlot(int32_t length);
void PublishFilledSlots(uint32_t count);
// Free slots the producer took and did not fill go back.
void GiveBackFreeSlots(uint32_t count);

// Consumer side, for a caller that waits on filledSlots itself (the send thread) or
// through TakeFilledSlot.
RingWaitResult TakeFilledSlot(platform::Waitable* stop, uint32_t timeoutMs = platform::kInfinite);
PacketSlot& ConsumerSlot();
// Advances consumerIndex and frees the slot, whether its packet went out or not.
void ReleaseConsumedSlot();
// The same in two steps, so that a consumer working through several slots frees them
// with one release (one wake-up of a waiting producer instead of one per slot).
void AdvanceConsumerIndex();
void GiveBackConsumedSlots(uint32_t count);
// Takes up to max more filled slots, only those that are there at once: the number taken.
uint32_t TakeFilledSlots(uint32_t max);
