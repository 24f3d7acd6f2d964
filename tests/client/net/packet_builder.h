#pragma once
// Builds IPv4 and IPv6 packets byte by byte for the mapping and filter tests, and
// checks their checksums with a summing routine of its own (not the client's).
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace packet_test {

using Bytes = std::vector<uint8_t>;

// Appends by copying (vector::insert of a range trips a false -Warray-bounds of g++ 12).
inline void Append(Bytes& to, const uint8_t* data, size_t length) {
  size_t at = to.size();
  to.resize(at + length);
  if (length != 0) std::memcpy(to.data() + at, data, length);
}

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v & 0xFF);
}
inline uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] * 256 + b[at + 1]);
}

// Plain one's-complement sum of a list of byte runs taken as one stream of
// big-endian words (the runs used here all have even length except the last).
inline uint32_t OnesSum(std::initializer_list<std::pair<const uint8_t*, size_t>> runs) {
  uint32_t sum = 0;
  for (auto [data, length] : runs) {
    for (size_t i = 0; i < length; i += 2) {
      uint32_t hi = data[i];
      uint32_t lo = i + 1 < length ? data[i + 1] : 0;
      sum += hi * 256 + lo;
      if (sum > 0xFFFF) sum -= 0xFFFF;
    }
  }
  return sum;
}

inline Bytes Address(const char* text, bool v6) {
  Bytes a(v6 ? 16 : 4);
  inet_pton(v6 ? AF_INET6 : AF_INET, text, a.data());
  return a;
}

inline Bytes Tcp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes t(20, 0);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  Put16(t, 4, 0x1234);
  Put16(t, 6, 0x5678);
  t[12] = 5 << 4;
  t[13] = 0x18;  // PSH, ACK
  Put16(t, 14, 64240);
  Append(t, payload.data(), payload.size());
  return t;
}

inline Bytes Udp(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes u(8, 0);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  Put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
  Append(u, payload.data(), payload.size());
  return u;
}

inline Bytes Echo(uint8_t type, const Bytes& payload) {
  Bytes e(8, 0);
  e[0] = type;
  Put16(e, 4, 0x4242);
  Put16(e, 6, 7);
  Append(e, payload.data(), payload.size());
  return e;
}

inline size_t TransportChecksumOffset(uint8_t protocol) {
  switch (protocol) {
    case 6: return 16;
    case 17: return 6;
    case 1:
    case 58: return 2;
  }
  return 0;
}

// Sum of the pseudo-header of a segment (zero for ICMP over IPv4, which has none).
inline uint32_t PseudoSum(const Bytes& src, const Bytes& dst, uint8_t protocol, size_t length) {
  if (protocol == 1) return 0;
  uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(length >> 8),
                     static_cast<uint8_t>(length & 0xFF)};
  uint8_t lengthWords[4] = {0, 0, static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length & 0xFF)};
  uint8_t nextHeader[4] = {0, 0, 0, protocol};
  if (src.size() == 4) return OnesSum({{src.data(), 4}, {dst.data(), 4}, {tail, 4}});
  return OnesSum({{src.data(), 16}, {dst.data(), 16}, {lengthWords, 4}, {nextHeader, 4}});
}

inline uint32_t Fold(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  while (s > 0xFFFF) s -= 0xFFFF;
  return s;
}

inline size_t HeaderLength(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 15u) * 4 : 40; }
inline uint8_t Protocol(const Bytes& p) { return (p[0] >> 4) == 4 ? p[9] : p[6]; }
inline Bytes Src(const Bytes& p) {
  return (p[0] >> 4) == 4 ? Bytes(p.begin() + 12, p.begin() + 16) : Bytes(p.begin() + 8, p.begin() + 24);
}
inline Bytes Dst(const Bytes& p) {
  return (p[0] >> 4) == 4 ? Bytes(p.begin() + 16, p.begin() + 20) : Bytes(p.begin() + 24, p.begin() + 40);
}

// Fills the transport checksum of segment `t` (as it will sit after src/dst).
inline void SetTransportChecksum(Bytes& t, const Bytes& src, const Bytes& dst, uint8_t protocol) {
  size_t at = TransportChecksumOffset(protocol);
  Put16(t, at, 0);
  uint32_t sum = Fold(PseudoSum(src, dst, protocol, t.size()), OnesSum({{t.data(), t.size()}}));
  uint16_t c = static_cast<uint16_t>(~sum & 0xFFFF);
  if (c == 0 && protocol == 17) c = 0xFFFF;
  Put16(t, at, c);
}

