#include "client/tunnel/packet_protection.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

TunnelPacketCipher sendCipher;
TunnelPacketCipher receiveCipher;

namespace {

// The IP packets the tunnel carries are at most 64 KiB; anything longer is not a packet.
constexpr uint32_t kMaxPlainPacket = 65535;
// SHA-1's object id; its short name selects the digest.
constexpr int kSha1Nid = 64;

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return hmac;
}

void Forget(TunnelPacketCipher& c) {
  c.cipherContext.reset();
  c.hmacContext.reset();
  OPENSSL_cleanse(c.authKey, sizeof c.authKey);
  OPENSSL_cleanse(c.encKey, sizeof c.encKey);
  OPENSSL_cleanse(c.iv, sizeof c.iv);
  c = TunnelPacketCipher{};
}

void TakeHalf(TunnelPacketCipher& c, const uint8_t* half) {
  std::memcpy(c.spi, half, kSpiSize);
  std::memcpy(c.authKey, half + kSpiSize, kAuthKeySize);
  std::memcpy(c.encKey, half + kSpiSize + kAuthKeySize, kEncKeySize);
}

bool SetUpHmac(TunnelPacketCipher& c) {
  c.digest = EVP_get_digestbyname(OBJ_nid2sn(kSha1Nid));
  if (c.digest == nullptr || HmacAlgorithm() == nullptr) return false;
  c.hmacContext.reset(EVP_MAC_CTX_new(HmacAlgorithm()));
  if (!c.hmacContext) return false;
  char digestName[32];
  std::strncpy(digestName, EVP_MD_get0_name(c.digest), sizeof digestName - 1);
  digestName[sizeof digestName - 1] = '\0';
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_init(c.hmacContext.get(), c.authKey, kAuthKeySize, params) == 1;
}

bool SetUpCipher(TunnelPacketCipher& c, bool encrypt, const uint8_t* iv) {
  c.cipherContext.reset(EVP_CIPHER_CTX_new());
  if (!c.cipherContext) return false;
  if (EVP_CipherInit_ex(c.cipherContext.get(), EVP_aes_128_cbc(), nullptr, c.encKey, iv,
                        encrypt ? 1 : 0) != 1)
    return false;
  // The trailer pads to whole blocks itself.
  return EVP_CIPHER_CTX_set_padding(c.cipherContext.get(), 0) == 1;
}

// The first kTagSize bytes of the HMAC of data, into c.mac.
bool Tag(TunnelPacketCipher& c, const uint8_t* data, size_t length) {
  size_t macLength = 0;
  EVP_MAC_CTX* mac = c.hmacContext.get();
  if (EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac, data, length) != 1 ||
      EVP_MAC_final(mac, c.mac, &macLength, sizeof c.mac) != 1 || macLength < kTagSize)
    return false;
  c.macLength = static_cast<uint32_t>(macLength);
  return true;
}

}  // namespace

int32_t ipsec_init(const uint8_t* sendHalf, const uint8_t* receiveHalf) {
  if (sendHalf == nullptr || receiveHalf == nullptr) return -1;
  Forget(sendCipher);
  Forget(receiveCipher);
  TakeHalf(sendCipher, sendHalf);
  TakeHalf(receiveCipher, receiveHalf);
  RAND_add(sendCipher.encKey, kEncKeySize, kEncKeySize);
  if (RAND_bytes(sendCipher.iv, kIvSize) != 1) return -1;
  if (!SetUpCipher(sendCipher, true, sendCipher.iv) || !SetUpHmac(sendCipher)) return -1;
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
  if (!c.cipherContext || !c.hmacContext || out == nullptr || outLength == nullptr ||
      packet == nullptr)
    return -1;
  if (length < kMinPlainPacket || length > kMaxPlainPacket) return -1;
  if (ipVersion != 4 && ipVersion != 6) return -1;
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
  if (EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, c.iv) != 1) return -1;
  if (EVP_EncryptUpdate(cipher, out + kProtectedHeaderSize, &written, packet,
                        static_cast<int>(padded)) != 1 ||
      written != static_cast<int>(padded))
    return -1;
  // Each packet's IV is the last ciphertext block of the one before.
  std::memcpy(c.iv, out + kProtectedHeaderSize + padded - kIvSize, kIvSize);

  const uint32_t signedLength = padded + kProtectedHeaderSize;
  if (!Tag(c, out, signedLength)) return -1;
  std::memcpy(out + signedLength, c.mac, kTagSize);
  *outLength = signedLength + kTagSize;
  return 0;
}

int32_t DecryptTunnelPacket(uint8_t* out, uint32_t* outLength, uint8_t* datagram,
                            uint32_t length) {
  TunnelPacketCipher& c = receiveCipher;
  if (!c.cipherContext || !c.hmacContext || out == nullptr || outLength == nullptr ||
      datagram == nullptr)
    return -1;
  if (length < kMinProtectedPacket) return -1;
  const uint32_t padded = length - kProtectedHeaderSize - kTagSize;
  if (padded % kCipherBlock != 0 || padded > kMaxPlainPacket + kCipherBlock) return -1;

  const uint32_t signedLength = length - kTagSize;
  if (!Tag(c, datagram, signedLength)) return -1;
  if (CRYPTO_memcmp(c.mac, datagram + signedLength, kTagSize) != 0) return -1;

  EVP_CIPHER_CTX* cipher = c.cipherContext.get();
  int written = 0;
  if (EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, datagram + 8) != 1) return -1;
  if (EVP_DecryptUpdate(cipher, out, &written, datagram + kProtectedHeaderSize,
                        static_cast<int>(padded)) != 1 ||
      written != static_cast<int>(padded))
    return -1;
  const uint32_t padCount = out[padded - 2];
  if (padCount > padded - 2) return -1;
  *outLength = padded - padCount - 2;
  return 0;
}
