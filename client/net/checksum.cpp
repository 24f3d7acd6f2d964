/*
 * Computes Internet one's-complement checksums. Big-endian 16-bit words are summed into a 64-bit
 * accumulator, which is folded to 16 bits and inverted. The ICMPv6 sum also takes in the IPv6
 * pseudo-header. AdjustChecksum updates an existing checksum for changed bytes without summing the
 * whole packet again.
 */
#include "client/net/checksum.h"

#include <arpa/inet.h>

#include <cstring>

uint64_t SumBigEndianWords(const uint8_t* data, size_t length, uint64_t sum) {
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  // An odd last byte is summed as the high half of a word whose low byte is zero.
  if (i < length) sum += uint32_t{data[i]} << 8;
  return sum;
}

uint16_t FoldChecksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t InetChecksum(const void* data, size_t length) {
  // Summing big-endian words and storing the result big-endian is the same as
  // summing in memory order and storing as is (RFC 1071 byte-order independence).
  uint16_t sum = FoldChecksum(SumBigEndianWords(static_cast<const uint8_t*>(data), length, 0));
  return htons(static_cast<uint16_t>(~sum));
}

uint16_t Icmpv6Checksum(const uint8_t* message, size_t length, const uint8_t* source,
                        const uint8_t* destination) {
  uint64_t sum = SumBigEndianWords(source, 16, 0);
  sum = SumBigEndianWords(destination, 16, sum);
  // The pseudo-header adds the message length, taken to 16 bits, and next-header value 58.
  sum += length & 0xFFFF;
  sum += 58;
  sum = SumBigEndianWords(message, length, sum);
  // Returned in host order, unlike InetChecksum, which returns network order.
  return static_cast<uint16_t>(~FoldChecksum(sum));
}

uint16_t AdjustChecksum(uint16_t checksum, const uint8_t* oldBytes, const uint8_t* newBytes,
                        size_t length) {
  // HC' = ~(~HC + ~m + m') word by word (RFC 1624, equation 3).
  uint64_t sum = static_cast<uint16_t>(~checksum);
  // Only whole 16-bit words are adjusted, so an odd last byte is ignored.
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint16_t oldWord = static_cast<uint16_t>((oldBytes[i] << 8) | oldBytes[i + 1]);
    uint16_t newWord = static_cast<uint16_t>((newBytes[i] << 8) | newBytes[i + 1]);
    sum += static_cast<uint16_t>(~oldWord);
    sum += newWord;
  }
  return static_cast<uint16_t>(~FoldChecksum(sum));
}

void StoreIpv4HeaderChecksum(uint8_t* header, size_t length) {
  // The checksum field must be zero while the header is summed. The result is then stored in
  // network order.
  header[10] = 0;
  header[11] = 0;
  const uint16_t checksum = InetChecksum(header, length);
  std::memcpy(header + 10, &checksum, 2);
}
