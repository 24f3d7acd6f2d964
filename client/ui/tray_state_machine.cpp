#include "client/ui/tray_state_machine.h"

TrayTick NextTrayTick(int32_t shown, int32_t current, int32_t overlapFound, uint32_t blink) {
  TrayTick t{shown, blink, 0, 0};
  if (shown == STATE_CONNECTED) {
    if (current == STATE_DISCONNECTED) {
      t = {STATE_DISCONNECTED, blink, kIconDisconnected, kStringBalloonDisconnected};
    } else if (current != STATE_CONNECTED) {
      t = {current, 0, kIconConnecting, 0};
    }
    return t;
  }
  if (current == STATE_CONNECTED) {
    // With overlapping resources the overlap notice has been (or is about to be) the
    // balloon; the icon still says connected, and the state moves on so that a later
    // disconnection is announced.
    return {STATE_CONNECTED, blink, kIconConnected, overlapFound ? 0u : kStringBalloonConnected};
  }
  if (shown == STATE_DISCONNECTED) {
    if (current != STATE_DISCONNECTED) t = {current, 0, kIconConnecting, 0};
    return t;
  }
  // A set-up state (0, 2 to 7, or a value outside the table).
  if (current == STATE_DISCONNECTED) return {STATE_DISCONNECTED, blink, kIconDisconnected, 0};
  t.shownState = current;
  t.blink = blink + 1;
  if (t.blink % kBlinkTicks == 0) t.icon = (t.blink % 2 == 1) ? kIconDisconnected : kIconConnecting;
  return t;
}

bool ResourcePageDue(int64_t now, int64_t lastOpen) {
  int64_t since = now - lastOpen;
  return since >= kResourcePageThrottleSeconds;
}
