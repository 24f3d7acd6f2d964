// An IPv4 packet larger than the tunnel carries: the "fragmentation needed" reply and
// the fragments, each checked field by field and with this file's own checksums, and
// the fragments put back together here, independently of the code that cut them.
#include "client/net/ipv4_too_big.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/net/packet_builder.h"

namespace {

using packet_test::Bytes;
using packet_test::Get16;
using packet_test::Put16;

// A UDP datagram of payload bytes from 10.99.0.2 to 198.19.100.1; flags and offset as
// the header's bytes 6-7, header options (a multiple of 4 bytes) after the fixed header.
Bytes Datagram(size_t payload, uint16_t flagsAndOffset, const Bytes& options = {}, uint8_t protocol = 17) {
  // Fills the payload with bytes that change from one position to the next, so data shifted to the
  // wrong offset during reassembly fails the byte-by-byte comparison.
  Bytes data(payload);
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes transport = protocol == 6 ? packet_test::Tcp(40000, 443, data) : packet_test::Udp(40000, 9100, data);
  Bytes p = packet_test::Ipv4("10.99.0.2", "198.19.100.1", protocol, transport);
  if (!options.empty()) {
    // Copies the 20-byte fixed header, then the options, then everything behind the original
    // header, so the options sit between the fixed header and the transport header.
    Bytes with(p.begin(), p.begin() + 20);
    packet_test::Append(with, options.data(), options.size());
    packet_test::Append(with, p.data() + 20, p.size() - 20);
    // Keeps version 4 and sets IHL in 32-bit words: with the 20 bytes of kOptions, (20 + 20) / 4 =
    // 10 words.
    with[0] = static_cast<uint8_t>(0x40 | ((20 + options.size()) / 4));
    Put16(with, 2, static_cast<uint16_t>(with.size()));
    p = with;
  }
  // The flags and offset are set after the header is built, so the checksum has to be computed
  // again on the next line or Ipv4HeaderValid would reject the packet.
  Put16(p, 6, flagsAndOffset);
  packet_test::SetIpv4HeaderChecksum(p);
  return p;
}

// NOP, record route (not copied), a copied option of 4 bytes, loose source route
// (copied), the end of the list: 20 bytes.
const Bytes kOptions = {1, 7, 7, 4, 0, 0, 0, 0, 0x82, 4, 0xAA, 0xBB, 0x83, 7, 4, 192, 0, 2, 1, 0};
// What every later fragment carries of them: the copied ones, padded with the end.
const Bytes kCopiedOptions = {0x82, 4, 0xAA, 0xBB, 0x83, 7, 4, 192, 0, 2, 1, 0};

// The MF bit of the 16-bit flags-and-offset field. The low 13 bits of that field are the offset in
// 8-byte units.
constexpr uint16_t kMoreFragments = 0x2000;

struct Fragments {
  std::vector<Bytes> list;
  std::string problem;  // empty when they put the packet back together
};

// Checks each fragment on its own, then puts them back together by their offsets.
Fragments CheckAndReassemble(const Bytes& original, const std::vector<Bytes>& list, uint32_t limit,
                             const Bytes& laterOptions) {
  // The success result: it keeps the list and an empty problem. Each failed check returns at once
  // with a message naming the fragment.
  Fragments out{list, ""};
  const size_t ihl = packet_test::HeaderLength(original);
  // The packet may itself be a fragment, so reassembly places data relative to its offset, not
  // relative to zero.
  const size_t originalOffset = (Get16(original, 6) & 0x1FFFu) * 8;
  const bool originalMore = (Get16(original, 6) & kMoreFragments) != 0;
  // Every data byte starts unwritten. The covered flags, not this fill value, detect gaps and
  // overlaps.
  Bytes data(original.size() - ihl, 0xEE);
  std::vector<bool> covered(data.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    const Bytes& f = list[i];
    const std::string at = "fragment " + std::to_string(i) + ": ";
    const bool last = i + 1 == list.size();
    if (f.size() > limit) return {list, at + "larger than the limit"};
    if (Get16(f, 2) != f.size()) return {list, at + "total length field is not its size"};
    if (!packet_test::Ipv4HeaderValid(f)) return {list, at + "header checksum does not verify"};
    const uint16_t flags = Get16(f, 6);
    if ((flags & 0x4000) != 0) return {list, at + "has DF"};
    // MF must be set on each fragment but the last. The last keeps MF only when the packet it was
    // cut from was itself a non-final fragment.
    if (((flags & kMoreFragments) != 0) != (!last || originalMore)) return {list, at + "wrong MF"};
    // The fields that name the datagram stay as they were.
    for (size_t b : {1, 4, 5, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19})
      if (f[b] != original[b]) return {list, at + "header byte " + std::to_string(b) + " changed"};
    const size_t h = packet_test::HeaderLength(f);
    // The first fragment must repeat every option of the original header.
    if (i == 0 && !std::equal(f.begin() + 20, f.begin() + static_cast<long>(h), original.begin() + 20,
                              original.begin() + static_cast<long>(ihl)))
      return {list, at + "the first fragment's options are not the packet's"};
    // Every later fragment must carry exactly the expected options, which is no options at all
    // when laterOptions is empty.
    if (i > 0 && Bytes(f.begin() + 20, f.begin() + static_cast<long>(h)) != laterOptions)
      return {list, at + "wrong options"};
    const size_t length = f.size() - h;
    // Only the last fragment may carry data that is not a multiple of 8, because the offset field
    // counts 8-byte units.
    if (!last && length % 8 != 0) return {list, at + "data not a multiple of 8"};
    const size_t offset = (flags & 0x1FFFu) * 8;
    // Rejects offsets before the packet's own offset and data that would end past the packet's
    // data.
    if (offset < originalOffset || offset - originalOffset + length > data.size())
      return {list, at + "outside the packet"};
    for (size_t k = 0; k < length; ++k) {
      // A byte written twice counts as an overlap, even if both fragments carry the same value.
      if (covered[offset - originalOffset + k]) return {list, at + "overlaps another"};
      covered[offset - originalOffset + k] = true;
      data[offset - originalOffset + k] = f[h + k];
    }
  }
  // A position that no fragment wrote is a gap.
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) return {list, "a gap"};
  if (!std::equal(data.begin(), data.end(), original.begin() + static_cast<long>(ihl)))
    return {list, "the data put back together is not the packet's"};
  return out;
}

