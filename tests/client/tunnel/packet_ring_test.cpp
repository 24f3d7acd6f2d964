// The packet ring between the adapter reader and the send thread: every packet once
// and in order, also through a full ring, and a stop that ends a blocked side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "client/tunnel/packet_ring.h"
#include "platform/event.h"

namespace {

class PacketRingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreatePacketRing(), 0); }
  void TearDown() override { DestroyPacketRing(); }
  platform::Event stop{true, false};
};

// Packet n carries its number and a length and byte of its own, so that a slot mixed
// up with another shows.
int32_t NumberedLength(uint32_t n) { return static_cast<int32_t>(5 + n % 100); }

void WriteNumber(PacketSlot& slot, uint32_t n) {
  std::memcpy(slot.packet, &n, sizeof n);
  slot.packet[4] = static_cast<uint8_t>(n * 7);
}

// The number of the packet in slot, or 0xFFFFFFFF when its length or byte is not its own.
uint32_t ReadNumber(const PacketSlot& slot) {
  uint32_t n;
  std::memcpy(&n, slot.packet, sizeof n);
  return slot.length == NumberedLength(n) && slot.packet[4] == static_cast<uint8_t>(n * 7) ? n : 0xFFFFFFFF;
}

void ExpectEveryNumberOnceInOrder(const std::vector<uint32_t>& seen, uint32_t packets) {
  ASSERT_EQ(seen.size(), packets);
  for (uint32_t i = 0; i < packets; ++i) ASSERT_EQ(seen[i], i) << "at position " << i;
}

TEST_F(PacketRingTest, EveryPacketArrivesOnceAndInOrderAlsoThroughAFullRing) {
  constexpr uint32_t kPackets = 3 * kPacketRingSlots + 17;
  std::atomic<uint32_t> produced{0};
  std::thread producer([&] {
    for (uint32_t n = 0; n < kPackets; ++n) {
      if (TakeFreeSlot(&stop) != RING_SLOT_TAKEN) return;
      WriteNumber(ProducerSlot(), n);
      PublishSlot(NumberedLength(n));
      produced.store(n + 1);
    }
  });
  // Let the producer fill the ring before anything is consumed.
  while (produced.load() < kPacketRingSlots) std::this_thread::yield();
  EXPECT_EQ(TakeFreeSlot(nullptr, 50), RING_WAIT_FAILED) << "a full ring gave a free slot";
  EXPECT_EQ(produced.load(), static_cast<uint32_t>(kPacketRingSlots));

  std::vector<uint32_t> seen;
  std::thread consumer([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      if (TakeFilledSlot(&stop) != RING_SLOT_TAKEN) return;
      seen.push_back(ReadNumber(ConsumerSlot()));
      ReleaseConsumedSlot();
    }
  });
  producer.join();
  consumer.join();
  ASSERT_NO_FATAL_FAILURE(ExpectEveryNumberOnceInOrder(seen, kPackets));
  // Nothing is left over: the ring is empty and wholly free again.
  EXPECT_EQ(TakeFilledSlot(nullptr, 0), RING_WAIT_FAILED);
  for (int i = 0; i < kPacketRingSlots; ++i) ASSERT_EQ(TakeFreeSlot(nullptr, 0), RING_SLOT_TAKEN);
  EXPECT_EQ(TakeFreeSlot(nullptr, 0), RING_WAIT_FAILED);
}

TEST_F(PacketRingTest, BatchesOnBothSidesDeliverEveryPacketOnceAndInOrderAcrossTheWrap) {
  constexpr uint32_t kPackets = 5 * kPacketRingSlots + 3;
  std::thread producer([&] {
    uint32_t n = 0;
    uint32_t credits = 0;
    while (n < kPackets) {
      if (credits == 0) {
        // Batches of changing size, a blocking take when the ring is full.
        credits = TakeFreeSlots(1 + n % 97);
        if (credits == 0) {
          if (TakeFreeSlot(&stop) != RING_SLOT_TAKEN) return;
          credits = 1;
        }
      }
      uint32_t filled = 0;
      while (credits > 0 && n < kPackets) {
        WriteNumber(ProducerSlot(), n);
        FillSlot(NumberedLength(n));
        --credits;
        ++filled;
        ++n;
      }
      PublishFilledSlots(filled);
    }
    GiveBackFreeSlots(credits);
  });
  std::vector<uint32_t> seen;
  std::thread consumer([&] {
    while (seen.size() < kPackets) {
      if (TakeFilledSlot(&stop) != RING_SLOT_TAKEN) return;
      uint32_t taken = 1 + TakeFilledSlots(63);
      for (uint32_t i = 0; i < taken; ++i) {
        seen.push_back(ReadNumber(ConsumerSlot()));
        AdvanceConsumerIndex();
      }
      GiveBackConsumedSlots(taken);
    }
  });
  producer.join();
  consumer.join();
  ASSERT_NO_FATAL_FAILURE(ExpectEveryNumberOnceInOrder(seen, kPackets));
  EXPECT_EQ(TakeFilledSlots(kPacketRingSlots), 0u);
  EXPECT_EQ(TakeFreeSlots(kPacketRingSlots + 1), static_cast<uint32_t>(kPacketRingSlots));
}

TEST_F(PacketRingTest, StopEndsAProducerBlockedOnAFullRingAndAConsumerOnAnEmptyOne) {
  for (int i = 0; i < kPacketRingSlots; ++i) {
    ASSERT_EQ(TakeFreeSlot(nullptr, 0), RING_SLOT_TAKEN);
    PublishSlot(20);
  }
  std::atomic<int> producerResult{-99};
  std::thread producer([&] { producerResult = TakeFreeSlot(&stop); });
  // A consumer of a second, empty ring.
  std::unique_ptr<platform::Semaphore> saved = std::move(filledSlots);
  filledSlots = std::make_unique<platform::Semaphore>(0, kPacketRingSlots);
  std::atomic<int> consumerResult{-99};
  std::thread consumer([&] { consumerResult = TakeFilledSlot(&stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(producerResult.load(), -99);
  EXPECT_EQ(consumerResult.load(), -99);
  stop.Set();
  producer.join();
  consumer.join();
  EXPECT_EQ(producerResult.load(), RING_STOPPED);
  EXPECT_EQ(consumerResult.load(), RING_STOPPED);
  filledSlots = std::move(saved);
}

}  // namespace
