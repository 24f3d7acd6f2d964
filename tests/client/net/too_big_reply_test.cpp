// Which packets from the adapter are answered with "fragmentation needed" instead of
// going into the UDP tunnel, and what the answer quotes of them.
#include "client/net/too_big_reply.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/net/packet_builder.h"

namespace {

using packet_test::Bytes;

// An IPv4 UDP datagram of exactly size bytes from 10.99.0.2, with DF as asked.
Bytes Datagram(size_t size, bool dontFragment) {
  Bytes payload(size - 28);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 5 + 1);
  Bytes p = packet_test::Ipv4("10.99.0.2", "198.19.100.1", 17, packet_test::Udp(40000, 9100, payload));
  packet_test::Put16(p, 6, dontFragment ? 0x4000 : 0);
  packet_test::SetIpv4HeaderChecksum(p);
  return p;
}

// The tunnel's limit is the largest packet it carries whole: a packet of exactly that
// size goes, one byte more is answered (with the limit), and only IPv4 with DF is.
TEST(TooBigQuote, KeptOnlyForAnIpv4PacketWithDfLargerThanTheTunnelCarries) {
  constexpr uint32_t kLimit = 1366;
  struct Case {
    const char* name;
    Bytes packet;
    bool kept;
  } cases[] = {
      {"one byte more than the limit", Datagram(kLimit + 1, true), true},
      {"far more than the limit", Datagram(1500, true), true},
      {"exactly the limit", Datagram(kLimit, true), false},
      {"one byte less than the limit", Datagram(kLimit - 1, true), false},
      {"larger but without DF (cut into fragments)", Datagram(kLimit + 1, false), false},
      {"IPv6 larger than the limit",
       packet_test::Ipv6("fd00::2", "fd00::1", 17, packet_test::Udp(1, 2, Bytes(kLimit))), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TooBigQuote quote;
    ASSERT_EQ(KeepTooBigQuote(c.packet, kLimit, &quote), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(quote.nextHopMtu, kLimit);
    // The header and the 8 bytes behind it at most, as the packet came.
    ASSERT_EQ(quote.length, std::min(c.packet.size(), sizeof quote.bytes));
    EXPECT_TRUE(std::equal(quote.bytes, quote.bytes + quote.length, c.packet.begin()));
  }
}

}  // namespace