// The plan's fragments as a router's caller makes them: the later ones into buffers of
// their own, the first last, in place over the packet.
std::vector<Bytes> CutInPlace(Bytes packet, const Ipv4FragmentPlan& plan) {
  std::vector<Bytes> list(plan.count);
  // Walks k downward from count - 1 to 1. Fragment 0 is written last because it goes over the
  // packet's own buffer, so the other fragments must be copied from the packet while it is still
  // unchanged.
  for (uint32_t k = plan.count; k-- > 1;) {
    Bytes buffer(2048, 0xCC);
    buffer.resize(WriteIpv4Fragment(packet, plan, k, buffer));
    list[k] = buffer;
  }
  // The packet is both source and destination here. The result is then trimmed to the length
  // written.
  packet.resize(WriteIpv4Fragment(packet, plan, 0, packet));
  list[0] = packet;
  return list;
}

// Worked numbers for 1128 bytes at a limit of 926: 906 bytes of room behind a 20-byte header
// rounds down to 904, which leaves 204 bytes for a second fragment. With options at a limit of
// 400, the first fragment carries 360 bytes and each later one 368, so 360 + 368 + 368 leaves 12
// bytes for a fourth.
TEST(Ipv4Fragments, EachFitsTheLimitCarriesItsOffsetAndTheyGiveThePacketBack) {
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t limit;
    uint32_t count;
    Bytes laterOptions;
  } cases[] = {
      {"a UDP datagram of 1128 bytes for 926", Datagram(1100, 0), 926, 2, {}},
      {"an odd limit leaves the data a multiple of 8", Datagram(1100, 0), 931, 2, {}},
      {"data that divides into the fragments exactly", Datagram(1800, 0), 924, 2, {}},
      {"a TCP segment of 1500 bytes for 576", Datagram(1460, 0, {}, 6), 576, 3, {}},
      {"options: later fragments keep only those with the copy flag", Datagram(1100, 0, kOptions), 400, 4,
       kCopiedOptions},
      {"a fragment already: cut at its offset, every piece with MF", Datagram(992, kMoreFragments | 100), 600, 2, {}},
      {"the last fragment of its datagram: the last piece without MF", Datagram(992, 50), 600, 2, {}},
      {"the least IPv4 carries: 31 fragments of 48 bytes", Datagram(1472, 0), 68, 31, {}},
      {"the reserved flag stays", Datagram(1100, 0x8000), 926, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plan is expected only where fragmenting is possible. Its count fixes how many fragments
    // WriteIpv4Fragment accepts.
    const Ipv4FragmentPlan plan = PlanIpv4Fragments(c.packet, c.limit);
    ASSERT_EQ(plan.count, c.count);
    std::vector<Bytes> apart(plan.count);
    for (uint32_t k = 0; k < plan.count; ++k) {
      // The prefilled buffer is larger than any fragment these limits allow, and it is trimmed to
      // the length reported.
      Bytes buffer(2048, 0xCC);
      buffer.resize(WriteIpv4Fragment(c.packet, plan, k, buffer));
      ASSERT_GT(buffer.size(), 0u) << k;
      apart[k] = buffer;
    }
    EXPECT_EQ(CheckAndReassemble(c.packet, apart, c.limit, c.laterOptions).problem, "");
    // The reserved flag (0x8000) must be copied unchanged into each fragment.
    for (const Bytes& f : apart) EXPECT_EQ(Get16(f, 6) & 0x8000, Get16(c.packet, 6) & 0x8000);
    // Building fragments in place over the packet must produce the same bytes as building each one
    // in its own buffer.
    EXPECT_EQ(CutInPlace(c.packet, plan), apart) << "made in place, the first fragment is another";
  }
}

