/*
 * Tests the client's packet path against packets built byte by byte, checking each result with the
 * builder's own checksum sums rather than the client's. The code under test covers outgoing
 * mapping, incoming unmapping, the checksum fix, the header parser, the filter and the physical
 * adapter query. The PacketPath fixture saves the host callbacks and session globals, and Grant
 * fills the resource tables the way a session holds them. TearDown releases the tables and puts
 * every global back, so no test sees another's grants or modes. Parameterised suites run the same
 * checks over protocols, fragments, a malformed-packet table and a filter table.
 */
#include "client/net/packet_mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/core/tunnel_info.h"
#include "client/net/checksum.h"
#include "client/net/packet_builder.h"
#include "client/net/resources.h"

using namespace packet_test;

namespace {

// Stands in for resourceHostOps.legacyMode to switch legacy mode on; TearDown restores the saved
// callback.
int32_t Legacy() { return 1; }

// Resource tables as the session holds them once the routes are set, plus the
// session values the packet path reads; everything is put back afterwards.
class PacketPath : public testing::Test {
 protected:
  // Saves the whole callback struct so that a test may replace any callback in it.
  void SetUp() override {
    saved_ = resourceHostOps;
    std::strcpy(TunnelInfo.virtualIp, "10.8.0.2");
    TunnelInfo.overlapFound = 0;
    fullTunnel = 0;
  }
  // Releases the tables and resets overlapFound, the virtual address and fullTunnel, returning the
  // globals to the state SetUp expects.
  void TearDown() override {
    ReleaseResourceTables();
    resourceHostOps = saved_;
    TunnelInfo.overlapFound = 0;
    TunnelInfo.virtualIp[0] = '\0';
    fullTunnel = 0;
  }

  // One grant as a test states it; ranges left empty give counts of zero.
  struct Resource {
    const char* network;
    uint16_t prefix;
    const char* mapped;  // null: not overlapping
    int32_t accessControl = 0;
    std::vector<PortRange> tcp = {};
    std::vector<PortRange> udp = {};
    std::vector<ProtocolRange> protocols = {};
  };

  // Allocates exactly list.size() entries and fills them in list order, indexing by resourceCount
  // as it goes. An empty list still allocates and leaves no resources.
  void Grant(const std::vector<Resource>& list) {
    ASSERT_EQ(AllocateResourceTables(static_cast<int32_t>(list.size())), 1);
    for (const Resource& r : list) {
      ResourceEntry& e = TunnelInfo.resources[TunnelInfo.resourceCount];
      ResourceRoute& route = TunnelInfo.resourceRoutes[TunnelInfo.resourceCount];
      ++TunnelInfo.resourceCount;
      std::strcpy(e.network, r.network);
      e.prefixLength = r.prefix;
      e.accessControl = r.accessControl;
      e.tcpCount = static_cast<int32_t>(r.tcp.size());
      std::copy(r.tcp.begin(), r.tcp.end(), e.tcpRanges);
      e.udpCount = static_cast<int32_t>(r.udp.size());
      std::copy(r.udp.begin(), r.udp.end(), e.udpRanges);
      e.protocolCount = static_cast<int32_t>(r.protocols.size());
      std::copy(r.protocols.begin(), r.protocols.end(), e.protocolRanges);
      std::strcpy(route.network, r.network);
      route.prefixLength = r.prefix;
      std::strcpy(route.mappedNetwork, r.mapped ? r.mapped : r.network);
      route.overlaps = r.mapped != nullptr;
      // Any overlapping grant raises overlapFound, and mapping rewrites nothing without it (see
      // NoOverlapLeavesEveryByteAlone).
      if (r.mapped) TunnelInfo.overlapFound = 1;
    }
  }

  // The example network: local 192.168.1.0/24, the resource 192.168.1.0/24 routed
  // as 192.168.2.0, and an IPv6 resource 2001:db8:1::/48 routed as 2001:db8:2::.
  void GrantOverlapping() {
    Grant({{"192.168.1.0", 24, "192.168.2.0"}, {"2001:db8:1::", 48, "2001:db8:2::"}});
  }

