#pragma once
// The UDP data tunnel's datagrams, gateway side. A datagram is: SPI (4 bytes),
// sequence number (4, big-endian), IV (16), AES-128-CBC ciphertext of the packet
// followed by pad bytes 0, 1, ..., n-1, the pad length n and the next header (4 for
// IPv4, 41 for IPv6), and the first 12 bytes of HMAC-SHA1 over everything before
// them. The gateway seals what it sends with its "OUT" association and opens what it
// receives with the "IN" one.
//
// Both sides keep one cipher context running: a sender's IV for each packet is the
// last ciphertext block of the one before, so a stream of datagrams is one CBC
// stream. The sealer simply continues it; the opener continues it while datagrams
// arrive in order and restarts it from the datagram's own IV otherwise.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace benchgw {

constexpr size_t kEspHeader = 24;
constexpr size_t kEspTag = 12;
constexpr size_t kEspBlock = 16;

struct EspAssociation {
  uint32_t spi;
  uint8_t authKey[20];
  uint8_t encKey[16];
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// HMAC-SHA1 truncated to 96 bits, from the two keyed states prepared once.
class Hmac96 {
 public:
  void Key(const uint8_t* key, size_t length);
  void Tag(const uint8_t* data, size_t length, uint8_t* tag) const;

 private:
  SHA_CTX inner_{};
  SHA_CTX outer_{};
};

class EspSealer {
 public:
  bool Init(const EspAssociation& sa);
  // The packet lies at datagram + 24 with at least 32 bytes of room after it; the
  // datagram is built around it. Its length, or 0 for a packet that is not IP.
  uint32_t Seal(uint8_t* datagram, uint32_t packetLength);

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
  Hmac96 mac_;
  uint8_t spi_[4] = {};
  uint32_t sequence_ = 0;
  uint8_t iv_[kEspBlock] = {};
};

class EspOpener {
 public:
  bool Init(const EspAssociation& sa);
  // Opens the datagram in place; the packet then lies at datagram + 24. Its length,
  // or -1 when the datagram is malformed or its tag is wrong.
  int32_t Open(uint8_t* datagram, uint32_t length);

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
  Hmac96 mac_;
  // The last ciphertext block the context decrypted: the IV it continues from.
  uint8_t chain_[kEspBlock] = {};
  bool chained_ = false;
};

}  // namespace benchgw