TEST(Ipv4Fragments, APacketThatCannotBeCutHasNoPlan) {
  Bytes shortOfItsLength = Datagram(1100, 0);
  // The total length field still says 1128, but only 1000 bytes remain.
  shortOfItsLength.resize(1000);
  Bytes optionOfLengthOne = Datagram(1100, 0, {1, 1, 1, 0x83, 1, 0, 0, 0});
  Bytes optionPastTheHeader = Datagram(1100, 0, {0x83, 9, 4, 1, 2, 3, 4, 0});
  Bytes headerOfSixteen = Datagram(1100, 0);
  // IHL 4 means a 16-byte header, below the 20-byte minimum.
  headerOfSixteen[0] = 0x44;
  // 8180 units are 65440 bytes, and adding 1108 bytes of data passes 65535.
  Bytes offsetPastTheLargestDatagram = Datagram(1100, 8180);
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t limit;
  } cases[] = {
      {"DF set", Datagram(1100, 0x4000), 926},
      {"it fits already", Datagram(898, 0), 926},
      {"a total length beyond the bytes that arrived", shortOfItsLength, 926},
      {"an option of length 1", optionOfLengthOne, 926},
      {"an option that runs past the header", optionPastTheHeader, 926},
      {"a header of 16 bytes", headerOfSixteen, 926},
      {"a limit without room for a 60-byte header and 8 bytes", Datagram(1100, 0, Bytes(40, 1)), 67},
      {"an offset whose data would end past 65535", offsetPastTheLargestDatagram, 926},
      {"IPv6", packet_test::Ipv6("fd00::2", "fd00::1", 17, packet_test::Udp(1, 2, Bytes(1200))), 926},
      {"nothing at all", {}, 926},
  };
  for (const Case& c : cases) {
    const Ipv4FragmentPlan plan = PlanIpv4Fragments(c.packet, c.limit);
    EXPECT_EQ(plan.count, 0u) << c.name;
    Bytes out(2048);
    // An empty plan must also make WriteIpv4Fragment write nothing.
    EXPECT_EQ(WriteIpv4Fragment(c.packet, plan, 0, out), 0u) << c.name;
  }
}

