// Protection of UDP data-tunnel packets, checked against a reference built directly on
// OpenSSL's one-shot calls, and against tampered, truncated and malformed datagrams.
#include "client/tunnel/packet_protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// SPIs and keys for both directions; as the tests pair them, datagrams the client sends carry
// kInSpi and are built with the "in" keys, while datagrams it opens are built with the "out" keys.
// The key strings are exactly 20 and 16 characters, so each memcpy below leaves out the
// terminator.
const uint8_t kInSpi[4] = {0x00, 0x00, 0x20, 0x02};
const uint8_t kOutSpi[4] = {0x00, 0x00, 0x10, 0x01};
const char kInAuth[] = "in-auth-key-01234567";
const char kInEnc[] = "in-enc-key-01234";
const char kOutAuth[] = "out-auth-key-0123456";
const char kOutEnc[] = "out-enc-key-0123";

// Fills both directions of the association; SetUp passes only the two SPIs to ipsec_init.
TunnelSaInfo MakeSa() {
  TunnelSaInfo sa{};
  std::memcpy(sa.outSpi, kOutSpi, 4);
  std::memcpy(sa.outAuthKey, kOutAuth, 20);
  std::memcpy(sa.outEncKey, kOutEnc, 16);
  std::memcpy(sa.inSpi, kInSpi, 4);
  std::memcpy(sa.inAuthKey, kInAuth, 20);
  std::memcpy(sa.inEncKey, kInEnc, 16);
  return sa;
}

// The reference: plaintext with its trailer, AES-128-CBC and HMAC-SHA1-96 in one go.
std::vector<uint8_t> Reference(const uint8_t spi[4], uint32_t sequence, const uint8_t iv[16],
                               const char* auth, const char* enc, const std::vector<uint8_t>& packet,
                               uint8_t nextHeader) {
  // Pads so that payload, pad and the two trailer bytes fill whole 16-byte blocks, for example a
  // 20-byte packet needs 10 pad bytes to make 32. The pad bytes count up from 0.
  std::vector<uint8_t> plain = packet;
  size_t pad = 0;
  while ((plain.size() + pad + 2) % 16 != 0) ++pad;
  for (size_t i = 0; i < pad; ++i) plain.push_back(static_cast<uint8_t>(i));
  plain.push_back(static_cast<uint8_t>(pad));
  plain.push_back(nextHeader);

  // Datagram layout: SPI, the sequence number big-endian, the IV, the ciphertext, then the first
  // 12 bytes of an HMAC-SHA1 over everything before the tag.
  std::vector<uint8_t> out(spi, spi + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(sequence >> shift));
  out.insert(out.end(), iv, iv + 16);
  std::vector<uint8_t> cipher(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const uint8_t*>(enc), iv),
            1);
  // The plaintext is already block-aligned, so cipher padding is off and EVP_EncryptUpdate alone
  // produces every ciphertext byte, with no final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), cipher.begin(), cipher.end());
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned macLength = 0;
  HMAC(EVP_sha1(), auth, 20, out.data(), out.size(), mac, &macLength);
  out.insert(out.end(), mac, mac + 12);
  return out;
}

// The i*7+3 fill gives every offset a distinct pattern, so a shifted or dropped byte changes the
// contents. The first byte carries the IP version nibble and a header length of 5.
std::vector<uint8_t> Packet(size_t length, uint8_t version = 4) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  if (length > 0) p[0] = static_cast<uint8_t>(version << 4 | 5);
  return p;
}

// A packet in a buffer with the headroom in front and the tail room after it.
struct Slot {
  // The 0xCC fill lets a mismatch show bytes the protection code never wrote.
  std::vector<uint8_t> bytes;
  size_t length = 0;
  explicit Slot(const std::vector<uint8_t>& packet)
      : bytes(kProtectedHeaderSize + packet.size() + kProtectionTailroom, 0xCC) {
    std::memcpy(bytes.data() + kProtectedHeaderSize, packet.data(), packet.size());
    length = packet.size();
  }
  uint8_t* head() { return bytes.data(); }
  uint8_t* packet() { return bytes.data() + kProtectedHeaderSize; }
};

class PacketProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    sa = MakeSa();
    ASSERT_EQ(ipsec_init(sa.inSpi, sa.outSpi), 0);
  }
  void TearDown() override { ipsec_release(); }

  // Encrypts with the client and returns the datagram.
  std::vector<uint8_t> Protect(const std::vector<uint8_t>& packet, int version = 4) {
    // Encrypts in place: the plaintext sits after the headroom, and the datagram is read back
    // starting at head.
    Slot slot(packet);
    uint32_t outLength = 0;
    EXPECT_EQ(EncryptTunnelPacket(slot.head(), &outLength, slot.packet(),
                                  static_cast<uint32_t>(packet.size()), version),
              0);
    EXPECT_LE(outLength, slot.bytes.size());
    return std::vector<uint8_t>(slot.bytes.begin(), slot.bytes.begin() + outLength);
  }

  // Decrypts a datagram as the client: -1, or the packet.
  int32_t Open(std::vector<uint8_t> datagram, std::vector<uint8_t>* packet) {
    uint32_t outLength = 0;
    // The datagram is taken by value because it is decrypted in place; the opened packet then
    // starts kProtectedHeaderSize bytes in.
    int32_t r = DecryptTunnelPacket(datagram.data() + kProtectedHeaderSize, &outLength,
                                    datagram.data(), static_cast<uint32_t>(datagram.size()));
    if (r == 0 && packet != nullptr)
      packet->assign(datagram.begin() + kProtectedHeaderSize,
                     datagram.begin() + kProtectedHeaderSize + outLength);
    return r;
  }

  TunnelSaInfo sa;
};

TEST_F(PacketProtection, DatagramEqualsTheReferenceLayout) {
  struct Case {
    size_t length;
    int version;
    size_t datagram;
  } cases[] = {{20, 4, 68}, {30, 4, 68}, {31, 4, 84}, {1400, 4, 1444}, {1500, 6, 1540}, {2048, 4, 2100}};
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    std::vector<uint8_t> packet = Packet(c.length, static_cast<uint8_t>(c.version));
    uint8_t iv[16];
    // The IV is copied before protecting, because each datagram replaces it, as the chaining test
    // shows.
    std::memcpy(iv, sendCipher.iv, 16);
    std::vector<uint8_t> datagram = Protect(packet, c.version);
    ASSERT_EQ(datagram.size(), c.datagram) << c.length;
    // The trailer's next-header byte is 4 for IPv4 and 41 for IPv6.
    EXPECT_EQ(datagram, Reference(kInSpi, sequence++, iv, kInAuth, kInEnc, packet,
                                  c.version == 4 ? 4 : 41))
        << c.length;
  }
}

TEST_F(PacketProtection, SequenceCountsFromZeroAndIvChains) {
  std::vector<uint8_t> first = Protect(Packet(100));
  std::vector<uint8_t> second = Protect(Packet(40));
  const uint8_t zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
  // The sequence number sits in bytes 4 to 7, after the SPI.
  EXPECT_EQ(std::memcmp(first.data() + 4, zero, 4), 0);
  EXPECT_EQ(std::memcmp(second.data() + 4, one, 4), 0);
  // The second IV is the last ciphertext block of the first datagram.
  EXPECT_EQ(std::memcmp(second.data() + 8, first.data() + first.size() - 12 - 16, 16), 0);
  // A new init starts again at 0 with a fresh IV.
  ASSERT_EQ(ipsec_init(sa.inSpi, sa.outSpi), 0);
  std::vector<uint8_t> again = Protect(Packet(100));
  EXPECT_EQ(std::memcmp(again.data() + 4, zero, 4), 0);
  // The fresh IV must differ from the first run's IV at bytes 8 to 23.
  EXPECT_NE(std::memcmp(again.data() + 8, first.data() + 8, 16), 0);
}