inline void SetIpv4HeaderChecksum(Bytes& p) {
  Put16(p, 10, 0);
  Put16(p, 10, static_cast<uint16_t>(~OnesSum({{p.data(), HeaderLength(p)}}) & 0xFFFF));
}

// A whole IPv4 datagram with valid checksums; `optionWords` 32-bit words of NOP options.
inline Bytes Ipv4(const char* src, const char* dst, uint8_t protocol, Bytes transport,
                  int optionWords = 0) {
  Bytes s = Address(src, false), d = Address(dst, false);
  SetTransportChecksum(transport, s, d, protocol);
  size_t ihl = 20 + 4 * optionWords;
  Bytes p(ihl, 0);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  Put16(p, 2, static_cast<uint16_t>(ihl + transport.size()));
  Put16(p, 4, 0xBEEF);
  Put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = protocol;
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  for (size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP
  Append(p, transport.data(), transport.size());
  SetIpv4HeaderChecksum(p);
  return p;
}

inline Bytes Ipv6(const char* src, const char* dst, uint8_t protocol, Bytes transport) {
  Bytes s = Address(src, true), d = Address(dst, true);
  SetTransportChecksum(transport, s, d, protocol);
  Bytes p(40, 0);
  p[0] = 0x60;
  Put16(p, 4, static_cast<uint16_t>(transport.size()));
  p[6] = protocol;
  p[7] = 64;
  std::memcpy(&p[8], s.data(), 16);
  std::memcpy(&p[24], d.data(), 16);
  Append(p, transport.data(), transport.size());
  return p;
}

// Splits a whole IPv4 datagram into two fragments, the first carrying
// `firstBytes` (a multiple of 8) of its transport data.
inline std::pair<Bytes, Bytes> Fragment(const Bytes& whole, size_t firstBytes) {
  size_t ihl = HeaderLength(whole);
  Bytes a(whole.begin(), whole.begin() + static_cast<long>(ihl + firstBytes));
  Bytes b(whole.begin(), whole.begin() + static_cast<long>(ihl));
  Append(b, whole.data() + ihl + firstBytes, whole.size() - ihl - firstBytes);
  Put16(a, 2, static_cast<uint16_t>(a.size()));
  Put16(a, 6, 0x2000);
  Put16(b, 2, static_cast<uint16_t>(b.size()));
  Put16(b, 6, static_cast<uint16_t>(firstBytes / 8));
  SetIpv4HeaderChecksum(a);
  SetIpv4HeaderChecksum(b);
  return {a, b};
}

// Splits a whole IPv6 datagram into two fragments with a fragment header each.
inline std::pair<Bytes, Bytes> Fragment6(const Bytes& whole, size_t firstBytes) {
  uint8_t protocol = whole[6];
  auto make = [&](size_t from, size_t length, uint16_t offsetAndFlag) {
    Bytes f(whole.begin(), whole.begin() + 40);
    f[6] = 44;
    uint8_t header[8] = {protocol, 0, static_cast<uint8_t>(offsetAndFlag >> 8),
                         static_cast<uint8_t>(offsetAndFlag & 0xFF), 0, 0, 0x12, 0x34};
    Append(f, header, 8);
    Append(f, whole.data() + 40 + from, length);
    Put16(f, 4, static_cast<uint16_t>(8 + length));
    return f;
  };
  size_t rest = whole.size() - 40 - firstBytes;
  return {make(0, firstBytes, 1), make(firstBytes, rest, static_cast<uint16_t>(firstBytes))};
}

inline bool Ipv4HeaderValid(const Bytes& p) {
  return OnesSum({{p.data(), HeaderLength(p)}}) == 0xFFFF;
}

// The transport checksum of a whole datagram verifies over its pseudo-header
// (an IPv4 UDP checksum of 0 counts as absent and does not verify).
inline bool TransportChecksumValid(const Bytes& p) {
  size_t h = HeaderLength(p);
  uint8_t protocol = Protocol(p);
  const uint8_t* t = p.data() + h;
  size_t length = p.size() - h;
  if (protocol == 17 && Get16(p, h + 6) == 0) return false;
  return Fold(PseudoSum(Src(p), Dst(p), protocol, length), OnesSum({{t, length}})) == 0xFFFF;
}

}  // namespace packet_test
