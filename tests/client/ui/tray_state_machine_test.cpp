/*
 * Checks NextTrayTick, which takes the state last shown, the current state, the overlap flag and
 * the blink counter. It returns the next shown state and counter, the icon to set and the balloon
 * to show. Each tick's result is fed back as the next input, as the second test does over a whole
 * connection. ResourcePageDue is tested separately; it limits how often the resource page opens.
 */
#include "client/ui/tray_state_machine.h"

#include <gtest/gtest.h>

namespace {

// A zero icon or balloon means the tick changes no icon and shows no balloon.
constexpr int kNone = 0;

struct Case {
  const char* name;
  int32_t shown;
  int32_t current;
  int32_t overlap;
  // The counter before the tick; expected.blink is the counter after it.
  uint32_t blink;
  TrayTick expected;
};

}  // namespace

TEST(TrayStateMachine, EachTickMovesTheIconByStateOverlapAndBlink) {
  // The counter rises by one only while set-up goes on, and entering set-up from another state
  // resets it to 0. A move to connected or disconnected keeps it. During set-up, a count reaching
  // a multiple of five switches the icon: 5 and 15 give disconnected, 10 gives connecting.
  const Case cases[] = {
      // Connected.
      {"connected stays", STATE_CONNECTED, STATE_CONNECTED, 0, 7, {STATE_CONNECTED, 7, kNone, 0}},
      {"connection lost", STATE_CONNECTED, STATE_DISCONNECTED, 0, 7,
       {STATE_DISCONNECTED, 7, kIconDisconnected, kStringBalloonDisconnected}},
      {"connection lost with overlap", STATE_CONNECTED, STATE_DISCONNECTED, 1, 0,
       {STATE_DISCONNECTED, 0, kIconDisconnected, kStringBalloonDisconnected}},
      {"reconnecting", STATE_CONNECTED, STATE_CONNECT, 0, 7, {STATE_CONNECT, 0, kIconConnecting, 0}},
      {"back to the security check", STATE_CONNECTED, STATE_SECURITY_AUTH, 1, 3,
       {STATE_SECURITY_AUTH, 0, kIconConnecting, 0}},
      // Reaching the connection.
      {"connected from set-up", STATE_TUN_INIT, STATE_CONNECTED, 0, 12,
       {STATE_CONNECTED, 12, kIconConnected, kStringBalloonConnected}},
      {"connected from disconnected", STATE_DISCONNECTED, STATE_CONNECTED, 0, 0,
       {STATE_CONNECTED, 0, kIconConnected, kStringBalloonConnected}},
      {"connected from the initial state", STATE_INITIAL, STATE_CONNECTED, 0, 0,
       {STATE_CONNECTED, 0, kIconConnected, kStringBalloonConnected}},
      // With overlapping resources the overlap notice is the only balloon, and the icon
      // shows connected whatever the blinking left.
      {"connected with overlap from set-up", STATE_TUN_INIT, STATE_CONNECTED, 1, 10,
       {STATE_CONNECTED, 10, kIconConnected, 0}},
      {"connected with overlap from disconnected", STATE_DISCONNECTED, STATE_CONNECTED, 1, 0,
       {STATE_CONNECTED, 0, kIconConnected, 0}},
      // Disconnected.
      {"disconnected stays", STATE_DISCONNECTED, STATE_DISCONNECTED, 0, 4, {STATE_DISCONNECTED, 4, kNone, 0}},
      {"set-up starts", STATE_DISCONNECTED, STATE_CONNECT, 0, 4, {STATE_CONNECT, 0, kIconConnecting, 0}},
      {"the initial state counts as set-up", STATE_DISCONNECTED, STATE_INITIAL, 0, 4,
       {STATE_INITIAL, 0, kIconConnecting, 0}},
      // Set-up: blinking every fifth tick, odd counts disconnected, even connecting.
      {"set-up fails", STATE_HANDSHAKE, STATE_DISCONNECTED, 0, 3, {STATE_DISCONNECTED, 3, kIconDisconnected, 0}},
      {"set-up goes on", STATE_CONNECT, STATE_HANDSHAKE, 0, 0, {STATE_HANDSHAKE, 1, kNone, 0}},
      {"fifth tick", STATE_TAP_INIT, STATE_TAP_INIT, 0, 4, {STATE_TAP_INIT, 5, kIconDisconnected, 0}},
      {"tenth tick", STATE_TAP_INIT, STATE_TAP_INIT, 0, 9, {STATE_TAP_INIT, 10, kIconConnecting, 0}},
      {"fifteenth tick", STATE_TUN_INIT, STATE_TUN_INIT, 1, 14, {STATE_TUN_INIT, 15, kIconDisconnected, 0}},
      {"between blinks", STATE_TUN_INIT, STATE_TUN_INIT, 0, 10, {STATE_TUN_INIT, 11, kNone, 0}},
      {"a state outside the table blinks too", 42, 43, 0, 4, {43, 5, kIconDisconnected, 0}},
  };
  // Each field is compared on its own, with the case name attached.
  for (const Case& c : cases) {
    TrayTick t = NextTrayTick(c.shown, c.current, c.overlap, c.blink);
    EXPECT_EQ(t.shownState, c.expected.shownState) << c.name;
    EXPECT_EQ(t.blink, c.expected.blink) << c.name;
    EXPECT_EQ(t.icon, c.expected.icon) << c.name;
    EXPECT_EQ(t.balloon, c.expected.balloon) << c.name;
  }
}

