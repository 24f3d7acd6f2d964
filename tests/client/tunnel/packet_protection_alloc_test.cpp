// The packet path allocates nothing: after the contexts are keyed, protecting and
// opening packets takes no memory from the library. OpenSSL's allocator is replaced
// by a counting one before anything in this program touches the library.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/tunnel/packet_protection.h"

namespace {

std::atomic<long> allocations{0};

void* CountingMalloc(size_t n, const char*, int) {
  ++allocations;
  return std::malloc(n);
}
void* CountingRealloc(void* p, size_t n, const char*, int) {
  ++allocations;
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }

const bool countingInstalled = CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;

TEST(PacketProtectionMemory, ProtectingAndOpeningAllocateNothing) {
  if (!countingInstalled) GTEST_SKIP() << "the library allocated before the counter was installed";
  TunnelSaInfo sa{};
  std::memcpy(sa.outAuthKey, "alloc-auth-key-01234", 20);
  std::memcpy(sa.outEncKey, "alloc-enc-key-01", 16);
  std::memcpy(sa.inAuthKey, "alloc-auth-key-01234", 20);
  std::memcpy(sa.inEncKey, "alloc-enc-key-01", 16);
  ASSERT_EQ(ipsec_init(sa.inSpi, sa.outSpi), 0);
  std::vector<uint8_t> slot(kProtectedHeaderSize + 1400 + kProtectionTailroom);
  auto roundTrip = [&](uint32_t length) {
    std::memset(slot.data() + kProtectedHeaderSize, 0x45, length);
    uint32_t datagram = 0, opened = 0;
    ASSERT_EQ(EncryptTunnelPacket(slot.data(), &datagram, slot.data() + kProtectedHeaderSize, length, 4), 0);
    ASSERT_EQ(DecryptTunnelPacket(slot.data() + kProtectedHeaderSize, &opened, slot.data(), datagram), 0);
    ASSERT_EQ(opened, length);
  };
  roundTrip(64);
  const long before = allocations.load();
  for (uint32_t length : {20u, 64u, 512u, 1400u})
    for (int i = 0; i < 50; ++i) roundTrip(length);
  EXPECT_EQ(allocations.load() - before, 0);
  ipsec_release();
}

}  // namespace
