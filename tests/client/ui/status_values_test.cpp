#include "client/ui/status_values.h"

#include <gtest/gtest.h>

#include "client/tunnel/connection_state.h"
#include "resources/strings.h"

TEST(StatusValues, SpeedTextChangesUnitAtKilobyteAndMegabyte) {
  struct Case {
    uint64_t speed;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},
      {1, "1 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {1048575, "1024.0 KB/s"},
      {1048576, "1.0 MB/s"},
      {1572864, "1.5 MB/s"},
      {1073741824, "1024.0 MB/s"},
      // A difference taken across a counter that went back reads as a huge number;
      // it must still fit the text.
      {UINT64_MAX, "17592186044416.0 MB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedText(c.speed), c.text) << c.speed;
}

TEST(StatusValues, StateTextsByState) {
  struct Case {
    int32_t state;
    uint32_t text;
  } cases[] = {
      {STATE_INITIAL, 2011}, {STATE_DISCONNECTED, 2011}, {STATE_CONNECT, 2006},
      {STATE_HANDSHAKE, 2007}, {STATE_SECURITY_AUTH, 2011}, {STATE_AUTHENTICATE, 2008},
      {STATE_TAP_INIT, 2009}, {STATE_TUN_INIT, 148}, {STATE_CONNECTED, 2010},
      {9, 2011}, {-1, 2011},
  };
  for (const Case& c : cases) EXPECT_EQ(StateTextId(c.state), c.text) << c.state;
}

TEST(StatusValues, EachRefreshChangesOnlyWhatMovedSinceTheLastOne) {
  StatusShown shown;
  // The start: state 0 keeps the template text, and no speed yet keeps "0 KB/s".
  StatusChanges c = RefreshStatus(shown, STATE_INITIAL, 0, 0);
  EXPECT_FALSE(c.stateText);
  EXPECT_FALSE(c.sent);
  EXPECT_FALSE(c.speed);
  EXPECT_EQ(c.icon, kIconActivityNone);
  EXPECT_FALSE(c.detailsEnabled);

  c = RefreshStatus(shown, STATE_CONNECTED, 600, 0);
  EXPECT_EQ(c.stateText, 2010u);
  EXPECT_EQ(c.sent, "600");
  EXPECT_FALSE(c.received);
  EXPECT_EQ(c.speed, "600 B/s");
  EXPECT_EQ(c.icon, kIconActivitySending);
  EXPECT_TRUE(c.detailsEnabled);

  c = RefreshStatus(shown, STATE_CONNECTED, 1000, 2000);
  EXPECT_FALSE(c.stateText);
  EXPECT_EQ(c.sent, "1000");
  EXPECT_EQ(c.received, "2000");
  EXPECT_EQ(c.speed, "2.3 KB/s");
  EXPECT_EQ(c.icon, kIconActivityBoth);

  c = RefreshStatus(shown, STATE_CONNECTED, 1000, 4000);
  EXPECT_FALSE(c.sent);
  EXPECT_EQ(c.received, "4000");
  EXPECT_EQ(c.speed, "2.0 KB/s");
  EXPECT_EQ(c.icon, kIconActivityReceiving);

  c = RefreshStatus(shown, STATE_CONNECTED, 3000, 4000);
  EXPECT_EQ(c.sent, "3000");
  EXPECT_FALSE(c.speed);  // 2000 bytes again
  EXPECT_EQ(c.icon, kIconActivitySending);

  c = RefreshStatus(shown, STATE_SECURITY_AUTH, 3000, 4000);
  EXPECT_EQ(c.stateText, 2011u);
  EXPECT_EQ(c.speed, "0 B/s");
  EXPECT_EQ(c.icon, kIconActivityNone);
  EXPECT_FALSE(c.detailsEnabled);

  c = RefreshStatus(shown, STATE_SECURITY_AUTH, 3000, 4000);
  EXPECT_FALSE(c.stateText);
  EXPECT_FALSE(c.speed);
  EXPECT_FALSE(c.icon);
}

// The reason the gateway could not be reached, in the thread's language, while no
// session is up; nothing once connected or when no attempt failed.
TEST(StatusValues, UnreachableTextWhileNotConnected) {
  const GatewayUnreachable refused{"198.18.0.1:4433", "Connection refused"};
  const struct {
    const char* name;
    uint16_t language;
    int32_t state;
    std::optional<GatewayUnreachable> failure;
    const char* text;
  } cases[] = {
      {"connecting, English", 1033, STATE_CONNECT, refused, "Cannot reach the gateway 198.18.0.1:4433: Connection refused"},
      {"disconnected, Chinese", 2052, STATE_DISCONNECTED, refused, "无法连接到网关 198.18.0.1:4433：Connection refused"},
      {"connected", 1033, STATE_CONNECTED, refused, ""},
      {"no failure", 1033, STATE_CONNECT, std::nullopt, ""},
      // A text that holds the format's own mark is put in as it is.
      {"a %s in the reason", 1033, STATE_CONNECT, GatewayUnreachable{"a%s:1", "b%s"},
       "Cannot reach the gateway a%s:1: b%s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUiLanguage(c.language);
    EXPECT_EQ(UnreachableText(c.state, c.failure), c.text);
  }
  SetUiLanguage(1033);
}
