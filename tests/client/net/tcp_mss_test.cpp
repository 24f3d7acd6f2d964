// The MSS clamp against packets built byte by byte: the option's value, the checksum
// as an independent sum verifies it, and the packets the clamp must leave alone.
#include "client/net/tcp_mss.h"

#include <gtest/gtest.h>

#include <string>

#include "client/net/packet_builder.h"
#include "client/net/tap_adapter.h"

using namespace packet_test;

namespace {

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kSynAck = 0x12;
constexpr uint8_t kAck = 0x10;
constexpr size_t kTcpHeader = 20;

Bytes Mss(uint16_t value) { return {2, 4, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  Append(a, b.data(), b.size());
  return a;
}
const Bytes kNop = {1};
const Bytes kSackPermitted = {4, 2};
const Bytes kWindowScale = {3, 3, 7};
const Bytes kTimestamps = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};

// A TCP segment with these flags and options (padded with end-of-options to whole
// words); dataOffsetWords other than 0 replaces the header length the options give.
Bytes Segment(uint8_t flags, Bytes options, const Bytes& payload = {}, int dataOffsetWords = 0) {
  Bytes t = Tcp(40000, 443, {});
  t[13] = flags;
  while (options.size() % 4 != 0) options.push_back(0);
  Append(t, options.data(), options.size());
  t[12] = static_cast<uint8_t>((dataOffsetWords != 0 ? dataOffsetWords : static_cast<int>(t.size() / 4)) << 4);
  Append(t, payload.data(), payload.size());
  return t;
}

Bytes Packet(int version, const Bytes& segment) {
  return version == 4 ? Ipv4("10.8.0.2", "10.1.2.3", 6, segment)
                      : Ipv6("fd00:8::2", "2001:db8:1::3", 6, segment);
}

// No MSS in the packet: none expected.
constexpr int kUnchanged = -1;

struct OptionCase {
  const char* name;
  uint8_t flags;
  Bytes options;
  // Where the option's value lies within the options, and what it must hold after a
  // clamp to MTU 1400 (IPv4: 1360, IPv6: 1340); kUnchanged: the packet stays as it is.
  size_t valueAt;
  int ipv4Mss;
  int ipv6Mss;
  int dataOffsetWords = 0;
};

const OptionCase kOptionCases[] = {
    {"SynAlone", kSyn, Mss(1460), 2, 1360, 1340},
    {"SynAckAlone", kSynAck, Mss(1460), 2, 1360, 1340},
    {"SynAsLinuxSendsIt", kSyn, Mss(1460) + kSackPermitted + kTimestamps + kNop + kWindowScale, 2, 1360, 1340},
    {"SynAckAsWindowsSendsIt", kSynAck, Mss(1460) + kNop + kWindowScale + kNop + kNop + kSackPermitted, 2,
     1360, 1340},
    {"OptionsBeforeTheMss", kSyn, kNop + kNop + kTimestamps + Mss(8960), 14, 1360, 1340},
    // One NOP in front: the value lies across two of the checksum's 16-bit words.
    {"MssBehindASingleNop", kSyn, kNop + Mss(1460) + kWindowScale, 3, 1360, 1340},
    {"MssBehindThreeBytes", kSynAck, kWindowScale + Mss(65535), 5, 1360, 1340},
    {"MssAtTheLimitOfIpv4", kSyn, Mss(1360), 2, kUnchanged, 1340},
    {"MssAlreadySmaller", kSyn, Mss(1200), 2, kUnchanged, kUnchanged},
    {"PlainAckWithAnMss", kAck, Mss(1460), 2, kUnchanged, kUnchanged},
    {"SynWithoutMss", kSyn, kSackPermitted + kTimestamps + kNop + kWindowScale, 0, kUnchanged, kUnchanged},
    {"SynWithoutOptions", kSyn, {}, 0, kUnchanged, kUnchanged},
    {"EndOfOptionsBeforeTheMss", kSyn, Bytes{0, 1} + Mss(1460), 4, kUnchanged, kUnchanged},
    {"ZeroLengthOptionBeforeTheMss", kSyn, Bytes{30, 0} + Mss(1460), 4, kUnchanged, kUnchanged},
    {"OneByteOptionBeforeTheMss", kSyn, Bytes{30, 1} + Mss(1460), 4, kUnchanged, kUnchanged},
    {"OptionRunningPastTheHeader", kSyn, Mss(1460) + Bytes{30, 9, 0, 0}, 2, 1360, 1340},
    {"OptionRunningPastTheHeaderBeforeTheMss", kSyn, Bytes{30, 9, 0, 0} + Mss(1460), 6, kUnchanged,
     kUnchanged},
    {"KindWithoutLengthAtTheHeadersEnd", kSyn, kNop + kNop + kNop + Bytes{2}, 0, kUnchanged, kUnchanged},
    {"MssOfLengthThree", kSyn, Bytes{2, 3, 0x05, 0} + kNop, 2, kUnchanged, kUnchanged},
    {"MssOfLengthSix", kSyn, Bytes{2, 6, 0x05, 0xb4, 0, 0}, 2, kUnchanged, kUnchanged},
    {"DataOffsetBelowTheHeader", kSyn, Mss(1460), 2, kUnchanged, kUnchanged, 4},
    {"DataOffsetPastTheSegment", kSyn, Mss(1460), 2, kUnchanged, kUnchanged, 15},
    {"MssCutByTheDataOffset", kSyn, kNop + kNop + Mss(1460), 4, kUnchanged, kUnchanged, 6},
};

class MssOptions : public ::testing::TestWithParam<OptionCase> {};

// Each case with a payload behind the header and without one, in a block of exactly its
// size: a read past the header's end is caught (the sanitizers watch).
TEST_P(MssOptions, OnlyATooLargeMssOfASynIsLoweredAndTheChecksumStillVerifies) {
  const OptionCase& c = GetParam();
  for (int version : {4, 6}) {
    for (const Bytes& payload : {Bytes(12, 0xab), Bytes()}) {
      SCOPED_TRACE(std::to_string(version) + (payload.empty() ? " without payload" : " with payload"));
      const Bytes before = Packet(version, Segment(c.flags, c.options, payload, c.dataOffsetWords));
      ASSERT_TRUE(TransportChecksumValid(before));
      Bytes after = before;
      const int expected = version == 4 ? c.ipv4Mss : c.ipv6Mss;
      EXPECT_EQ(ClampTcpMss(after, 1400), expected == kUnchanged ? 0 : 1);
      if (expected == kUnchanged) {
        EXPECT_EQ(after, before);
        continue;
      }
      const size_t value = HeaderLength(before) + kTcpHeader + c.valueAt;
      const size_t checksum = HeaderLength(before) + 16;
      EXPECT_EQ(Get16(after, value), expected);
      EXPECT_TRUE(TransportChecksumValid(after));
      // Nothing else changed.
      for (size_t at : {value, value + 1, checksum, checksum + 1}) after[at] = before[at];
      EXPECT_EQ(after, before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MssOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The headers in front of TCP and the fragments: a SYN that announces 1460 behind each,
// clamped to MTU 1280 (IPv4: 1240, IPv6: 1220) where the clamp can see its whole header.
const Bytes kSynSegment = Segment(kSyn, Mss(1460) + kSackPermitted + kTimestamps + kNop + kWindowScale,
                                  Bytes(400, 0x3c));
constexpr size_t kSynValueAt = kTcpHeader + 2;

// Puts IPv6 extension headers (each given whole) between the fixed header and TCP.
Bytes WithExtensions(const Bytes& plain, std::initializer_list<std::pair<uint8_t, Bytes>> headers) {
  Bytes p(plain.begin(), plain.begin() + 40);
  size_t nextAt = 6;
  for (const auto& [type, body] : headers) {
    p[nextAt] = type;
    nextAt = p.size();
    Append(p, body.data(), body.size());
    p[nextAt] = 6;
  }
  Append(p, plain.data() + 40, plain.size() - 40);
  Put16(p, 4, static_cast<uint16_t>(p.size() - 40));
  return p;
}

// The packet as it would be without the extension headers: the TCP checksum is the
// same (its pseudo-header names TCP and the segment's length), so it verifies there.
Bytes WithoutExtensions(const Bytes& p, size_t tcpAt) {
  Bytes plain(p.begin(), p.begin() + 40);
  plain[6] = 6;
  Append(plain, p.data() + tcpAt, p.size() - tcpAt);
  Put16(plain, 4, static_cast<uint16_t>(plain.size() - 40));
  return plain;
}

Bytes Options(uint8_t words) {
  Bytes h(8 * (size_t{words} + 1), 0);
  h[1] = words;
  h[2] = 1;  // a PadN option over the rest
  h[3] = static_cast<uint8_t>(h.size() - 4);
  return h;
}

TEST(MssExtensionHeaders, HopByHopRoutingAndDestinationOptionsAreWalkedAndAuthenticationIsNot) {
  const Bytes plain = Packet(6, kSynSegment);
  Bytes routing(8, 0);
  routing[3] = 0;  // segments left 0
  struct Case {
    const char* name;
    Bytes packet;
    size_t tcpAt;  // 0: left alone
  };
  Bytes fragmentHeader = {0, 0, 0, 1, 0, 0, 0x12, 0x34};  // offset 0, more to come
  Bytes nineOptions = WithExtensions(plain, {{60, Options(0)}, {60, Options(0)}, {60, Options(0)},
                                             {60, Options(0)}, {60, Options(0)}, {60, Options(0)},
                                             {60, Options(0)}, {60, Options(0)}, {60, Options(0)}});
  Bytes auth = WithExtensions(plain, {{51, Bytes(16, 0)}});
  auth[41] = 2;  // AH's own length unit: (2 + 2) * 4 = 16 bytes
  // Just past the end of the packet (the sanitizers watch a read there).
  const Bytes bareSyn = Packet(6, Segment(kSyn, Mss(1460)));
  Bytes pastPayload = WithExtensions(bareSyn, {{0, Options(0)}});
  pastPayload[41] = 4;  // 40 bytes, where 8 and the 24 of TCP are left
  const Case cases[] = {
      {"HopByHopAndDestinationOptions", WithExtensions(plain, {{0, Options(0)}, {60, Options(2)}}), 40 + 8 + 24},
      {"RoutingHeader", WithExtensions(plain, {{43, routing}}), 48},
      {"WholeHeaderInAFirstFragment", WithExtensions(plain, {{44, fragmentHeader}}), 48},
      {"Authentication", auth, 0},
      {"MoreHeadersThanAnyStackSends", nineOptions, 0},
      {"HeaderLongerThanThePayload", pastPayload, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes after = c.packet;
    EXPECT_EQ(ClampTcpMss(after, 1280), c.tcpAt != 0 ? 1 : 0);
    if (c.tcpAt == 0) {
      EXPECT_EQ(after, c.packet);
      continue;
    }
    EXPECT_EQ(Get16(after, c.tcpAt + kSynValueAt), 1220);
    EXPECT_TRUE(TransportChecksumValid(WithoutExtensions(after, c.tcpAt)));
  }
}

// A first fragment that holds the whole TCP header is clamped by the change alone, and
// the checksum verifies over the datagram put back together; a first fragment cut
// inside the header, and every later fragment, are left alone.
TEST(MssFragments, OnlyAFirstFragmentWithTheWholeHeaderIsClampedAndTheDatagramStillVerifies) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const Bytes whole = Packet(version, kSynSegment);
    const size_t header = HeaderLength(whole);
    const size_t fragmentHeader = version == 4 ? 0 : 8;
    const int mss = version == 4 ? 1240 : 1220;

    auto [first, later] = version == 4 ? Fragment(whole, 64) : Fragment6(whole, 64);
    EXPECT_EQ(ClampTcpMss(first, 1280), 1);
    EXPECT_EQ(Get16(first, header + fragmentHeader + kSynValueAt), mss);
    Bytes joined = whole;
    std::copy(first.begin() + static_cast<long>(header + fragmentHeader), first.end(),
              joined.begin() + static_cast<long>(header));
    EXPECT_TRUE(TransportChecksumValid(joined));
    // What follows looks like a SYN with an MSS option too; it is payload all the same.
    Bytes laterAlike = version == 4 ? Fragment(Packet(4, kSynSegment + kSynSegment), 440).second
                                    : Fragment6(Packet(6, kSynSegment + kSynSegment), 440).second;
    for (const Bytes& untouched : {later, laterAlike,
                                   (version == 4 ? Fragment(whole, 16) : Fragment6(whole, 16)).first}) {
      Bytes after = untouched;
      EXPECT_EQ(ClampTcpMss(after, 1280), 0);
      EXPECT_EQ(after, untouched);
    }
  }
}

// Length fields that claim more than arrived, IPv4 header lengths that do not hold, and
// MTUs too small to leave any room: the packet stays as it is.
TEST(MssMalformed, PacketsWhoseFieldsDoNotHoldTogetherAreLeftAlone) {
  const Bytes v4 = Packet(4, kSynSegment);
  const Bytes v6 = Packet(6, kSynSegment);
  auto changed = [](Bytes p, auto&& edit) {
    edit(p);
    return p;
  };
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t mtu;
  };
  const Case cases[] = {
      {"Ipv4TotalLengthPastTheData", changed(v4, [](Bytes& p) { Put16(p, 2, static_cast<uint16_t>(p.size() + 1)); }), 1280},
      {"Ipv4TotalLengthBelowTheHeader", changed(v4, [](Bytes& p) { Put16(p, 2, 16); }), 1280},
      {"Ipv4HeaderLengthBelowTwenty", changed(v4, [](Bytes& p) { p[0] = 0x44; }), 1280},
      {"Ipv4HeaderLengthPastTheTotal", changed(v4, [](Bytes& p) { Put16(p, 2, 40); p[0] = 0x4F; }), 1280},
      {"Ipv4TcpHeaderCutByTheTotalLength", changed(v4, [](Bytes& p) { Put16(p, 2, 20 + 32); }), 1280},
      {"Ipv6PayloadPastTheData", changed(v6, [](Bytes& p) { Put16(p, 4, static_cast<uint16_t>(p.size() - 39)); }), 1280},
      {"Ipv6TcpHeaderCutByThePayloadLength", changed(v6, [](Bytes& p) { Put16(p, 4, 32); }), 1280},
      {"Ipv4Udp", changed(v4, [](Bytes& p) { p[9] = 17; }), 1280},
      {"VersionFive", changed(v4, [](Bytes& p) { p[0] = 0x55; }), 1280},
      {"Ipv4MtuOfForty", v4, 40},
      {"Ipv6MtuOfSixty", v6, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes after = c.packet;
    EXPECT_EQ(ClampTcpMss(after, c.mtu), 0);
    EXPECT_EQ(after, c.packet);
  }
}

// A SYN cut short at every length, its IP length field saying so: it is read only as
// far as it goes (the sanitizers watch each read of the exact-size copy), and clamped
// once the whole TCP header with its 20 bytes of options is there.
TEST(MssMalformed, ASynCutAtAnyLengthIsReadOnlyAsFarAsItGoes) {
  for (int version : {4, 6}) {
    const Bytes whole = Packet(version, kSynSegment);
    const size_t header = HeaderLength(whole);
    for (size_t length = 0; length <= header + 48; ++length) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
      cut.shrink_to_fit();
      if (version == 4 && length >= 4) Put16(cut, 2, static_cast<uint16_t>(length));
      if (version == 6 && length >= 40) Put16(cut, 4, static_cast<uint16_t>(length - 40));
      const bool wholeHeader = length >= header + 40;
      EXPECT_EQ(ClampTcpMss(cut, 1280), wholeHeader ? 1 : 0) << version << " " << length;
      if (wholeHeader) {
        EXPECT_EQ(Get16(cut, header + kSynValueAt), version == 4 ? 1240 : 1220);
      }
    }
  }
}

// The hook the packet path calls follows the adapter's MTU as it was last set, the
// largest packet the tunnel carries, and, while the path is not sized yet, the largest
// packet it has shown it carries the way the SYN's segments will come: whichever is
// least. A SYN going up sizes what comes down (confirmedPacketSize), one coming down
// what goes up (confirmedBothWaysSize).
TEST(MssOfTheAdapter, TheClampFollowsTheLeastOfTheAdaptersTheTunnelsAndThePathsSizes) {
  const uint32_t savedMtu = tapdevMtu, savedLimit = tunnelPacketLimit, savedConfirmed = confirmedPacketSize,
                 savedBothWays = confirmedBothWaysSize;
  struct Case {
    uint32_t mtu, carried, confirmed, bothWays;
    uint16_t up4, up6, down4, down6;
  } cases[] = {
      {1500, 1500, 0, 0, 1460, 1440, 1460, 1440},
      {1300, 1300, 0, 0, 1260, 1240, 1260, 1240},
      {1280, 1100, 0, 0, 1060, 1040, 1060, 1040},
      {1422, 1422, 510, 510, 470, 450, 470, 450},
      {1422, 1422, 1422, 1422, 1382, 1362, 1382, 1362},
      {1214, 1214, 1422, 1422, 1174, 1154, 1174, 1154},
      {1280, 926, 1214, 1214, 886, 866, 886, 866},
      // Wider down than up: the gateway's packets showed more than the probes did.
      {1422, 1422, 1422, 510, 1382, 1362, 470, 450},
      {1422, 1422, 1326, 1214, 1286, 1266, 1174, 1154},
      {1280, 926, 1422, 510, 886, 866, 470, 450},
      // Each way reads its own limit alone.
      {1422, 1422, 510, 1422, 470, 450, 1382, 1362},
  };
  for (const Case& c : cases) {
    tapdevMtu = c.mtu;
    tunnelPacketLimit = c.carried;
    confirmedPacketSize = c.confirmed;
    confirmedBothWaysSize = c.bothWays;
    Bytes up4 = Packet(4, Segment(kSyn, Mss(8960))), up6 = Packet(6, Segment(kSyn, Mss(8960)));
    Bytes down4 = up4, down6 = up6;
    ClampTcpMssToAdapter(up4, SynWay::kUp);
    ClampTcpMssToAdapter(up6, SynWay::kUp);
    ClampTcpMssToAdapter(down4, SynWay::kDown);
    ClampTcpMssToAdapter(down6, SynWay::kDown);
    const std::string trace = std::to_string(c.mtu) + " " + std::to_string(c.carried) + " " +
                              std::to_string(c.confirmed) + " " + std::to_string(c.bothWays);
    EXPECT_EQ(Get16(up4, 20 + kSynValueAt), c.up4) << trace;
    EXPECT_EQ(Get16(up6, 40 + kSynValueAt), c.up6) << trace;
    EXPECT_EQ(Get16(down4, 20 + kSynValueAt), c.down4) << trace;
    EXPECT_EQ(Get16(down6, 40 + kSynValueAt), c.down6) << trace;
  }
  tapdevMtu = savedMtu;
  tunnelPacketLimit = savedLimit;
  confirmedPacketSize = savedConfirmed;
  confirmedBothWaysSize = savedBothWays;
}

}  // namespace
