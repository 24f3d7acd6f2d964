/*
 * Answers IPv4 packets marked don't-fragment with an ICMP Fragmentation Needed reply, and splits
 * other oversized packets into fragments. PlanIpv4Fragments checks the header and options once and
 * records every size. WriteIpv4Fragment then writes each fragment by index from that plan and the
 * same packet. A plan left as constructed means the packet is not cut.
 */
#include "client/net/ipv4_too_big.h"

#include <algorithm>
#include <cstring>

#include "client/net/checksum.h"
#include "client/net/ip_header.h"
#include "client/net/packet_mapping.h"

namespace {

constexpr uint16_t kReservedFlag = 0x8000;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionCopiedFlag = 0x80;
// The most a datagram holds, header included.
constexpr size_t kMaxDatagram = 0xFFFF;

constexpr uint8_t kIcmpDestinationUnreachable = 3;
constexpr uint8_t kIcmpFragmentationNeeded = 4;
constexpr size_t kIcmpHeaderBytes = 8;
constexpr size_t kQuotedDataBytes = 8;
// As a router's own ICMP leaves: internetwork control precedence, a fresh TTL.
constexpr uint8_t kReplyTos = 0xC0;
constexpr uint8_t kReplyTtl = 64;

// The header's length when it holds together within the bytes that arrived, else 0.
size_t HeaderLength(std::span<const uint8_t> p) {
  if (p.size() < kIpv4MinHeader || (p[0] >> 4) != 4) return 0;
  // IHL counts 4-byte words, so a first byte of 0x46 gives 24 bytes.
  const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  return ihl >= kIpv4MinHeader && ihl <= p.size() ? ihl : 0;
}

// An address a single host has: not "this network" (0/8), loopback (127/8), multicast
// (224/4) nor reserved (240/4, the limited broadcast with it).
bool SingleHost(const uint8_t* address) { return address[0] != 0 && address[0] != 127 && address[0] < 224; }

// ICMP types that report an error (never answered with another error).
bool IcmpError(uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

}  // namespace

bool Ipv4DontFragment(std::span<const uint8_t> packet) {
  return packet.size() >= kIpv4MinHeader && (packet[0] >> 4) == 4 && (ReadBe16(&packet[6]) & kIpv4DontFragment) != 0;
}

size_t BuildFragmentationNeeded(std::span<const uint8_t> packet, uint16_t nextHopMtu, std::span<uint8_t> out) {
  const size_t ihl = HeaderLength(packet);
  if (ihl == 0) return 0;
  const size_t total = ReadBe16(&packet[2]);
  // Only a first fragment (offset 0) is answered, since ICMP errors are not sent about later
  // fragments.
  if (total < ihl || (ReadBe16(&packet[6]) & kIpv4FragmentOffsetMask) != 0) return 0;
  const uint8_t* source = &packet[12];
  const uint8_t* destination = &packet[16];
  // No reply is sent about, or to, broadcast, multicast, loopback or zero addresses.
  if (!SingleHost(source) || !SingleHost(destination)) return 0;
  const size_t behind = std::min({kQuotedDataBytes, total - ihl, packet.size() - ihl});
  // packet[ihl] is the ICMP type, read only when data follows the header. An error is never
  // answered with another error.
  if (packet[9] == kProtocolIcmp && behind > 0 && IcmpError(packet[ihl])) return 0;
  const size_t quoted = ihl + behind;
  // A 1500-byte packet with a 20-byte header quotes 28 bytes, so the reply is 56 bytes.
  const size_t length = kIpv4MinHeader + kIcmpHeaderBytes + quoted;
  if (out.size() < length) return 0;

  uint8_t* reply = out.data();
  // Zeroes identification, flags, both checksum fields and the ICMP unused bytes before the
  // checksums are computed.
  std::memset(reply, 0, kIpv4MinHeader + kIcmpHeaderBytes);
  reply[0] = 0x45;
  reply[1] = kReplyTos;
  WriteBe16(reply + 2, static_cast<uint16_t>(length));
  reply[8] = kReplyTtl;
  reply[9] = kProtocolIcmp;
  // The addresses are swapped, so the reply goes to the sender from the address it tried to reach.
  std::memcpy(reply + 12, destination, 4);
  std::memcpy(reply + 16, source, 4);
  StoreIpv4HeaderChecksum(reply, kIpv4MinHeader);

  uint8_t* icmp = reply + kIpv4MinHeader;
  icmp[0] = kIcmpDestinationUnreachable;
  icmp[1] = kIcmpFragmentationNeeded;
  WriteBe16(icmp + 6, nextHopMtu);
  std::memcpy(icmp + kIcmpHeaderBytes, packet.data(), quoted);
  const uint16_t checksum = InetChecksum(icmp, kIcmpHeaderBytes + quoted);
  // A byte copy keeps InetChecksum's data byte order, where WriteBe16 would swap it.
  std::memcpy(icmp + 2, &checksum, 2);
  return length;
}

Ipv4FragmentPlan PlanIpv4Fragments(std::span<const uint8_t> packet, uint32_t limit) {
  Ipv4FragmentPlan plan;
  const size_t ihl = HeaderLength(packet);
  if (ihl == 0) return plan;
  const size_t total = ReadBe16(&packet[2]);
  // A total past the bytes that arrived means the packet is cut short. A total at or under the
  // limit needs no cutting.
  if (total < ihl || total > packet.size() || total <= limit) return plan;
  const uint16_t field = ReadBe16(&packet[6]);
  if ((field & kIpv4DontFragment) != 0) return plan;
  // Later fragments carry the options whose copy flag is set; one that does not hold
  // together leaves nothing to cut the packet by.
  size_t copied = 0;
  for (size_t i = kIpv4MinHeader; i < ihl;) {
    const uint8_t type = packet[i];
    if (type == kOptionEnd) break;
    if (type == kOptionNop) {
      ++i;
      continue;
    }
    // An option with no length byte inside the header.
    if (i + 1 >= ihl) return plan;
    const size_t length = packet[i + 1];
    // A length below 2 or one that runs past the header.
    if (length < 2 || i + length > ihl) return plan;
    if ((type & kOptionCopiedFlag) != 0) {
      std::memcpy(plan.copiedOptions + copied, &packet[i], length);
      copied += length;
    }
    i += length;
  }
  // Copied options are padded to whole words: 3 bytes of options make a 24-byte header.
  const size_t later = kIpv4MinHeader + (copied + 3) / 4 * 4;
  const size_t data = total - ihl;
  const size_t offset = static_cast<size_t>(field & kIpv4FragmentOffsetMask) * 8;
  // Each fragment needs room for at least 8 data bytes, or the count below would divide by zero.
  // The last fragment must still end within 65535 bytes.
  if (limit < ihl + 8 || limit < later + 8 || offset + data + kIpv4MinHeader > kMaxDatagram) return plan;
  plan.headerLength = static_cast<uint32_t>(ihl);
  plan.laterHeaderLength = static_cast<uint32_t>(later);
  plan.dataLength = static_cast<uint32_t>(data);
  // All fragments but the last carry a multiple of 8 bytes, because offsets count 8-byte units.
  // With a 576 limit and a 20-byte header, 556 bytes round down to 552.
  plan.firstData = static_cast<uint32_t>((limit - ihl) & ~size_t{7});
  plan.laterData = static_cast<uint32_t>((limit - later) & ~size_t{7});
  plan.offset = static_cast<uint32_t>(offset);
  plan.moreFragments = (field & kIpv4MoreFragments) != 0;
  // The packet does not fit, so its data runs past the first fragment's.
  plan.count = 1 + (plan.dataLength - plan.firstData + plan.laterData - 1) / plan.laterData;
  return plan;
}

uint32_t WriteIpv4Fragment(std::span<const uint8_t> packet, const Ipv4FragmentPlan& plan, uint32_t index,
                           std::span<uint8_t> out) {
  // The packet must still hold the header and data the plan was made from.
  if (index >= plan.count || packet.size() < size_t{plan.headerLength} + plan.dataLength) return 0;
  const bool first = index == 0;
  const bool last = index + 1 == plan.count;
  const uint32_t header = first ? plan.headerLength : plan.laterHeaderLength;
  const uint32_t start = first ? 0 : plan.firstData + (index - 1) * plan.laterData;
  // With the plan above, indexes 0, 1 and 2 start at 0, 552 and 1104, and the last carries 376
  // bytes.
  const uint32_t data = last ? plan.dataLength - start : (first ? plan.firstData : plan.laterData);
  const uint32_t length = header + data;
  if (out.size() < length) return 0;
  const uint8_t* p = packet.data();
  uint8_t* f = out.data();
  // Don't-fragment is clear here, since such packets are not planned, so only the reserved bit is
  // kept from the old flags.
  const uint16_t reserved = ReadBe16(p + 6) & kReservedFlag;
  if (first) {
    // The first fragment may be written in place over the packet, with its own options kept.
    if (f != p) std::memcpy(f, p, length);
  } else {
    std::memcpy(f, p, kIpv4MinHeader);
    std::memcpy(f + kIpv4MinHeader, plan.copiedOptions, header - kIpv4MinHeader);
    std::memcpy(f + header, p + plan.headerLength + start, data);
    // Version 4, with the header length of the shorter header.
    f[0] = static_cast<uint8_t>(0x40 | (header / 4));
  }
  WriteBe16(f + 2, static_cast<uint16_t>(length));
  // The last fragment keeps more-fragments when the packet was itself a fragment that was not the
  // last.
  const bool more = !last || plan.moreFragments;
  // Offsets are in 8-byte units: 0, 69 and 138 for the example.
  WriteBe16(f + 6, static_cast<uint16_t>(reserved | (more ? kIpv4MoreFragments : 0) | ((plan.offset + start) / 8)));
  StoreIpv4HeaderChecksum(f, header);
  return length;
}
