/*
 * Quotes an oversized IPv4 packet with DF set, then builds a fragmentation-needed reply from that
 * quote and writes it to the adapter, counting each outcome.
 */
#include "client/net/too_big_reply.h"

#include <algorithm>
#include <cstring>

#include "client/net/ipv4_too_big.h"
#include "client/net/tap_adapter.h"

std::atomic<uint64_t> tooBigReplies{0};
std::atomic<uint64_t> tooBigReplyFailures{0};

bool KeepTooBigQuote(std::span<const uint8_t> packet, uint32_t limit, TooBigQuote* quote) {
  if (packet.size() <= limit || !Ipv4DontFragment(packet)) return false;
  // At most the 68 bytes the quote holds.
  quote->length = static_cast<uint32_t>(std::min(packet.size(), sizeof quote->bytes));
  std::memcpy(quote->bytes, packet.data(), quote->length);
  // nextHopMtu holds 16 bits, so a larger limit is capped at 0xFFFF.
  quote->nextHopMtu = static_cast<uint16_t>(std::min<uint32_t>(limit, 0xFFFF));
  return true;
}

void ReplyTooBig(const TooBigQuote& quote) {
  uint8_t reply[kFragmentationNeededMaxBytes];
  const size_t length =
      BuildFragmentationNeeded(std::span<const uint8_t>(quote.bytes, quote.length), quote.nextHopMtu, reply);
  if (length == 0 || TapdevWrite(reply, static_cast<uint32_t>(length)) != 1) {
    tooBigReplyFailures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  tooBigReplies.fetch_add(1, std::memory_order_relaxed);
}