TEST_F(PacketProtection, RefusesPacketsItCannotProtect) {
  // 19 bytes is one short of the smallest packet accepted; 20 passes in the layout test.
  std::vector<uint8_t> shortPacket = Packet(19);
  Slot slot(shortPacket);
  uint32_t outLength = 0;
  EXPECT_EQ(EncryptTunnelPacket(slot.head(), &outLength, slot.packet(), 19, 4), -1);
  Slot ok(Packet(20));
  // Version 5 is refused because only 4 and 6 are protected.
  EXPECT_EQ(EncryptTunnelPacket(ok.head(), &outLength, ok.packet(), 20, 5), -1);
  ipsec_release();
  EXPECT_EQ(EncryptTunnelPacket(ok.head(), &outLength, ok.packet(), 20, 4), -1);
}

TEST_F(PacketProtection, OpensDatagramsOfTheReceiveAssociation) {
  for (size_t length : {size_t{20}, size_t{64}, size_t{1400}, size_t{2048}}) {
    std::vector<uint8_t> packet = Packet(length);
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    // Sequence 77 opens as well, since opening does not check the number against a counter.
    std::vector<uint8_t> datagram = Reference(kOutSpi, 77, iv, kOutAuth, kOutEnc, packet, 4);
    std::vector<uint8_t> opened;
    ASSERT_EQ(Open(datagram, &opened), 0) << length;
    EXPECT_EQ(opened, packet) << length;
  }
}

TEST_F(PacketProtection, OpensAChainingSendersDatagramsInOrderOutOfOrderAndAfterARefusedOne) {
  // A gateway's stream: each IV the last ciphertext block of the datagram before.
  std::vector<std::vector<uint8_t>> packets, datagrams;
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0x30 + i);
  for (size_t i = 0; i < 5; ++i) {
    packets.push_back(Packet(40 + i * 300));
    datagrams.push_back(Reference(kOutSpi, static_cast<uint32_t>(i), iv, kOutAuth, kOutEnc, packets[i], 4));
    std::memcpy(iv, datagrams[i].data() + datagrams[i].size() - 12 - 16, 16);
  }
  // Byte 40 lies in the ciphertext after the 24-byte header, so only the tag check can catch the
  // flip.
  std::vector<uint8_t> tampered = datagrams[2];
  tampered[40] ^= 0x80;
  // Out-of-order and repeated datagrams open because each carries its own IV. Trying the tampered
  // copy between opens checks that a refusal leaves nothing behind that affects the next datagram.
  for (const std::vector<size_t>& order : {std::vector<size_t>{0, 1, 2, 3, 4}, {3, 4, 0, 2, 1}, {1, 1, 2, 4}}) {
    for (size_t i : order) {
      std::vector<uint8_t> opened;
      ASSERT_EQ(Open(datagrams[i], &opened), 0) << "datagram " << i;
      EXPECT_EQ(opened, packets[i]) << "datagram " << i;
      EXPECT_EQ(Open(tampered, nullptr), -1);
    }
  }
}

TEST_F(PacketProtection, SmallestDatagramYieldsFourteenMinusPad) {
  uint8_t iv[16] = {};
  // 14 bytes of payload and no pad fill exactly one block with the trailer.
  std::vector<uint8_t> payload(14, 0x42);
  std::vector<uint8_t> datagram = Reference(kOutSpi, 0, iv, kOutAuth, kOutEnc, payload, 4);
  // 14 payload bytes plus the 2 trailer bytes fill one block: 24 + 16 + 12 = 52 bytes.
  ASSERT_EQ(datagram.size(), 52u);
  std::vector<uint8_t> opened;
  ASSERT_EQ(Open(datagram, &opened), 0);
  EXPECT_EQ(opened, payload);
  std::vector<uint8_t> shorter(4, 0x42);
  // A 4-byte payload gets 10 pad bytes, so it is still one block and 52 bytes.
  ASSERT_EQ(Open(Reference(kOutSpi, 0, iv, kOutAuth, kOutEnc, shorter, 4), &opened), 0);
  EXPECT_EQ(opened, shorter);
}

TEST_F(PacketProtection, AcceptsForeignSpiAndRepeatedSequence) {
  uint8_t iv[16] = {1};
  const uint8_t foreign[4] = {9, 9, 9, 9};
  std::vector<uint8_t> datagram = Reference(foreign, 5, iv, kOutAuth, kOutEnc, Packet(60), 4);
  // Opening the same datagram twice succeeds, so neither the SPI nor the sequence number is
  // checked against the association.
  EXPECT_EQ(Open(datagram, nullptr), 0);
  EXPECT_EQ(Open(datagram, nullptr), 0);
}

