#pragma once
// An adapter held at IPv6's 1280 over a UDP tunnel that carries less takes IPv4 packets
// the tunnel cannot carry whole. One with DF set is answered through the adapter with
// "fragmentation needed" and the size the tunnel carries, as the router in front of a
// narrower link answers it: the sender's stack learns the size and sends smaller, where
// the packet would otherwise vanish without a word.
//
// Runs on the adapter's packets as they are read: nothing allocated, nothing logged per
// packet; failures are counted.
#include <atomic>
#include <cstdint>
#include <span>

// Replies written to the adapter; packets that called for one and got none (none could
// be made for them, or the adapter did not take it). Either way the packet is dropped.
extern std::atomic<uint64_t> tooBigReplies;
extern std::atomic<uint64_t> tooBigReplyFailures;

// What a reply quotes of a packet, kept before the packet's address mapping rewrites
// it: the sender must find its own packet in the quote.
struct TooBigQuote {
  uint8_t bytes[60 + 8];  // the header, options included, and 8 bytes behind it
  uint32_t length = 0;
  uint16_t nextHopMtu = 0;
};

// Keeps the quote when packet is IPv4 with DF and larger than limit, the largest packet
// the tunnel carries whole: true then (the packet must not go on), false otherwise.
bool KeepTooBigQuote(std::span<const uint8_t> packet, uint32_t limit, TooBigQuote* quote);

// Writes "fragmentation needed" about the quoted packet to the adapter, or counts why not.
void ReplyTooBig(const TooBigQuote& quote);
