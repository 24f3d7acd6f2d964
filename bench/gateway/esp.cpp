/*
 * Seals and opens the UDP tunnel's datagrams with OpenSSL's SHA1 and EVP AES-128-CBC. Hmac96
 * prepares keyed SHA1 states once, and both EspSealer and EspOpener use it for the 12-byte tag.
 * Init must run before Seal or Open: it keys the MAC and builds the cipher context with padding
 * off, since Seal pads to the block size itself.
 */
#include "bench/gateway/esp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace benchgw {
namespace {

constexpr size_t kShaBlock = 64;
constexpr uint8_t kNextHeaderIpv4 = 4;
constexpr uint8_t kNextHeaderIpv6 = 41;
constexpr uint32_t kMinPacket = 20;

}  // namespace

// The key is zero-padded to the 64-byte block, and only its first 64 bytes are read. Both states
// absorb their padded block here, so each Tag hashes only the data.
void Hmac96::Key(const uint8_t* key, size_t length) {
  uint8_t inner[kShaBlock] = {};
  uint8_t outer[kShaBlock] = {};
  for (size_t i = 0; i < kShaBlock; ++i) {
    uint8_t k = i < length ? key[i] : 0;
    inner[i] = k ^ 0x36;
    outer[i] = k ^ 0x5C;
  }
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, inner, sizeof inner);
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, outer, sizeof outer);
}

// Works on copies of the keyed states, so one keyed Hmac96 can tag any number of messages.
void Hmac96::Tag(const uint8_t* data, size_t length, uint8_t* tag) const {
  SHA_CTX inner = inner_;
  SHA_CTX outer = outer_;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1_Update(&inner, data, length);
  SHA1_Final(digest, &inner);
  SHA1_Update(&outer, digest, sizeof digest);
  SHA1_Final(digest, &outer);
  std::memcpy(tag, digest, kEspTag);
}

bool EspSealer::Init(const EspAssociation& sa) {
  uint32_t spi = sa.spi;
  // Stores the SPI big-endian: 0x1001 becomes 00 00 10 01.
  for (int i = 3; i >= 0; --i, spi >>= 8) spi_[i] = static_cast<uint8_t>(spi);
  mac_.Key(sa.authKey, sizeof sa.authKey);
  if (RAND_bytes(iv_, sizeof iv_) != 1) return false;
  cipher_.reset(EVP_CIPHER_CTX_new());
  return cipher_ && EVP_EncryptInit_ex(cipher_.get(), EVP_aes_128_cbc(), nullptr, sa.encKey, iv_) == 1 &&
         EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) == 1;
}

uint32_t EspSealer::Seal(uint8_t* datagram, uint32_t packetLength) {
  uint8_t* packet = datagram + kEspHeader;
  const int version = packetLength >= kMinPacket ? packet[0] >> 4 : 0;
  if (version != 4 && version != 6) return 0;
  // Rounds the packet plus the pad-length and next-header bytes up to 16. A 64-byte packet gives
  // padded 80 and pad 14: pad bytes 0..13 fill 64..77, byte 78 holds 14 and byte 79 the next
  // header.
  const uint32_t padded = (packetLength + 2 + kEspBlock - 1) & ~static_cast<uint32_t>(kEspBlock - 1);
  const uint32_t pad = padded - packetLength - 2;
  for (uint32_t i = 0; i < pad; ++i) packet[packetLength + i] = static_cast<uint8_t>(i);
  packet[padded - 2] = static_cast<uint8_t>(pad);
  packet[padded - 1] = version == 4 ? kNextHeaderIpv4 : kNextHeaderIpv6;

  std::memcpy(datagram, spi_, 4);
  const uint32_t sequence = sequence_++;
  datagram[4] = static_cast<uint8_t>(sequence >> 24);
  datagram[5] = static_cast<uint8_t>(sequence >> 16);
  datagram[6] = static_cast<uint8_t>(sequence >> 8);
  datagram[7] = static_cast<uint8_t>(sequence);
  std::memcpy(datagram + 8, iv_, kEspBlock);
  int written = 0;
  // The context's chaining value is iv_ already: the stream goes on.
  if (EVP_EncryptUpdate(cipher_.get(), packet, &written, packet, static_cast<int>(padded)) != 1 ||
      written != static_cast<int>(padded))
    return 0;
  std::memcpy(iv_, packet + padded - kEspBlock, kEspBlock);
  // The tag covers header and ciphertext, so a 64-byte packet yields 24 + 80 + 12 = 116 bytes.
  const uint32_t signedLength = kEspHeader + padded;
  mac_.Tag(datagram, signedLength, datagram + signedLength);
  return signedLength + kEspTag;
}

bool EspOpener::Init(const EspAssociation& sa) {
  mac_.Key(sa.authKey, sizeof sa.authKey);
  cipher_.reset(EVP_CIPHER_CTX_new());
  chained_ = false;
  return cipher_ && EVP_DecryptInit_ex(cipher_.get(), EVP_aes_128_cbc(), nullptr, sa.encKey, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) == 1;
}

int32_t EspOpener::Open(uint8_t* datagram, uint32_t length) {
  // Anything under header, one block and tag (52 bytes) is rejected. The tag is checked with a
  // constant-time compare before any decryption.
  if (length < kEspHeader + kEspBlock + kEspTag) return -1;
  const uint32_t padded = length - kEspHeader - kEspTag;
  if (padded % kEspBlock != 0) return -1;
  uint8_t tag[kEspTag];
  mac_.Tag(datagram, length - kEspTag, tag);
  if (CRYPTO_memcmp(tag, datagram + length - kEspTag, kEspTag) != 0) return -1;

  const uint8_t* iv = datagram + 8;
  // Passing only an IV keeps the key from Init and restarts the chain from this datagram.
  if (!chained_ || std::memcmp(iv, chain_, kEspBlock) != 0) {
    chained_ = false;
    if (EVP_DecryptInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv) != 1) return -1;
  }
  uint8_t* body = datagram + kEspHeader;
  // Decryption in place overwrites the block the next datagram chains from.
  std::memcpy(chain_, body + padded - kEspBlock, kEspBlock);
  int written = 0;
  if (EVP_DecryptUpdate(cipher_.get(), body, &written, body, static_cast<int>(padded)) != 1 ||
      written != static_cast<int>(padded))
    return -1;
  chained_ = true;
  const uint32_t pad = body[padded - 2];
  // Yields padded minus pad and two trailer bytes: 80 - 14 - 2 = 64. The next-header byte is not
  // checked.
  if (pad > padded - 2) return -1;
  return static_cast<int32_t>(padded - pad - 2);
}

}  // namespace benchgw
