/*
 * Pure helpers behind the Status page: RefreshStatus compares the current state and counters with
 * the StatusShown it is given, fills a StatusChanges with only what differs and then overwrites
 * StatusShown. It uses StateTextId, SpeedText and ActivityIconId for the values it reports.
 * UnreachableText builds the reason line from the gateway-unreachable string and the recorded
 * failure.
 */
#include "client/ui/status_values.h"

#include <cstdio>

#include "client/tunnel/connection_state.h"
#include "resources/strings.h"

namespace {

constexpr uint32_t kStringConnecting = 2006;
constexpr uint32_t kStringEstablishing = 2007;
constexpr uint32_t kStringAuthenticating = 2008;
constexpr uint32_t kStringInitializingNic = 2009;
constexpr uint32_t kStringInitializingTun = 148;
constexpr uint32_t kStringConnected = 2010;
constexpr uint32_t kStringDisconnected = 2011;

constexpr uint64_t kKilo = 1024;
constexpr uint64_t kMega = 1048576;
// The speed is scaled in single precision, as the figures on the page always were.
constexpr float kPerKilo = 0.0009765625f;

// Plain decimal digits, without grouping.
std::string Decimal(uint64_t v) { return std::to_string(v); }

}  // namespace

uint32_t StateTextId(int32_t state) {
  switch (state) {
    case STATE_CONNECT: return kStringConnecting;
    case STATE_HANDSHAKE: return kStringEstablishing;
    case STATE_AUTHENTICATE: return kStringAuthenticating;
    case STATE_TAP_INIT: return kStringInitializingNic;
    case STATE_TUN_INIT: return kStringInitializingTun;
    case STATE_CONNECTED: return kStringConnected;
    default: return kStringDisconnected;  // 0, 1, the security check (4) and beyond 8
  }
}

std::string UnreachableText(int32_t state, const std::optional<GatewayUnreachable>& failure) {
  if (state == STATE_CONNECTED || !failure) return {};
  // The format is the string table's own, with its two %s.
  std::string text = LoadResString(kStringGatewayUnreachable);
  size_t from = 0;
  // Fills the format's first %s with where and its second with why; a format with fewer %s keeps
  // only what it has room for. Example: "Cannot reach the gateway %s: %s" with where "gw1" and why
  // "timeout" gives "Cannot reach the gateway gw1: timeout".
  for (const std::string* part : {&failure->where, &failure->why}) {
    const size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, *part);
    from = at + part->size();  // a "%s" in what was put in stays as it is
  }
  return text;
}

std::string SpeedText(uint64_t bytesPerSecond) {
  char text[64];
  // Example: 1023 gives "1023 B/s"; 1536 times 1/1024 is 1.5, giving "1.5 KB/s"; 3145728 times
  // 1/1024 twice is 3.0, giving "3.0 MB/s".
  if (bytesPerSecond < kKilo) {
    std::snprintf(text, sizeof text, "%llu B/s", static_cast<unsigned long long>(bytesPerSecond));
  } else if (bytesPerSecond < kMega) {
    std::snprintf(text, sizeof text, "%.1f KB/s", static_cast<double>(static_cast<float>(bytesPerSecond) * kPerKilo));
  } else {
    float mega = static_cast<float>(bytesPerSecond) * kPerKilo * kPerKilo;
    std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(mega));
  }
  return text;
}

int ActivityIconId(bool sending, bool receiving) {
  if (sending && receiving) return kIconActivityBoth;
  if (sending) return kIconActivitySending;
  if (receiving) return kIconActivityReceiving;
  return kIconActivityNone;
}

StatusChanges RefreshStatus(StatusShown& shown, int32_t state, uint64_t txBytes, uint64_t rxBytes) {
  StatusChanges c;
  c.detailsEnabled = state == STATE_CONNECTED;
  // Until the first state change the page keeps its template text.
  if (state != shown.state) c.stateText = StateTextId(state);
  if (txBytes != shown.txBytes) c.sent = Decimal(txBytes);
  if (rxBytes != shown.rxBytes) c.received = Decimal(rxBytes);
  // Bytes moved in both directions since the last refresh: shown tx 1000 and rx 500, now 3000 and
  // 600, gives 2100, shown as "2.1 KB/s".
  uint64_t speed = (txBytes - shown.txBytes) + (rxBytes - shown.rxBytes);
  if (speed != shown.speed) c.speed = SpeedText(speed);
  // A direction counts as active when its counter grew since the last refresh; in the example
  // above both grew, so the icon is kIconActivityBoth.
  int icon = ActivityIconId(txBytes > shown.txBytes, rxBytes > shown.rxBytes);
  if (icon != shown.icon) c.icon = icon;
  // Overwritten whole, so the next call measures against this one.
  shown = {state, txBytes, rxBytes, speed, icon};
  return c;
}
