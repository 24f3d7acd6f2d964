#pragma once
// The tray icon's rule. Every 100 ms the icon is brought in step with the connection
// state: from the state it shows and the state now, one pure function decides the
// state it shows next, the blink counter, the icon and the balloon.
//
//   disconnected (155) -> connecting (155/156, changing every 5 ticks) ->
//   connected (100, balloon 2001; with resources that overlap the local network the
//   overlap notice is the balloon instead) -> disconnected (155, balloon 2002).
#include <cstdint>

#include "client/tunnel/connection_state.h"

constexpr int kIconConnected = 100;
constexpr int kIconDisconnected = 155;
constexpr int kIconConnecting = 156;

constexpr uint32_t kStringClientCaption = 2000;
constexpr uint32_t kStringBalloonConnected = 2001;
constexpr uint32_t kStringBalloonDisconnected = 2002;
constexpr uint32_t kStringOverlapNotice = 2014;
constexpr uint32_t kStringConnectingHint = 2049;

constexpr uint32_t kTrayTimerMs = 100;
constexpr uint32_t kBalloonTimeoutMs = 3000;
constexpr uint32_t kOverlapBalloonTimeoutMs = 30000;
// While connecting the icon changes every this many ticks.
constexpr uint32_t kBlinkTicks = 5;

struct TrayTick {
  int32_t shownState;  // the state the icon reflects after this tick
  uint32_t blink;      // the blink counter after this tick
  int icon;            // the icon to set; 0 leaves the icon as it is
  uint32_t balloon;    // string id of the balloon to show; 0 for none
};

// shown: the state the icon last reflected; current: ConnectionState now;
// overlapFound: TunnelInfo's flag; blink: the blink counter.
TrayTick NextTrayTick(int32_t shown, int32_t current, int32_t overlapFound, uint32_t blink);

// The resource page opens from the tray at most once in this many seconds.
constexpr int64_t kResourcePageThrottleSeconds = 5;
// Whether a double click at `now` may open the resource page, the last opening having
// been at `lastOpen` (seconds since 1970; 0 never). A clock that went back waits too.
bool ResourcePageDue(int64_t now, int64_t lastOpen);
