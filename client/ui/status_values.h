#pragma once
// What the Status page shows, worked out from the connection state and the traffic
// counters once a second: the state text, the byte counts, the speed of the last
// second and the activity icon. Pure, so the page is only a view of it.
#include <cstdint>
#include <optional>
#include <string>

#include "client/net/gateway_unreachable.h"

constexpr uint32_t kStatusRefreshMs = 1000;

// Activity icons: nothing, receiving only, sending only, both.
constexpr int kIconActivityNone = 148;
constexpr int kIconActivityReceiving = 149;
constexpr int kIconActivitySending = 150;
constexpr int kIconActivityBoth = 151;

// String id of the reason the gateway could not be reached ("Cannot reach the gateway
// %s: %s").
constexpr uint32_t kStringGatewayUnreachable = 2090;

// The text the Status page and the tray tip add while no session is connected: why the
// last attempt to reach the gateway failed, in the thread's UI language; empty when
// connected or when no attempt failed.
std::string UnreachableText(int32_t state, const std::optional<GatewayUnreachable>& failure);

// String id of the state text (2006 "Connecting" ... 2011 "Disconnected").
uint32_t StateTextId(int32_t state);
// "%llu B/s", "%.1f KB/s" or "%.1f MB/s" of the bytes moved in one second.
std::string SpeedText(uint64_t bytesPerSecond);
int ActivityIconId(bool sending, bool receiving);

// The values the page showed last (process-wide on the page's side).
struct StatusShown {
  int32_t state = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  uint64_t speed = 0;
  int icon = 0;
};

// One refresh: what changes on the page. An empty field stays as it is.
struct StatusChanges {
  bool detailsEnabled = false;
  std::optional<uint32_t> stateText;
  std::optional<std::string> sent;
  std::optional<std::string> received;
  std::optional<std::string> speed;
  std::optional<int> icon;
};

// Compares the state and counters now with what was shown, moves `shown` on and
// returns the changes.
StatusChanges RefreshStatus(StatusShown& shown, int32_t state, uint64_t txBytes, uint64_t rxBytes);
