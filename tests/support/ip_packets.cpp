/*
 * Builds and checks raw IPv4 packets byte by byte for tests that use a TUN interface.
 * IcmpEchoRequest lays out a 20-byte header without options, followed by an ICMP echo with a fixed
 * text payload, and fills both checksums with Checksum. IsIcmpEchoReply reads the header length
 * and addresses of a received packet before looking at the ICMP type and identifier. Multi-byte
 * fields are written big-endian through Put16.
 */
#include "support/ip_packets.h"

#include <arpa/inet.h>

#include <cstring>

namespace testsupport {
namespace {

// One's-complement sum of big-endian 16-bit words with carries folded back; an odd last byte
// counts as the high byte of a word. The checksum field must be zero when this runs, which holds
// because the vector starts zeroed.
uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

uint32_t Ipv4Address(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::vector<uint8_t> IcmpEchoRequest(const std::string& source, const std::string& destination,
                                     uint16_t id, uint16_t sequence) {
  const char payload[] = "adapter echo test";
  // sizeof counts the terminating NUL, so 18 payload bytes follow the 8-byte ICMP header: 26 ICMP
  // bytes and 46 in all.
  const size_t icmpLength = 8 + sizeof payload;
  std::vector<uint8_t> p(20 + icmpLength, 0);
  // Version 4 in the high nibble, and a header length of five 32-bit words in the low one.
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  // The IP identification field reuses the echo id.
  Put16(&p[4], id);
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  inet_pton(AF_INET, source.c_str(), &p[12]);
  inet_pton(AF_INET, destination.c_str(), &p[16]);
  // The header checksum is computed last, over all 20 bytes, after every other header field is
  // set.
  Put16(&p[10], Checksum(p.data(), 20));
  uint8_t* icmp = &p[20];
  icmp[0] = 8;  // echo request
  Put16(&icmp[4], id);
  Put16(&icmp[6], sequence);
  std::memcpy(&icmp[8], payload, sizeof payload);
  Put16(&icmp[2], Checksum(icmp, icmpLength));
  return p;
}

bool IsIcmpEchoReply(std::span<const uint8_t> packet, const std::string& from,
                     const std::string& to, uint16_t id) {
  // 28 bytes is the smallest IPv4 header plus an ICMP header; the real header length from the low
  // nibble is checked next so options are skipped.
  if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 1) return false;
  const size_t headerLength = (packet[0] & 0x0F) * 4u;
  if (packet.size() < headerLength + 8) return false;
  uint8_t f[4], t[4];
  inet_pton(AF_INET, from.c_str(), f);
  inet_pton(AF_INET, to.c_str(), t);
  if (std::memcmp(&packet[12], f, 4) != 0 || std::memcmp(&packet[16], t, 4) != 0) return false;
  const uint8_t* icmp = &packet[headerLength];
  // Type 0 is an echo reply; the sequence number and checksums are not checked.
  return icmp[0] == 0 && static_cast<uint16_t>(icmp[4] << 8 | icmp[5]) == id;
}

}  // namespace testsupport
