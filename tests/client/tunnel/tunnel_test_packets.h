/*
 * Each builder fills every byte with a seeded pattern first and overwrites header fields only
 * where the length holds them; Hex renders the bytes for comparison with what the simulator
 * reports.
 */
#pragma once
// IP packets of any size for the data tunnel tests: headers that name addresses,
// protocol and destination port, and a body pattern that shows any byte moved.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tunneltest {

inline std::vector<uint8_t> Ipv4Packet(size_t length, const char* source, const char* destination,
                                       uint8_t protocol = 17, uint16_t port = 53, uint8_t seed = 1) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed + i * 31);
  // Under 20 bytes no IPv4 header fits. The ID, TTL and checksum bytes keep the pattern.
  if (length < 20) return p;
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  p[6] = p[7] = 0;  // not fragmented
  p[9] = protocol;
  inet_pton(AF_INET, source, &p[12]);
  inet_pton(AF_INET, destination, &p[16]);
  // The ports need four more bytes. The source port is fixed at 0x3039 (12345).
  if (length < 24) return p;
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = static_cast<uint8_t>(port >> 8);
  p[23] = static_cast<uint8_t>(port);
  return p;
}

inline std::vector<uint8_t> Ipv6Packet(size_t length, const char* source, const char* destination,
                                       uint8_t seed = 2) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seed + i * 17);
  // Under 48 bytes (40 of header plus 8) the packet stays all pattern. The payload length excludes
  // the header, so 1280 bytes gives 1240.
  if (length < 48) return p;
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  size_t payload = length - 40;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, source, &p[8]);
  inet_pton(AF_INET6, destination, &p[24]);
  return p;
}

// Two lowercase digits per byte, high nibble first: 0x4f gives "4f".
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace tunneltest
