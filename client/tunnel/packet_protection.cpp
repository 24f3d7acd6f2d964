/*
 * Protects the tunnel's IP packets in place and opens them again. The sender adds a padding
 * trailer, then writes SPI, a big-endian sequence and the IV in front, encrypts with AES-128-CBC
 * and appends a truncated HMAC-SHA1. The receiver checks that tag before it decrypts, then strips
 * the trailer. ipsec_init must run first, because both packet functions refuse a direction that
 * lacks a cipher context or a keyed HMAC. Each direction is one process-wide context whose CBC
 * position carries from one packet to the next.
 */
#include "client/tunnel/packet_protection.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstring>

// Every packet call reads and updates these shared contexts directly.
TunnelPacketCipher sendCipher;
TunnelPacketCipher receiveCipher;

namespace {

// The IP packets the tunnel carries are at most 64 KiB; anything longer is not a packet.
constexpr uint32_t kMaxPlainPacket = 65535;
// SHA-1's object id; its short name selects the digest.
constexpr int kSha1Nid = 64;
constexpr size_t kSha1Block = 64;
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;

// Key bytes and the keyed SHA-1 states are overwritten before the struct is reset to its defaults,
// so no key material stays in its storage.
void Forget(TunnelPacketCipher& c) {
  c.cipherContext.reset();
  OPENSSL_cleanse(&c.hmacContext, sizeof c.hmacContext);
  OPENSSL_cleanse(c.authKey, sizeof c.authKey);
  OPENSSL_cleanse(c.encKey, sizeof c.encKey);
  OPENSSL_cleanse(c.iv, sizeof c.iv);
  OPENSSL_cleanse(c.chain, sizeof c.chain);
  c = TunnelPacketCipher{};
}

// A half is the SPI, HMAC key and AES key back to back, so the caller must supply kSaHalfSize
// bytes.
void TakeHalf(TunnelPacketCipher& c, const uint8_t* half) {
  std::memcpy(c.spi, half, kSpiSize);
  std::memcpy(c.authKey, half + kSpiSize, kAuthKeySize);
  std::memcpy(c.encKey, half + kSpiSize + kAuthKeySize, kEncKeySize);
}

// Hashes the key XOR ipad and the key XOR opad blocks once, so Tag only copies the two states for
// each packet. It fails when the digest is unavailable or its output is not 20 bytes.
bool SetUpHmac(TunnelPacketCipher& c) {
  c.digest = EVP_get_digestbyname(OBJ_nid2sn(kSha1Nid));
  if (c.digest == nullptr || EVP_MD_get_size(c.digest) != SHA_DIGEST_LENGTH) return false;
  // The key is shorter than a SHA-1 block, so it is used as it stands, zero-filled.
  uint8_t inner[kSha1Block] = {};
  uint8_t outer[kSha1Block] = {};
  for (size_t i = 0; i < kSha1Block; ++i) {
    uint8_t k = i < kAuthKeySize ? c.authKey[i] : 0;
    inner[i] = k ^ kInnerPad;
    outer[i] = k ^ kOuterPad;
  }
  HmacSha1Context& h = c.hmacContext;
  h.keyed = SHA1_Init(&h.inner) == 1 && SHA1_Update(&h.inner, inner, sizeof inner) == 1 &&
            SHA1_Init(&h.outer) == 1 && SHA1_Update(&h.outer, outer, sizeof outer) == 1;
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  return h.keyed;
}

// The receive side is set up with a null IV, and chained stays false, so its first datagram sets
// the IV from its own header.
bool SetUpCipher(TunnelPacketCipher& c, bool encrypt, const uint8_t* iv) {
  c.cipherContext.reset(EVP_CIPHER_CTX_new());
  if (!c.cipherContext) return false;
  if (EVP_CipherInit_ex(c.cipherContext.get(), EVP_aes_128_cbc(), nullptr, c.encKey, iv,
                        encrypt ? 1 : 0) != 1)
    return false;
  // The trailer pads to whole blocks itself.
  return EVP_CIPHER_CTX_set_padding(c.cipherContext.get(), 0) == 1;
}

// The HMAC of data into c.mac, from copies of the keyed states.
bool Tag(TunnelPacketCipher& c, const uint8_t* data, size_t length) {
  SHA_CTX inner = c.hmacContext.inner;
  SHA_CTX outer = c.hmacContext.outer;
  uint8_t innerDigest[SHA_DIGEST_LENGTH];
  bool ok = SHA1_Update(&inner, data, length) == 1 && SHA1_Final(innerDigest, &inner) == 1 &&
            SHA1_Update(&outer, innerDigest, sizeof innerDigest) == 1 &&
            SHA1_Final(c.mac, &outer) == 1;
  c.macLength = ok ? SHA_DIGEST_LENGTH : 0;
  return ok;
}

}  // namespace

int32_t ipsec_init(const uint8_t* sendHalf, const uint8_t* receiveHalf) {
  if (sendHalf == nullptr || receiveHalf == nullptr) return -1;
  Forget(sendCipher);
  Forget(receiveCipher);
  TakeHalf(sendCipher, sendHalf);
  TakeHalf(receiveCipher, receiveHalf);
  RAND_add(sendCipher.encKey, kEncKeySize, kEncKeySize);
  // Only the first packet's IV is random; each later one is the previous ciphertext's last block.
  if (RAND_bytes(sendCipher.iv, kIvSize) != 1) return -1;
  if (!SetUpCipher(sendCipher, true, sendCipher.iv) || !SetUpHmac(sendCipher)) return -1;
  // The context was just initialised with iv, so the first packet skips setting it up again.
  sendCipher.chained = true;
  if (!SetUpCipher(receiveCipher, false, nullptr) || !SetUpHmac(receiveCipher)) return -1;
  return 0;
}