TEST(Ipv4Fragments, AFragmentIsWrittenOnlyIntoRoomForIt) {
  const Bytes packet = Datagram(1100, 0);
  const Ipv4FragmentPlan plan = PlanIpv4Fragments(packet, 926);
  ASSERT_EQ(plan.count, 2u);
  // Fragment 0 is 20 + 904 = 924 bytes, so this buffer is one byte short.
  Bytes small(923);
  EXPECT_EQ(WriteIpv4Fragment(packet, plan, 0, small), 0u);
  Bytes room(2048);
  // Index 2 is past the last fragment of a two-fragment plan.
  EXPECT_EQ(WriteIpv4Fragment(packet, plan, 2, room), 0u) << "beyond the plan";
}

// The reply as the sender's stack reads it: its own checksums, addresses swapped, the
// next hop's MTU, the quoted header and 8 bytes.
void ExpectReply(const Bytes& reply, const Bytes& packet, uint16_t mtu, size_t quoted) {
  // 20 bytes of IP header plus 8 bytes of ICMP header come before the quoted bytes.
  ASSERT_EQ(reply.size(), 28 + quoted);
  EXPECT_EQ(reply[0], 0x45);
  EXPECT_EQ(Get16(reply, 2), reply.size());
  EXPECT_GT(reply[8], 0);
  EXPECT_EQ(reply[9], 1);
  EXPECT_TRUE(packet_test::Ipv4HeaderValid(reply));
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), Bytes(packet.begin() + 16, packet.begin() + 20))
      << "the reply does not come from the packet's destination";
  EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), Bytes(packet.begin() + 12, packet.begin() + 16))
      << "the reply does not go to the packet's source";
  // A correct ICMP checksum makes the ones' complement sum over the whole ICMP message 0xFFFF.
  EXPECT_EQ(packet_test::OnesSum({{reply.data() + 20, reply.size() - 20}}), 0xFFFFu) << "ICMP checksum";
  // Type 3, code 4 is destination unreachable with fragmentation needed. Bytes 24-25 must be zero
  // and bytes 26-27 carry the next hop's MTU.
  EXPECT_EQ(reply[20], 3);
  EXPECT_EQ(reply[21], 4);
  EXPECT_EQ(Get16(reply, 24), 0);
  EXPECT_EQ(Get16(reply, 26), mtu);
  // The quoted bytes are the original header plus the first 8 bytes behind it, or fewer if the
  // packet is shorter: 20 + 8 = 28, 40 + 8 = 48, or all 23 bytes of the cut packet.
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), Bytes(packet.begin(), packet.begin() + static_cast<long>(quoted)));
}

