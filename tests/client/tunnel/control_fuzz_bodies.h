#pragma once
// One run of each control-channel fuzz target over arbitrary bytes: the reply reader
// over a byte stream, the reply parser, and the opening of a tunnel datagram. Inputs
// sit in heap blocks of exactly their size, so a read past them is caught. Each body
// returns 0, or 1 when a result breaks what its caller relies on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "client/core/tunnel_info.h"
#include "client/net/resources.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_replies.h"
#include "client/tunnel/packet_protection.h"

namespace control_fuzz {

// The stream comes in reads whose sizes the input's first byte seeds.
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(const uint8_t* data, size_t size, uint8_t seed)
      : data_(data), size_(size), state_(seed | 1u) {}
  int Read(char* out, int maxLength, int* error) override {
    if (offset_ >= size_) {
      *error = 6;
      return 0;
    }
    state_ = state_ * 1103515245u + 12345u;
    size_t n = 1 + (state_ >> 16) % 700;
    n = std::min(n, std::min(size_ - offset_, static_cast<size_t>(maxLength)));
    std::memcpy(out, data_ + offset_, n);
    offset_ += n;
    return static_cast<int>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  uint32_t state_;
};

// Byte 0 seeds the read sizes, byte 1 picks the buffer size; the rest is the stream.
inline int RunReadPacket(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int32_t kSizes[] = {2, 64, 600, 4096, kControlReplyBufferSize};
  const int32_t bufferSize = kSizes[data[1] % 5];
  std::unique_ptr<uint8_t[]> stream(new uint8_t[size - 2]);
  std::memcpy(stream.get(), data + 2, size - 2);
  ChunkedSource source(stream.get(), size - 2, data[0]);
  PacketCarry carry;
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(bufferSize)]);
  for (int message = 0; message < 64; ++message) {
    int32_t total = -1;
    PacketParts parts{};
    if (ReadPacketFrom(source, carry, buffer.get(), bufferSize, &total, &parts) != 1) break;
    if (total < 4 || total >= bufferSize || buffer[static_cast<size_t>(total)] != '\0') return 1;
    if (parts.headerLength < 4 || parts.contentLength < 0 ||
        parts.headerLength + parts.contentLength != total ||
        std::memcmp(buffer.get() + parts.headerLength - 4, "\r\n\r\n", 4) != 0)
      return 1;
    if (carry.length < 0 || carry.length > kHeaderReadLimit) return 1;
    char reason[kReasonBufferSize] = {};
    GetResponseReason(buffer.get(), reason);
    if (reason[kReasonBufferSize - 1] != '\0') return 1;
  }
  return 0;
}

// Byte 0: the reply kind (low 3 bits) and whether the body is JSON (bit 3).
inline int RunParseReply(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t kind = data[0] & 7;
  const int32_t hasJson = (data[0] >> 3) & 1;
  std::unique_ptr<char[]> message(new char[size - 1 + 1]);
  std::memcpy(message.get(), data + 1, size - 1);
  TunnelSaInfo sa{};
  int32_t r = ParseResponseData(std::string_view(message.get(), size - 1), kind, hasJson, &sa);
  int bad = 0;
  if (r > 0) bad = 1;
  if (TunnelInfo.dnsCount < 0 || TunnelInfo.dnsCount > 4) bad = 1;
  for (const char* text : {TunnelInfo.virtualIp, TunnelInfo.virtualMask, TunnelInfo.routeGateway})
    if (::strnlen(text, 65) > 64) bad = 1;
  if (TunnelInfo.resourceCount < 0) bad = 1;
  ReleaseResourceTables();
  TunnelInfo.dnsCount = 0;
  return bad;
}

// The receive keys of the decrypt target: the gateway's default "OUT" association.
constexpr char kAuthKey[] = "out-auth-key-0123456";
constexpr char kEncKey[] = "out-enc-key-0123";

// Keys the contexts unless they are keyed already (once per fuzzing run).
inline void InitKeys() {
  if (receiveCipher.cipherContext) return;
  TunnelSaInfo sa{};
  std::memcpy(sa.outAuthKey, kAuthKey, kAuthKeySize);
  std::memcpy(sa.outEncKey, kEncKey, kEncKeySize);
  std::memcpy(sa.inAuthKey, kAuthKey, kAuthKeySize);
  std::memcpy(sa.inEncKey, kEncKey, kEncKeySize);
  ipsec_init(sa.inSpi, sa.outSpi);
}

// Byte 0 bit 0 set: the datagram's tag is made valid first, so that the checks behind
// the tag are reached too. The rest is the datagram.
inline int RunDecrypt(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  InitKeys();
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length > 0 ? length : 1]);
  std::memcpy(datagram.get(), data + 1, length);
  if ((data[0] & 1) != 0 && length >= kTagSize) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    HMAC(EVP_sha1(), kAuthKey, kAuthKeySize, datagram.get(), length - kTagSize, mac, &macLength);
    std::memcpy(datagram.get() + length - kTagSize, mac, kTagSize);
  }
  uint32_t outLength = 0;
  uint8_t* out = length >= kProtectedHeaderSize ? datagram.get() + kProtectedHeaderSize : datagram.get();
  if (DecryptTunnelPacket(out, &outLength, datagram.get(), static_cast<uint32_t>(length)) != 0)
    return 0;
  return outLength + kProtectedHeaderSize + kTagSize + 2 <= length ? 0 : 1;
}

}  // namespace control_fuzz