TEST(TrayStateMachine, ConnectingBlinksOnceASecondAndEndsConnectedWithOneBalloon) {
  // Ticks of 100 ms through a whole connection set-up.
  TrayTick t{STATE_DISCONNECTED, 0, 0, 0};
  std::vector<int> icons;
  std::vector<uint32_t> balloons;
  auto tick = [&](int32_t state, int32_t overlap = 0) {
    t = NextTrayTick(t.shownState, state, overlap, t.blink);
    if (t.icon) icons.push_back(t.icon);
    if (t.balloon) balloons.push_back(t.balloon);
  };
  // Tick 1 enters set-up, shows connecting and resets the count to 0. The count then reaches 5, 10
  // and 15 on ticks 6, 11 and 16, giving disconnected, connecting, disconnected; tick 20 only
  // reaches 19.
  for (int i = 0; i < 20; ++i) tick(STATE_AUTHENTICATE);
  EXPECT_EQ(icons, (std::vector<int>{kIconConnecting, kIconDisconnected, kIconConnecting, kIconDisconnected}));
  // Only the first connected tick sets an icon and a balloon; the other 29 change nothing.
  for (int i = 0; i < 30; ++i) tick(STATE_CONNECTED);
  EXPECT_EQ(icons.back(), kIconConnected);
  EXPECT_EQ(balloons, (std::vector<uint32_t>{kStringBalloonConnected}));
  // Losing the connection at once sets the disconnected icon and its balloon.
  tick(STATE_DISCONNECTED);
  EXPECT_EQ(icons.back(), kIconDisconnected);
  EXPECT_EQ(balloons.back(), kStringBalloonDisconnected);
}

TEST(TrayStateMachine, ResourcePageOpensAtMostOnceInFiveSeconds) {
  // Times are in seconds, and the page is due when now minus lastOpen is at least 5. So 1000 and
  // 995 are due and 1000 and 996 are not, and a lastOpen after now gives a negative gap that is
  // never due.
  struct Case {
    int64_t now;
    int64_t lastOpen;
    bool due;
  } cases[] = {
      {1000, 0, true},      // never opened
      {1000, 995, true},    // exactly five seconds
      {1000, 996, false},   // four seconds
      {1000, 1000, false},  // the same second
      {1000, 1010, false},  // the clock went back
      {5, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ResourcePageDue(c.now, c.lastOpen), c.due) << c.now << " " << c.lastOpen;
}