  // Copy of the host callbacks taken in SetUp and copied back in TearDown.
  ResourceHostOps saved_{};
};

TEST(IndependentSum, AgreesWithTheClientChecksumOnKnownBytes) {
  // The worked example of RFC 1071 and a well-known IPv4 header.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // 0x0001 + 0xf203 = 0xf204; adding 0xf4f5 gives 0x1e6f9, folded to 0xe6fa; adding 0xf6f7 gives
  // 0x1ddf1, folded to 0xddf2.
  EXPECT_EQ(OnesSum({{rfc, sizeof rfc}}), 0xddf2u);
  uint16_t c = InetChecksum(rfc, sizeof rfc);
  // Reads the result as bytes, so the check holds on any host byte order: the complement of 0xddf2
  // is 0x220d, stored in network order.
  const uint8_t* cb = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(cb[0], 0x22);
  EXPECT_EQ(cb[1], 0x0d);
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_TRUE(Ipv4HeaderValid(header));
  // Byte 15 is the last byte of the source address; flipping one bit moves the sum away from
  // 0xFFFF.
  header[15] ^= 1;
  EXPECT_FALSE(Ipv4HeaderValid(header));
}

// The name becomes the test's suffix; protocol is 6, 17, 1 or 58.
struct RoundTripCase {
  const char* name;
  bool v6;
  uint8_t protocol;
};

class MappingRoundTrip : public PacketPath, public testing::WithParamInterface<RoundTripCase> {
 protected:
  // The 37-byte payload gives an odd segment length, so the final byte is summed as a padded word.
  // A reply swaps the ports, or turns an echo request (8, or 128 for ICMPv6) into a reply (0 or
  // 129).
  Bytes Segment(bool reply) const {
    Bytes payload;
    for (int i = 0; i < 37; ++i) payload.push_back(static_cast<uint8_t>(i * 7 + 3));
    switch (GetParam().protocol) {
      case 6: return reply ? Tcp(80, 40000, payload) : Tcp(40000, 80, payload);
      case 17: return reply ? Udp(53, 40000, payload) : Udp(40000, 53, payload);
      case 1: return Echo(reply ? 0 : 8, payload);
      default: return Echo(reply ? 129 : 128, payload);
    }
  }
  // The builders fill valid checksums for the addresses given, so any checksum failure afterwards
  // comes from the rewrite.
  Bytes Build(const char* src, const char* dst, bool reply) const {
    return GetParam().v6 ? Ipv6(src, dst, GetParam().protocol, Segment(reply))
                         : Ipv4(src, dst, GetParam().protocol, Segment(reply));
  }
};

TEST_P(MappingRoundTrip, RewritesTheAddressWithVerifyingChecksumsAndRestoresItOnTheReply) {
  GrantOverlapping();
  bool v6 = GetParam().v6;
  const char* self = v6 ? "fd00::2" : "10.8.0.2";
  const char* mappedHost = v6 ? "2001:db8:2::10" : "192.168.2.10";
  const char* realHost = v6 ? "2001:db8:1::10" : "192.168.1.10";

  Bytes out = Build(self, mappedHost, false);
  Bytes before = out;
  MapOutgoingPacketAddress(out);
  EXPECT_EQ(Dst(out), Address(realHost, v6));
  EXPECT_EQ(Src(out), Address(self, v6));
  if (!v6) {
    EXPECT_TRUE(Ipv4HeaderValid(out));
  }
  EXPECT_TRUE(TransportChecksumValid(out));
  // Nothing but the destination and the checksums changed.
  size_t h = HeaderLength(out);
  // The destination starts at byte 16 of an IPv4 header and at byte 24 of an IPv6 header.
  size_t dstAt = v6 ? 24 : 16;
  // For example, IPv4 TCP puts its checksum at 20 + 16 = 36.
  size_t transportSum = h + TransportChecksumOffset(GetParam().protocol);
  for (size_t i = 0; i < out.size(); ++i) {
    // ICMP over IPv4 has no pseudo-header, so its checksum must not change; ICMPv6 has one and may
    // change.
    bool allowed = (i >= dstAt && i < dstAt + (v6 ? 16 : 4)) || (!v6 && (i == 10 || i == 11)) ||
                   (GetParam().protocol != 1 && (i == transportSum || i == transportSum + 1));
    if (!allowed) {
      EXPECT_EQ(out[i], before[i]) << "byte " << i;
    }
  }
  // Outgoing mapping marks the route it used, at index 0 for IPv4 and 1 for IPv6 in
  // GrantOverlapping's order. Unmapping the reply depends on this mark (see the test below).
  EXPECT_EQ(TunnelInfo.resourceRoutes[v6 ? 1 : 0].used, 1);

  Bytes reply = Build(realHost, self, true);
  UnmapIncomingPacketAddress(reply);
  EXPECT_EQ(Src(reply), Address(mappedHost, v6));
  EXPECT_EQ(Dst(reply), Address(self, v6));
  if (!v6) {
    EXPECT_TRUE(Ipv4HeaderValid(reply));
  }
  EXPECT_TRUE(TransportChecksumValid(reply));
}

INSTANTIATE_TEST_SUITE_P(Packets, MappingRoundTrip,
                         testing::Values(RoundTripCase{"Ipv4Tcp", false, 6},
                                         RoundTripCase{"Ipv4Udp", false, 17},
                                         RoundTripCase{"Ipv4Icmp", false, 1},
                                         RoundTripCase{"Ipv6Tcp", true, 6},
                                         RoundTripCase{"Ipv6Udp", true, 17},
                                         RoundTripCase{"Ipv6Icmpv6", true, 58}),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte 22 is the ICMP checksum (offset 2 after a 20-byte header). It does not cover the addresses,
// so only the header checksum must follow the new destination.
TEST_F(PacketPath, IcmpEchoKeepsItsOwnChecksumAndGetsANewHeaderChecksum) {
  GrantOverlapping();
  Bytes p = Ipv4("10.8.0.2", "192.168.2.10", 1, Echo(8, {1, 2, 3}));
  uint16_t icmpSum = Get16(p, 22);
  uint16_t headerSum = Get16(p, 10);
  MapOutgoingPacketAddress(p);
  EXPECT_EQ(Dst(p), Address("192.168.1.10", false));
  EXPECT_EQ(Get16(p, 22), icmpSum);
  EXPECT_NE(Get16(p, 10), headerSum);
  EXPECT_TRUE(Ipv4HeaderValid(p));
  EXPECT_TRUE(TransportChecksumValid(p));
}

// overlapFound is cleared after Grant raised it, so even a route already marked used gives no
// rewrite in either direction.
TEST_F(PacketPath, NoOverlapLeavesEveryByteAlone) {
  GrantOverlapping();
  TunnelInfo.overlapFound = 0;
  Bytes p = Ipv4("10.8.0.2", "192.168.2.10", 6, Tcp(1, 80, {}));
  Bytes before = p;
  MapOutgoingPacketAddress(p);
  EXPECT_EQ(p, before);
  Bytes r = Ipv4("192.168.1.10", "10.8.0.2", 6, Tcp(80, 1, {}));
  before = r;
  TunnelInfo.resourceRoutes[0].used = 1;
  UnmapIncomingPacketAddress(r);
  EXPECT_EQ(r, before);
}

TEST_F(PacketPath, ReplyBeforeAnythingWasSentIntoTheReplacementKeepsItsSource) {
  GrantOverlapping();
  Bytes r = Ipv4("192.168.1.10", "10.8.0.2", 17, Udp(53, 1000, {9, 9}));
  Bytes before = r;
  UnmapIncomingPacketAddress(r);
  EXPECT_EQ(r, before);
  Bytes other = Ipv4("10.8.0.2", "192.168.9.10", 17, Udp(1000, 53, {}));
  MapOutgoingPacketAddress(other);  // outside the replacement network
  UnmapIncomingPacketAddress(r);
  EXPECT_EQ(r, before);
}

// Builds a probe addressed to the real host with its UDP checksum (byte 26) zeroed, then sums it.
// The fill word goes in the first two payload bytes, which were zero and sit at an even offset, so
// it adds exactly fill to the sum. For example, a sum of 0x1234 gives a fill of 0xEDCB and a total
// of 0xFFFF. The computed checksum is then 0, which UDP must send as 0xFFFF.
TEST_F(PacketPath, UdpChecksumThatSumsToZeroIsSentAsAllOnes) {
  GrantOverlapping();
  // Choose two payload bytes so that the datagram, once addressed to the real
  // host, sums to all ones: its computed checksum is then 0.
  Bytes payload = {0, 0, 0x11, 0x22};
  Bytes probe = Ipv4("10.8.0.2", "192.168.1.10", 17, Udp(40000, 53, payload));
  Put16(probe, 26, 0);
  uint32_t sum = Fold(PseudoSum(Src(probe), Dst(probe), 17, probe.size() - 20),
                      OnesSum({{probe.data() + 20, probe.size() - 20}}));
  uint16_t fill = static_cast<uint16_t>(0xFFFF - sum);
  payload[0] = static_cast<uint8_t>(fill >> 8);
  payload[1] = static_cast<uint8_t>(fill & 0xFF);
  Bytes p = Ipv4("10.8.0.2", "192.168.2.10", 17, Udp(40000, 53, payload));
  MapOutgoingPacketAddress(p);
  EXPECT_EQ(Dst(p), Address("192.168.1.10", false));
  EXPECT_EQ(Get16(p, 26), 0xFFFF);
  EXPECT_TRUE(TransportChecksumValid(p));
}

// One option word makes the header 24 bytes long. Reading port 8080 proves the parser starts the
// transport after the options, and null outputs are accepted for the values not wanted.
TEST_F(PacketPath, HeaderWithOptionsIsSummedOverItsWholeLength) {
  GrantOverlapping();
  Bytes p = Ipv4("10.8.0.2", "192.168.2.10", 6, Tcp(40000, 8080, {1, 2, 3, 4, 5}), 1);
  MapOutgoingPacketAddress(p);
  EXPECT_EQ(Dst(p), Address("192.168.1.10", false));
  EXPECT_TRUE(Ipv4HeaderValid(p));
  EXPECT_TRUE(TransportChecksumValid(p));
  uint16_t port = 0;
  ASSERT_EQ(ParseIpHeaderAddresses(p, nullptr, nullptr, &port, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(port, 8080);
}

struct FragmentCase {
  const char* name;
  uint8_t protocol;
};

class FragmentMapping : public PacketPath, public testing::WithParamInterface<FragmentCase> {};

// Fragment(whole, 24) puts 24 transport bytes in the first fragment: the TCP header plus 4 payload
// bytes, or the UDP header plus 16. The second fragment's offset is 24 / 8 = 3.
TEST_P(FragmentMapping, KeepsTheReassembledDatagramValidAndLaterPayloadUntouched) {
  GrantOverlapping();
  Bytes payload(72);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes segment = GetParam().protocol == 6 ? Tcp(40000, 80, payload) : Udp(40000, 53, payload);
  Bytes whole = Ipv4("10.8.0.2", "192.168.2.10", GetParam().protocol, segment);
  auto [first, second] = Fragment(whole, 24);
  Bytes secondBefore = second;

  MapOutgoingPacketAddress(first);
  MapOutgoingPacketAddress(second);
  EXPECT_EQ(Dst(first), Address("192.168.1.10", false));
  EXPECT_EQ(Dst(second), Address("192.168.1.10", false));
  EXPECT_TRUE(Ipv4HeaderValid(first));
  EXPECT_TRUE(Ipv4HeaderValid(second));
  // The later fragment's data is payload, never a checksum field.
  EXPECT_TRUE(std::equal(second.begin() + 20, second.end(), secondBefore.begin() + 20));

  // Rejoins the fragments by hand, then sets the total length and clears flags and offset. The
  // transport checksum, which only the first fragment carries, must verify against the new
  // destination.
  Bytes reassembled(first.begin(), first.end());
  reassembled.insert(reassembled.end(), second.begin() + 20, second.end());
  Put16(reassembled, 2, static_cast<uint16_t>(reassembled.size()));
  Put16(reassembled, 6, 0);
  EXPECT_TRUE(TransportChecksumValid(reassembled));
}

INSTANTIATE_TEST_SUITE_P(Protocols, FragmentMapping,
                         testing::Values(FragmentCase{"Tcp", 6}, FragmentCase{"Udp", 17}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each IPv6 fragment has an 8-byte fragment header after the 40-byte header, so its data starts at
// byte 48.
TEST_P(FragmentMapping, KeepsAReassembledIpv6DatagramValid) {
  GrantOverlapping();
  Bytes payload(72, 0x3c);
  Bytes segment = GetParam().protocol == 6 ? Tcp(40000, 80, payload) : Udp(40000, 53, payload);
  Bytes whole = Ipv6("fd00::2", "2001:db8:2::10", GetParam().protocol, segment);
  auto [first, second] = Fragment6(whole, 24);
  Bytes secondBefore = second;
  MapOutgoingPacketAddress(first);
  MapOutgoingPacketAddress(second);
  EXPECT_EQ(Dst(first), Address("2001:db8:1::10", true));
  EXPECT_EQ(Dst(second), Address("2001:db8:1::10", true));
  EXPECT_TRUE(std::equal(second.begin() + 48, second.end(), secondBefore.begin() + 48));

  // Rebuilds an unfragmented datagram: the next header goes back to the transport protocol, the
  // fragment headers are dropped and the payload length is recomputed.
  Bytes reassembled(first.begin(), first.begin() + 40);
  reassembled[6] = GetParam().protocol;
  reassembled.insert(reassembled.end(), first.begin() + 48, first.end());
  reassembled.insert(reassembled.end(), second.begin() + 48, second.end());
  Put16(reassembled, 4, static_cast<uint16_t>(reassembled.size() - 40));
  EXPECT_TRUE(TransportChecksumValid(reassembled));
}

// An IPv4 UDP checksum of 0 means none was sent; the mapping must leave it 0 rather than fill in a
// value.
TEST_F(PacketPath, FirstFragmentWithoutUdpChecksumKeepsItAbsent) {
  GrantOverlapping();
  Bytes whole = Ipv4("10.8.0.2", "192.168.2.10", 17, Udp(40000, 53, Bytes(40, 7)));
  Put16(whole, 26, 0);
  auto [first, second] = Fragment(whole, 16);
  MapOutgoingPacketAddress(first);
  EXPECT_EQ(Dst(first), Address("192.168.1.10", false));
  EXPECT_EQ(Get16(first, 26), 0);
  EXPECT_TRUE(Ipv4HeaderValid(first));
}

// Every way the length fields can claim more than arrived, or headers not fit.
struct Malformed {
  const char* name;
  Bytes (*make)();
};

// 20 + 20 + 4 = 44 bytes; MappedTcp6 is 40 + 20 + 3 = 63.
Bytes MappedTcp() { return Ipv4("10.8.0.2", "192.168.2.10", 6, Tcp(40000, 80, {1, 2, 3, 4})); }
Bytes MappedTcp6() { return Ipv6("fd00::2", "2001:db8:2::10", 6, Tcp(40000, 80, {1, 2, 3})); }

// For example, 0x4F claims a 60-byte header in a 44-byte packet, 0x44 claims 16 bytes (below the
// minimum of 20), a total length of 12 is shorter than the header, and 0x55 is version 5.
const Malformed kMalformed[] = {
    {"TotalLengthBeyondData", [] { Bytes p = MappedTcp(); p.pop_back(); return p; }},
    {"HeaderLengthBeyondTotal", [] { Bytes p = MappedTcp(); p[0] = 0x4F; return p; }},
    {"HeaderLengthBelowMinimum", [] { Bytes p = MappedTcp(); p[0] = 0x44; return p; }},
    {"TotalLengthBelowHeader", [] { Bytes p = MappedTcp(); Put16(p, 2, 12); return p; }},
    {"ShortIpv4Header", [] { Bytes p = MappedTcp(); p.resize(19); return p; }},
    {"PayloadLengthBeyondData", [] { Bytes p = MappedTcp6(); p.pop_back(); return p; }},
    {"ShortIpv6Header", [] { Bytes p = MappedTcp6(); p.resize(39); return p; }},
    {"UnknownVersion", [] { Bytes p = MappedTcp(); p[0] = 0x55; return p; }},
    {"Empty", [] { return Bytes{}; }},
    {"OneByte", [] { return Bytes{0x45}; }},
};

class MalformedPacket : public PacketPath, public testing::WithParamInterface<Malformed> {};

TEST_P(MalformedPacket, IsNeitherRewrittenNorAllowed) {
  // Both the mapped and the unmapped networks are granted, so the destination matches a resource
  // either way, and a refusal can only come from the packet's shape.
  Grant({{"192.168.1.0", 24, "192.168.2.0"}, {"2001:db8:1::", 48, "2001:db8:2::"},
         {"192.168.2.0", 24, nullptr}, {"2001:db8:2::", 48, nullptr}});
  // Exactly the bytes that arrived live on the heap, so a read past them is caught.
  Bytes p = GetParam().make();
  std::vector<uint8_t> exact(p.begin(), p.end());
  MapOutgoingPacketAddress(exact);
  EXPECT_EQ(exact, p);
  UnmapIncomingPacketAddress(exact);
  EXPECT_EQ(exact, p);
  EXPECT_EQ(FixTransportChecksum(exact), 0);
  EXPECT_EQ(exact, p);
  EXPECT_EQ(ParseIpHeaderAddresses(exact, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // The counter is global and other tests raise it too, so only an increase is checked.
  uint64_t before = malformedPacketCount.load();
  EXPECT_EQ(CheckPacketAllowed(exact), -1);
  EXPECT_GT(malformedPacketCount.load(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedPacket, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// Twelve bytes of TCP end before the checksum at offset 16, so the mapping leaves the whole
// packet, destination included, unchanged rather than rewrite an address whose checksum it cannot
// correct.
TEST_F(PacketPath, TcpTooShortForItsChecksumIsLeftUnchanged) {
  GrantOverlapping();
  Bytes p = MappedTcp();
  p.resize(20 + 12);
  Put16(p, 2, 32);
  SetIpv4HeaderChecksum(p);
  Bytes before = p;
  MapOutgoingPacketAddress(p);
  EXPECT_EQ(p, before);
}

// The two bytes past the total length must be neither summed nor touched; once they are cut off,
// the datagram must verify.
TEST_F(PacketPath, TrailingBytesAfterTheDatagramAreNotSummed) {
  GrantOverlapping();
  Bytes p = Ipv4("10.8.0.2", "192.168.2.10", 17, Udp(40000, 53, {1, 2, 3}));
  size_t length = p.size();
  p.push_back(0xEE);
  p.push_back(0xEE);
  MapOutgoingPacketAddress(p);
  p.resize(length);
  EXPECT_TRUE(TransportChecksumValid(p));
}

TEST_F(PacketPath, ParsesAddressesPortProtocolAndLength) {
  Bytes p = Ipv6("fd00::2", "2001:db8::1", 17, Udp(5000, 5353, {1}));
  char src[kAddressTextSize], dst[kAddressTextSize];
  uint16_t port = 0, length = 0;
  uint8_t protocol = 0, version = 0;
  ASSERT_EQ(ParseIpHeaderAddresses(p, src, dst, &port, &protocol, &length, &version), 1);
  EXPECT_STREQ(src, "fd00::2");
  EXPECT_STREQ(dst, "2001:db8::1");
  EXPECT_EQ(port, 5353);
  EXPECT_EQ(protocol, 17);
  // 9 is the UDP header's 8 bytes plus one payload byte; port is the destination port.
  EXPECT_EQ(length, 9);
  EXPECT_EQ(version, 6);

  resourceHostOps.legacyMode = Legacy;
  version = 0;
  // In legacy mode IPv6 is not parsed, yet the version is still reported.
  EXPECT_EQ(ParseIpHeaderAddresses(p, src, dst, &port, &protocol, &length, &version), 0);
  EXPECT_EQ(version, 6);
}

// The filter.
struct FilterCase {
  const char* name;
  Bytes (*packet)();
  int expected;
};

class Filter : public PacketPath, public testing::WithParamInterface<FilterCase> {
 protected:
  // The base SetUp runs first so that saved_ holds the callbacks before anything changes. Entries
  // with access control 1 allow only their ranges; entries with 0 allow any protocol to their
  // network.
  void SetUp() override {
    PacketPath::SetUp();
    Grant({
        {"10.0.0.0", 8, nullptr, 1, {{80, 80}}, {}, {{1, 1}}},
        {"10.0.0.5", 8, nullptr, 0},  // not in network form: never matches
        {"172.16.0.0", 16, nullptr, 1, {}, {{53, 53}, {5000, 5010}}, {}},
        {"172.16.0.0", 16, nullptr, 1, {{22, 22}}, {}, {}},  // a later entry may allow
        {"192.168.50.0", 24, nullptr, 0},
        {"2001:db8:5::", 48, nullptr, 1, {{443, 443}}, {}, {{58, 58}}},
    });
  }
};

Bytes Tcp4(const char* dst, uint16_t port) { return Ipv4("10.8.0.2", dst, 6, Tcp(40000, port, {})); }
Bytes Udp4(const char* dst, uint16_t port) { return Ipv4("10.8.0.2", dst, 17, Udp(40000, port, {})); }

const FilterCase kFilter[] = {
    {"TcpToGrantedPort", [] { return Tcp4("10.1.1.1", 80); }, 0},
    {"TcpToOtherPort", [] { return Tcp4("10.1.1.1", 443); }, -1},
    {"IcmpByProtocolRange", [] { return Ipv4("10.8.0.2", "10.1.1.1", 1, Echo(8, {})); }, 0},
    {"UdpWithoutUdpRanges", [] { return Udp4("10.1.1.1", 53); }, -1},
    {"UdpInsideSecondRange", [] { return Udp4("172.16.3.4", 5007); }, 0},
    {"UdpJustAboveRange", [] { return Udp4("172.16.3.4", 5011); }, -1},
    {"TcpAllowedByALaterEntry", [] { return Tcp4("172.16.3.4", 22); }, 0},
    {"AnyProtocolWithoutAccessControl", [] { return Ipv4("10.8.0.2", "192.168.50.7", 47, Bytes(4)); }, 0},
    {"NetworkTextNotInNetworkForm", [] { return Tcp4("10.0.0.5", 9); }, -1},
    {"OwnVirtualAddress", [] { return Udp4("10.8.0.2", 9); }, 0},
    {"NoResource", [] { return Udp4("8.8.8.8", 53); }, -1},
    {"Ipv6TcpGranted", [] { return Ipv6("fd00::2", "2001:db8:5::1", 6, Tcp(1, 443, {})); }, 0},
    {"Ipv6TcpRefused", [] { return Ipv6("fd00::2", "2001:db8:5::1", 6, Tcp(1, 80, {})); }, -1},
    {"Ipv6Icmpv6", [] { return Ipv6("fd00::2", "2001:db8:5::1", 58, Echo(128, {})); }, 0},
    {"PortAfterOptions", [] { return Ipv4("10.8.0.2", "10.1.1.1", 6, Tcp(40000, 80, {}), 1); }, 0},
    {"PortAfterOptionsRefused", [] { return Ipv4("10.8.0.2", "10.1.1.1", 6, Tcp(40000, 81, {}), 1); }, -1},
    // A fragment after the first has no port: judged by address and protocol.
    {"LaterTcpFragmentToTcpResource", [] { return Fragment(Tcp4("10.1.1.1", 443), 16).second; }, 0},
    {"LaterUdpFragmentWithoutUdpRanges", [] { return Fragment(Ipv4("10.8.0.2", "10.1.1.1", 17, Udp(1, 80, Bytes(32))), 16).second; }, -1},
    {"FirstFragmentJudgedByPort", [] { return Fragment(Tcp4("10.1.1.1", 443), 16).first; }, -1},
    {"TruncatedTransport", [] { Bytes p = Tcp4("10.1.1.1", 80); p.resize(22); Put16(p, 2, 22); return p; }, -1},
};

TEST_P(Filter, DecidesByAddressProtocolAndPort) {
  Bytes p = GetParam().packet();
  EXPECT_EQ(CheckPacketAllowed(p), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Filter, testing::ValuesIn(kFilter),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacketPath, FullTunnelPassesEverythingButIpv6InLegacyMode) {
  Grant({});
  Bytes v4 = Udp4("8.8.8.8", 53);
  Bytes v6 = Ipv6("fd00::2", "2001:4860::8888", 17, Udp(1, 53, {}));
  EXPECT_EQ(CheckPacketAllowed(v4), -1);
  fullTunnel = 1;
  EXPECT_EQ(CheckPacketAllowed(v4), 0);
  EXPECT_EQ(CheckPacketAllowed(v6), 0);
  resourceHostOps.legacyMode = Legacy;
  EXPECT_EQ(CheckPacketAllowed(v4), 0);
  EXPECT_EQ(CheckPacketAllowed(v6), -1);
}

TEST_F(PacketPath, PhysicalAdapterGivesPrefixIndexAndNetwork) {
  static const char* local = "192.168.1.23";
  resourceHostOps.localAddress = [] { return local; };
  resourceHostOps.getPhysicalAdapterInfo = [](const char* address, uint16_t* prefix,
                                              uint32_t* index) -> uint8_t {
    if (std::strcmp(address, "192.168.1.23") != 0) return 0;
    *prefix = 24;
    *index = 7;
    return 1;
  };
  ASSERT_EQ(QueryPhysicalAdapter(), 1);
  EXPECT_EQ(physicalPrefixLength, 24);
  EXPECT_EQ(physicalIfIndex, 7u);
  EXPECT_STREQ(physicalNetwork, "192.168.1.0");

  local = "10.9.9.9";
  // An address the adapter query rejects returns 0 and leaves the network from the last successful
  // query.
  EXPECT_EQ(QueryPhysicalAdapter(), 0);
  EXPECT_STREQ(physicalNetwork, "192.168.1.0");

  resourceHostOps.legacyMode = Legacy;
  resourceHostOps.getIpv4AddressMask = [](const char*, uint8_t mask[4]) -> int32_t {
    const uint8_t m[4] = {255, 0, 0, 0};
    std::memcpy(mask, m, 4);
    return 1;
  };
  ASSERT_EQ(QueryPhysicalAdapter(), 1);
  EXPECT_EQ(physicalPrefixLength, 8);
  EXPECT_STREQ(physicalNetwork, "10.0.0.0");
  resourceHostOps.getIpv4AddressMask = [](const char*, uint8_t*) -> int32_t { return -1; };
  EXPECT_EQ(QueryPhysicalAdapter(), 0);
  // The static persists across runs of the test, so it is put back to its first value.
  local = "192.168.1.23";
}

}  // namespace
