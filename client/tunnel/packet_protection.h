#pragma once
// Protection of the UDP data tunnel's packets, laid out like ESP in tunnel mode:
// SPI, sequence number, explicit IV, AES-128-CBC of the packet with its trailer, and
// the first 12 bytes of HMAC-SHA1 over all of it. Works in place in the caller's
// buffer and allocates nothing per packet.
// The keyed HMAC is kept as its two SHA-1 states: the library's MAC objects take
// memory each time they are re-keyed or finished, and the packet path must not.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t kSpiSize = 4;
constexpr size_t kAuthKeySize = 20;
constexpr size_t kEncKeySize = 16;
constexpr size_t kIvSize = 16;
constexpr size_t kCipherBlock = 16;
constexpr size_t kTagSize = 12;
// SPI, sequence number and IV in front of the ciphertext: the caller's headroom.
constexpr size_t kProtectedHeaderSize = 24;
// Header, one cipher block and the tag.
constexpr size_t kMinProtectedPacket = 52;
// The shortest packet protected: an IPv4 header.
constexpr size_t kMinPlainPacket = 20;
// Room the caller leaves after a packet: pad, pad length, next header and tag.
constexpr size_t kProtectionTailroom = 29;
constexpr uint8_t kNextHeaderIpv4 = 4;
constexpr uint8_t kNextHeaderIpv6 = 41;

// The two security associations of one UDP tunnel. "OUT" checks and opens what the
// client receives, "IN" protects what it sends (the gateway's view). Each half is
// SPI (network order), HMAC key and AES key, with no gap between them.
struct TunnelSaInfo {
  uint8_t outSpi[kSpiSize];
  uint8_t outAuthKey[kAuthKeySize];
  uint8_t outEncKey[kEncKeySize];
  uint8_t inSpi[kSpiSize];
  uint8_t inAuthKey[kAuthKeySize];
  uint8_t inEncKey[kEncKeySize];
};
static_assert(sizeof(TunnelSaInfo) == 80);
constexpr size_t kSaHalfSize = kSpiSize + kAuthKeySize + kEncKeySize;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
// HMAC-SHA1 keyed once: the SHA-1 states after the inner and the outer key block.
// Each message starts from copies of them, which costs no memory.
struct HmacSha1Context {
  SHA_CTX inner;
  SHA_CTX outer;
  bool keyed = false;
};

// One direction's protection context.
struct TunnelPacketCipher {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipherContext;
  HmacSha1Context hmacContext;
  const EVP_MD* digest = nullptr;
  uint8_t spi[kSpiSize] = {};
  uint32_t sequence = 0;
  uint8_t iv[kIvSize] = {};
  uint8_t authKey[kAuthKeySize] = {};
  uint8_t encKey[kEncKeySize] = {};
  uint8_t mac[EVP_MAX_MD_SIZE] = {};
  uint32_t macLength = 0;
  // A sender's IVs chain: each is the last ciphertext block of the packet before, which
  // is where a CBC context stands after that packet. While chained, the context goes
  // on from there without being set up again: for sending, from iv; for receiving,
  // from chain, the last ciphertext block it opened.
  bool chained = false;
  uint8_t chain[kIvSize] = {};
};

extern TunnelPacketCipher sendCipher;
extern TunnelPacketCipher receiveCipher;

// sendHalf points at inSpi, receiveHalf at outSpi (kSaHalfSize bytes each).
// 0 done, -1 failed or a null half.
int32_t ipsec_init(const uint8_t* sendHalf, const uint8_t* receiveHalf);
// Frees the four contexts (the tunnel's close); safe without a successful init.
void ipsec_release();

// packet lies kProtectedHeaderSize bytes after out, with kProtectionTailroom bytes free
// after it. On success *outLength is the datagram length. 0 or -1.
int32_t EncryptTunnelPacket(uint8_t* out, uint32_t* outLength, uint8_t* packet, uint32_t length,
                            int32_t ipVersion);
// out is datagram + kProtectedHeaderSize; the packet replaces its ciphertext and
// *outLength is its length. 0 or -1 (datagram refused).
int32_t DecryptTunnelPacket(uint8_t* out, uint32_t* outLength, uint8_t* datagram,
                            uint32_t length);