void ipsec_release() {
  Forget(sendCipher);
  Forget(receiveCipher);
}

int32_t EncryptTunnelPacket(uint8_t* out, uint32_t* outLength, uint8_t* packet, uint32_t length,
                            int32_t ipVersion) {
  TunnelPacketCipher& c = sendCipher;
  if (!c.cipherContext || !c.hmacContext.keyed || out == nullptr || outLength == nullptr ||
      packet == nullptr)
    return -1;
  if (length < kMinPlainPacket || length > kMaxPlainPacket) return -1;
  if (ipVersion != 4 && ipVersion != 6) return -1;
  // Rounds the length plus the two trailer bytes up to whole blocks. For length 100, 117 & ~15
  // gives 112, so padCount is 10 and the pad bytes are 0 to 9. padCount always lies between 0 and
  // 15.
  const uint32_t padded = (length + 17) & ~static_cast<uint32_t>(kCipherBlock - 1);
  const uint32_t padCount = padded - length - 2;
  for (uint32_t i = 0; i < padCount; ++i) packet[length + i] = static_cast<uint8_t>(i);
  packet[length + padCount] = static_cast<uint8_t>(padCount);
  packet[length + padCount + 1] = ipVersion == 4 ? kNextHeaderIpv4 : kNextHeaderIpv6;

  std::memcpy(out, c.spi, kSpiSize);
  const uint32_t sequence = c.sequence++;
  out[4] = static_cast<uint8_t>(sequence >> 24);
  out[5] = static_cast<uint8_t>(sequence >> 16);
  out[6] = static_cast<uint8_t>(sequence >> 8);
  out[7] = static_cast<uint8_t>(sequence);
  std::memcpy(out + 8, c.iv, kIvSize);

  EVP_CIPHER_CTX* cipher = c.cipherContext.get();
  int written = 0;
  if (!c.chained && EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, c.iv) != 1) return -1;
  // Cleared first, so a failed update makes the next packet re-initialise the context from iv.
  c.chained = false;
  if (EVP_EncryptUpdate(cipher, out + kProtectedHeaderSize, &written, packet,
                        static_cast<int>(padded)) != 1 ||
      written != static_cast<int>(padded))
    return -1;
  c.chained = true;
  // Each packet's IV is the last ciphertext block of the one before.
  std::memcpy(c.iv, out + kProtectedHeaderSize + padded - kIvSize, kIvSize);

  // The tag covers the header and the ciphertext. For length 100 the datagram is 24 + 112 + 12 =
  // 148 bytes.
  const uint32_t signedLength = padded + kProtectedHeaderSize;
  if (!Tag(c, out, signedLength)) return -1;
  std::memcpy(out + signedLength, c.mac, kTagSize);
  *outLength = signedLength + kTagSize;
  return 0;
}

int32_t DecryptTunnelPacket(uint8_t* out, uint32_t* outLength, uint8_t* datagram,
                            uint32_t length) {
  TunnelPacketCipher& c = receiveCipher;
  if (!c.cipherContext || !c.hmacContext.keyed || out == nullptr || outLength == nullptr ||
      datagram == nullptr)
    return -1;
  if (length < kMinProtectedPacket) return -1;
  // The kMinProtectedPacket check keeps this from underflowing, which leaves at least one block.
  const uint32_t padded = length - kProtectedHeaderSize - kTagSize;
  if (padded % kCipherBlock != 0 || padded > kMaxPlainPacket + kCipherBlock) return -1;

  const uint32_t signedLength = length - kTagSize;
  // The truncated tag is compared in constant time before any decryption, so a forged datagram
  // never moves the CBC state.
  if (!Tag(c, datagram, signedLength)) return -1;
  if (CRYPTO_memcmp(c.mac, datagram + signedLength, kTagSize) != 0) return -1;

  EVP_CIPHER_CTX* cipher = c.cipherContext.get();
  int written = 0;
  const uint8_t* iv = datagram + 8;
  // The context is re-initialised only when this IV differs from the last block opened; a datagram
  // that follows in order continues without setup.
  if ((!c.chained || std::memcmp(iv, c.chain, kIvSize) != 0) &&
      EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, iv) != 1)
    return -1;
  c.chained = false;
  // The block the next datagram of the sender chains from, before the plaintext may
  // take its place.
  uint8_t last[kIvSize];
  // out lies inside datagram, so decryption overwrites the ciphertext; the chaining block must be
  // copied first.
  std::memcpy(last, datagram + kProtectedHeaderSize + padded - kIvSize, kIvSize);
  if (EVP_DecryptUpdate(cipher, out, &written, datagram + kProtectedHeaderSize,
                        static_cast<int>(padded)) != 1 ||
      written != static_cast<int>(padded))
    return -1;
  std::memcpy(c.chain, last, kIvSize);
  c.chained = true;
  // Counts above padded - 2 are refused so the subtraction below cannot underflow. For example,
  // padded 112 with a count of 10 yields 100.
  const uint32_t padCount = out[padded - 2];
  if (padCount > padded - 2) return -1;
  *outLength = padded - padCount - 2;
  return 0;
}