TEST(FragmentationNeeded, QuotesTheHeaderAndEightBytesAndNamesTheNextHopsMtu) {
  Bytes cutShort = Datagram(1100, 0x4000);
  // Only the header and 3 bytes remain, so the reply quotes 23 bytes rather than 28.
  cutShort.resize(20 + 3);
  Bytes echo = packet_test::Ipv4("10.99.0.2", "198.19.100.1", 1, packet_test::Echo(8, Bytes(1100)));
  struct Case {
    const char* name;
    Bytes packet;
    uint16_t mtu;
    size_t quoted;
  } cases[] = {
      {"a UDP datagram of 1128 bytes", Datagram(1100, 0x4000), 926, 28},
      {"a header with options", Datagram(1100, 0x4000, kOptions), 926, 48},
      {"only 3 bytes behind the header arrived", cutShort, 926, 23},
      {"an echo request (no error)", echo, 552, 28},
      {"a TCP segment", Datagram(1400, 0x4000, {}, 6), 1214, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is sized to the most the reply can take, then trimmed to the length written.
    Bytes reply(kFragmentationNeededMaxBytes);
    reply.resize(BuildFragmentationNeeded(c.packet, c.mtu, reply));
    ExpectReply(reply, c.packet, c.mtu, c.quoted);
  }
}

TEST(FragmentationNeeded, NoReplyWhereAHostMustNotSendAnError) {
  auto to = [](const char* source, const char* destination) {
    return packet_test::Ipv4(source, destination, 17, packet_test::Udp(1, 2, Bytes(1100)));
  };
  // A non-zero offset (10 units) marks a fragment other than the first.
  Bytes laterFragment = Datagram(1100, 0x4000 | 10);
  Bytes headerOfSixteen = Datagram(1100, 0x4000);
  headerOfSixteen[0] = 0x44;
  Bytes lengthBelowTheHeader = Datagram(1100, 0x4000);
  // A total length of 16 is smaller than the 20-byte header it claims.
  Put16(lengthBelowTheHeader, 2, 16);
  Bytes headerCutShort = Datagram(1100, 0x4000);
  // Twelve bytes are not even a full fixed header.
  headerCutShort.resize(12);
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"a fragment other than the first", laterFragment},
      {"a multicast destination", to("10.99.0.2", "224.0.0.251")},
      {"the limited broadcast", to("10.99.0.2", "255.255.255.255")},
      {"a source of no single host", to("0.0.0.0", "198.19.100.1")},
      {"a loopback source", to("127.0.0.1", "198.19.100.1")},
      {"a multicast source", to("239.1.2.3", "198.19.100.1")},
      {"a header of 16 bytes", headerOfSixteen},
      {"a total length below the header", lengthBelowTheHeader},
      {"IPv6", packet_test::Ipv6("fd00::2", "fd00::1", 17, packet_test::Udp(1, 2, Bytes(1200)))},
      {"a header cut short", headerCutShort},
  };
  for (const Case& c : cases) {
    Bytes reply(kFragmentationNeededMaxBytes);
    EXPECT_EQ(BuildFragmentationNeeded(c.packet, 926, reply), 0u) << c.name;
  }
  // The reply would be 28 + 28 = 56 bytes, one more than this buffer holds.
  Bytes small(55);
  EXPECT_EQ(BuildFragmentationNeeded(Datagram(1100, 0x4000), 926, small), 0u) << "no room for the reply";
}

// A router never answers an ICMP error with another (RFC 1122 3.2.2, RFC 1812 4.3.2.7):
// two routers would otherwise answer each other's errors. Every other ICMP message, a
// query or its answer, is answered as any packet is.
TEST(FragmentationNeeded, NoIcmpErrorIsAnsweredWithAnErrorEveryOtherIcmpMessageIs) {
  struct Case {
    const char* name;
    uint8_t type;
    bool error;
  } cases[] = {
      {"destination unreachable", 3, true}, {"source quench", 4, true},   {"redirect", 5, true},
      {"time exceeded", 11, true},          {"parameter problem", 12, true}, {"echo reply", 0, false},
      {"echo request", 8, false},           {"router advertisement", 9, false}, {"router solicitation", 10, false},
      {"timestamp", 13, false},             {"timestamp reply", 14, false}, {"address mask request", 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same 1100-byte ICMP body is sent with each type. Non-error types are then answered
    // exactly like a UDP datagram, quoting 28 bytes.
    const Bytes packet = packet_test::Ipv4("10.99.0.2", "198.19.100.1", 1, packet_test::Echo(c.type, Bytes(1100)));
    Bytes reply(kFragmentationNeededMaxBytes);
    reply.resize(BuildFragmentationNeeded(packet, 926, reply));
    if (c.error)
      EXPECT_TRUE(reply.empty());
    else
      ExpectReply(reply, packet, 926, 28);
  }
}

TEST(FragmentationNeeded, OnlyIpv4WithDfIsTold) {
  EXPECT_TRUE(Ipv4DontFragment(Datagram(1100, 0x4000)));
  EXPECT_FALSE(Ipv4DontFragment(Datagram(1100, 0)));
  EXPECT_FALSE(Ipv4DontFragment(packet_test::Ipv6("fd00::2", "fd00::1", 17, packet_test::Udp(1, 2, Bytes(8)))));
  // The DF bit is set in byte 6, but seven bytes are not a complete IPv4 header, so nothing is
  // reported.
  EXPECT_FALSE(Ipv4DontFragment(Bytes{0x45, 0, 0, 20, 0, 0, 0x40}));
}

}  // namespace