// A datagram with a valid tag whose plaintext ends in the given pad length byte.
std::vector<uint8_t> WithPadLength(size_t blocks, uint8_t padLength) {
  // An all-zero plaintext whose trailer holds only the chosen pad length and next header 4, so pad
  // lengths the encoder would never write can be tested.
  std::vector<uint8_t> plain(blocks * 16, 0);
  plain[plain.size() - 2] = padLength;
  plain[plain.size() - 1] = 4;
  uint8_t iv[16] = {};
  std::vector<uint8_t> out(kOutSpi, kOutSpi + 4);
  // Bytes 4 to 7, the sequence number, are zero.
  out.resize(8, 0);
  out.insert(out.end(), iv, iv + 16);
  std::vector<uint8_t> cipher(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kOutEnc), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.insert(out.end(), cipher.begin(), cipher.end());
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned macLength = 0;
  HMAC(EVP_sha1(), kOutAuth, 20, out.data(), out.size(), mac, &macLength);
  out.insert(out.end(), mac, mac + 12);
  return out;
}

TEST_F(PacketProtection, RefusesTamperedTruncatedAndMalformedDatagrams) {
  uint8_t iv[16] = {3};
  const std::vector<uint8_t> good = Reference(kOutSpi, 1, iv, kOutAuth, kOutEnc, Packet(100), 4);
  ASSERT_EQ(Open(good, nullptr), 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  };
  std::vector<Case> cases;
  // Flips land in the SPI, sequence, IV, first ciphertext block, last ciphertext byte and tag. The
  // SPI flip is refused although a foreign SPI with a valid tag opens, because the tag covers the
  // SPI.
  for (size_t at : {size_t{0}, size_t{5}, size_t{10}, size_t{30}, good.size() - 13, good.size() - 1}) {
    std::vector<uint8_t> d = good;
    d[at] ^= 0x01;
    cases.push_back({"one bit flipped", d});
  }
  cases.push_back({"truncated by one byte", {good.begin(), good.end() - 1}});
  cases.push_back({"truncated by a block", {good.begin(), good.end() - 16}});
  cases.push_back({"one byte appended", [&] { auto d = good; d.push_back(0); return d; }()});
  // 52 bytes is the smallest valid size: 51 is below it, and 53 leaves a ciphertext that is not a
  // whole block.
  cases.push_back({"53 bytes", std::vector<uint8_t>(53, 0)});
  cases.push_back({"51 bytes", std::vector<uint8_t>(51, 0)});
  cases.push_back({"empty", {}});
  // Built with the client's sending keys, so it cannot open on the receive side.
  cases.push_back({"wrong keys", Reference(kOutSpi, 1, iv, kInAuth, kInEnc, Packet(100), 4)});
  // One block holds 16 plaintext bytes, so pad length 15 plus the two trailer bytes needs 17.
  cases.push_back({"pad length beyond the plaintext", WithPadLength(1, 15)});
  cases.push_back({"pad length 255", WithPadLength(4, 255)});
  for (const Case& c : cases) EXPECT_EQ(Open(c.datagram, nullptr), -1) << c.what;
  // The largest pad length that still fits is accepted.
  std::vector<uint8_t> opened;
  // Pad 14 plus the trailer uses the whole block, leaving an empty packet.
  ASSERT_EQ(Open(WithPadLength(1, 14), &opened), 0);
  EXPECT_TRUE(opened.empty());
}

TEST_F(PacketProtection, WithoutInitNothingOpens) {
  uint8_t iv[16] = {};
  std::vector<uint8_t> datagram = Reference(kOutSpi, 0, iv, kOutAuth, kOutEnc, Packet(40), 4);
  ipsec_release();
  EXPECT_EQ(Open(datagram, nullptr), -1);
  // Init refuses a null SPI in either position.
  EXPECT_EQ(ipsec_init(nullptr, sa.outSpi), -1);
  EXPECT_EQ(ipsec_init(sa.inSpi, nullptr), -1);
}

}  // namespace
