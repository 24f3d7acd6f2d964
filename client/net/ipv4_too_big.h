#pragma once
// An IPv4 packet larger than the next hop carries, handled as a router handles it: one
// with DF set is answered with an ICMP "fragmentation needed" that names the size the
// next hop carries, so that the sender's stack learns it; one without DF is cut into
// fragments that fit (RFC 791, RFC 1191, RFC 1812 4.3.2).
//
// Nothing here allocates or logs: the callers bring the buffers, and every byte read
// lies within the packet given.
#include <cstddef>
#include <cstdint>
#include <span>

// The largest reply: its IPv4 and ICMP headers, then the quoted header (with up to 40
// bytes of options) and the first 8 bytes behind it.
constexpr size_t kFragmentationNeededMaxBytes = 20 + 8 + 60 + 8;

// Whether packet is IPv4 with DF set (a header of at least 20 bytes arrived).
bool Ipv4DontFragment(std::span<const uint8_t> packet);

// The ICMP "fragmentation needed and DF set" (type 3, code 4) about packet, with
// nextHopMtu as the next hop's MTU, into out: the packet's length, or 0 when packet is
// one that gets no ICMP error (RFC 1122 3.2.2): a header that does not hold together,
// a fragment other than the first, an ICMP error itself, a source that is no single
// host, a multicast or broadcast destination; or when out is too small. packet may be
// cut short behind its header: the reply quotes the header and the first 8 bytes
// behind it, as far as they arrived.
//
// The reply comes from the packet's destination and goes to its source. That address
// lies beyond the adapter, so the stack that gets the reply through the adapter finds
// it routed back through the adapter (strict reverse-path filtering accepts it) and
// never its own (a local source is dropped as a martian); which path MTU the stack
// lowers it reads from the quoted header.
size_t BuildFragmentationNeeded(std::span<const uint8_t> packet, uint16_t nextHopMtu, std::span<uint8_t> out);

// How an IPv4 packet is cut into fragments of at most `limit` bytes each. Each fragment
// carries a multiple of 8 data bytes but the last; the first keeps the whole header,
// later ones only the options whose copy flag is set, padded to a 4-byte boundary.
// A packet that is a fragment already is cut the same way, at its own offset, and its
// last piece keeps its "more fragments" flag.
struct Ipv4FragmentPlan {
  // How many fragments; 0 when the packet cannot be cut: DF set, a header or options
  // that do not hold together, a total length beyond the bytes that arrived, a limit
  // too small for a header and 8 data bytes, or a packet that fits already.
  uint32_t count = 0;
  uint32_t headerLength = 0;       // of the packet, and of its first fragment
  uint32_t laterHeaderLength = 0;  // of every later fragment
  uint32_t dataLength = 0;         // data bytes behind the packet's header
  uint32_t firstData = 0;          // data bytes in the first fragment
  uint32_t laterData = 0;          // data bytes in each later fragment but the last
  uint32_t offset = 0;             // the packet's own offset, in bytes
  bool moreFragments = false;      // the packet's own flag
  uint8_t copiedOptions[40] = {};  // the later fragments' options, padded
};
Ipv4FragmentPlan PlanIpv4Fragments(std::span<const uint8_t> packet, uint32_t limit);

// Writes fragment `index` of the plan into out: its length, 0 when index is beyond the
// plan or out is too small. out may be the packet itself for fragment 0, which has the
// packet's header and offsets: the packet is then that fragment only, so fragment 0
// is the one written last.
uint32_t WriteIpv4Fragment(std::span<const uint8_t> packet, const Ipv4FragmentPlan& plan, uint32_t index,
                           std::span<uint8_t> out);
