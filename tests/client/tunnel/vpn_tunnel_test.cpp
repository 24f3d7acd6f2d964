// The generic data tunnel: object life, the retry decision, the reconnect, and the
// choice of the tunnel kind by mode and gateway flag.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/event.h"
#include "platform/socket_error.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

namespace {

// A kind whose operations are scripted and recorded.
struct FakeKind {
  // opens and closes count calls to FakeOpen and FakeClose for this kind, so tests can check how
  // many attempts a reconnect or a kind choice made.
  int opens = 0;
  int closes = 0;
  // Open returns 0 from this call number on; for example, 3 makes calls 1 and 2 fail and call 3
  // succeed, while 0 makes every call fail.
  int succeedAtOpen = 0;  // 0: never
  // A failing open returns this value, which reconnect tests expect back as the final result.
  int32_t failure = 2002;
  // When set, each open appends letter, so one string shared by both kinds records the order they
  // were tried, such as "UT".
  std::string* trace = nullptr;
  char letter = '?';
};
// Indexed by the template argument K; SetUp points slots 1 and 2 at the fixture's fakes, so the
// plain functions in the ops tables can reach per-test state.
FakeKind* kinds[3];

template <int K>
int32_t FakeOpen(VpnTunnel*) {
  FakeKind& k = *kinds[K];
  ++k.opens;
  if (k.trace) *k.trace += k.letter;
  // A succeedAtOpen of 0 short-circuits to failure however many opens have run.
  return k.succeedAtOpen != 0 && k.opens >= k.succeedAtOpen ? 0 : k.failure;
}
template <int K>
int32_t FakeClose(VpnTunnel*) {
  ++kinds[K]->closes;
  return 0;
}
// Read and write always give -1 and keep-alive gives 0, so only open and close carry scripted
// behavior.
int32_t NoRead(VpnTunnel*, uint8_t*, int32_t) { return -1; }
int32_t NoWrite(VpnTunnel*, uint8_t*, int32_t, int32_t) { return -1; }
int32_t NoKeepAlive(VpnTunnel*) { return 0; }

// The name field is the text that the chooser's log lines show, as checked in
// EachKindTriedIsLoggedWithItsName.
const TunnelOps kFakeUdp = {TUNNEL_TYPE_UDP, "fake_udp", FakeOpen<1>, FakeClose<1>, NoRead, NoWrite, NoKeepAlive};
const TunnelOps kFakeTcp = {TUNNEL_TYPE_TCP, "fake_tcp", FakeOpen<2>, FakeClose<2>, NoRead, NoWrite, NoKeepAlive};

class TunnelTest : public ::testing::Test {
 protected:
  // Zeroing every reconnect delay lets reconnect tests run all their attempts without waiting, and
  // the saved copy is put back in TearDown.
  void SetUp() override {
    kinds[1] = &udp;
    kinds[2] = &tcp;
    saved = tunnelSettings;
    for (uint32_t& d : tunnelSettings.reconnectDelaysMs) d = 0;
  }
  // Clearing the last socket error keeps one test's scripted error from steering the next test's
  // retry decision.
  void TearDown() override {
    tunnelSettings = saved;
    SetTunnelLastSocketError(0);
  }
  // The log's lines ("[LEVEL][time]message") whose message holds text, as "LEVEL message".
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const testsupport::LogLine& line : log.Lines())
      if (line.message.find(text) != std::string::npos) found.push_back(line.level + " " + line.message);
    return found;
  }
  testsupport::TempTree tree;
  // log is built from tree, so tree must stay declared before it to be constructed first.
  testsupport::ClientLog log{tree};
  FakeKind udp, tcp;
  TunnelSettingsRecord saved;
};

using Lines = std::vector<std::string>;

// TUNNEL_create with no ops table gives null, so every later call in this test works on a real
// object built from kFakeTcp.
TEST_F(TunnelTest, CreateGivesBothBuffersAndDestroyClosesTheKindOnce) {
  EXPECT_EQ(TUNNEL_create(nullptr), nullptr);
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  ASSERT_NE(tunnel, nullptr);
  for (TunnelBuffer* b : {tunnel->rx.get(), tunnel->tx.get()}) {
    EXPECT_EQ(b->data, b->storage);
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->capacity, 65535);
  }
  // Destroy goes through the table's close exactly once for a live table.
  TUNNEL_destroy(std::move(tunnel));
  EXPECT_EQ(tcp.closes, 1);
  TUNNEL_destroy(nullptr);
  // A tunnel whose table was cleared only gives its memory back.
  tunnel = TUNNEL_create(&kFakeTcp);
  // With ops cleared there is no close to call, so the count must stay at 1.
  tunnel->ops = nullptr;
  TUNNEL_destroy(std::move(tunnel));
  EXPECT_EQ(tcp.closes, 1);
}

TEST_F(TunnelTest, OpenOfNoTunnelFailsAndOpenClearsTheLastError) {
  EXPECT_EQ(TUNNEL_open(nullptr), -1);
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  // A nonzero tunErr before a successful open shows that open resets it to 0.
  tunnel->tunErr = 5;
  tcp.succeedAtOpen = 1;
  EXPECT_EQ(TUNNEL_open(tunnel.get()), 0);
  EXPECT_EQ(tunnel->tunErr, 0);
}

TEST_F(TunnelTest, RetryIsWorthItForBrokenConnectionsButNotForWouldBlock) {
  // Read the table as: socket error 10035 or 10060 gives no retry even with tunErr set; socket
  // errors 10054, 10053, 10052 and 10022 retry; with no socket error, retry follows whether tunErr
  // is nonzero.
  struct Case {
    int socketError;
    int tunErr;
    int32_t retry;
  } cases[] = {
      {10035, 1, 0}, {10035, 5, 0}, {10054, 0, 1}, {10053, 0, 1}, {10052, 0, 1},
      {10022, 0, 1}, {0, 5, 1},     {0, 1, 1},     {0, 0, 0},     {10060, 2, 0},
  };
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  for (const Case& c : cases) {
    SetTunnelLastSocketError(c.socketError);
    tunnel->tunErr = c.tunErr;
    EXPECT_EQ(TUNNEL_should_retry(tunnel.get()), c.retry)
        << "socket error " << c.socketError << ", tunErr " << c.tunErr;
  }
  // Only a decision to reconnect is logged, with both numbers.
  EXPECT_EQ(LinesWith("TUNNEL_should_retry"),
            (Lines{"ERROR TUNNEL_should_retry, errnum=10054, tun_err=0",
                   "ERROR TUNNEL_should_retry, errnum=10053, tun_err=0",
                   "ERROR TUNNEL_should_retry, errnum=10052, tun_err=0",
                   "ERROR TUNNEL_should_retry, errnum=10022, tun_err=0",
                   "ERROR TUNNEL_should_retry, errnum=0, tun_err=5", "ERROR TUNNEL_should_retry, errnum=0, tun_err=1"}));
}

// The system's reasons for a broken connection reach the retry decision as the
// socket errors it knows.
TEST_F(TunnelTest, ASystemErrorOfABrokenConnectionIsWorthARetry) {
  struct Case {
    int error;
    int32_t retry;
  } cases[] = {{ECONNRESET, 1}, {ECONNABORTED, 1}, {ENETRESET, 1}, {EINVAL, 1}, {EWOULDBLOCK, 0},
               {ETIMEDOUT, 0}};
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  for (const Case& c : cases) {
    // Errno values pass through the platform mapping first, so this checks that the mapped codes
    // land on the same retry outcomes as the raw codes above.
    SetTunnelLastSocketError(platform::SocketErrorFromErrno(c.error));
    tunnel->tunErr = 0;
    EXPECT_EQ(TUNNEL_should_retry(tunnel.get()), c.retry) << strerror(c.error);
  }
}

TEST_F(TunnelTest, ReconnectClosesAndReopensUntilAnOpenWorks) {
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  // Opens 1 and 2 fail and open 3 succeeds; closes equal opens, so every attempt closes before it
  // reopens.
  tcp.succeedAtOpen = 3;
  tunnel->tunErr = 5;
  EXPECT_EQ(TUNNEL_reconnect(tunnel.get()), 0);
  EXPECT_EQ(tcp.opens, 3);
  EXPECT_EQ(tcp.closes, 3);
  EXPECT_EQ(tunnel->tunErr, 0);
  EXPECT_EQ(LinesWith("reconnect"), Lines{"INFOR Vpn tunnel reconnect success after retry 3 times"});
}

TEST_F(TunnelTest, ReconnectGivesUpAfterSevenAttemptsWithTheLastResult) {
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  // Every open fails with 2005, so reconnect stops at its attempt limit and hands back that last
  // open's result.
  tcp.failure = 2005;
  EXPECT_EQ(TUNNEL_reconnect(tunnel.get()), 2005);
  EXPECT_EQ(tcp.opens, 7);
  EXPECT_EQ(LinesWith("reconnect"), Lines{"INFOR Vpn tunnel reconnect failed after retry 7 times, ret=2005"});
}

TEST_F(TunnelTest, ReconnectStopsWaitingWhenTheSessionEnds) {
  // The real delays: a stopped session must not wait them out.
  tunnelSettings = saved;
  VpnTunnelPtr tunnel = TUNNEL_create(&kFakeTcp);
  platform::Event exitEvent(true, false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    exitEvent.Set();
  });
  EXPECT_NE(TUNNEL_reconnect(tunnel.get(), &exitEvent), 0);
  stopper.join();
  // Fewer than seven opens proves the wait was cut short instead of running every attempt.
  EXPECT_LT(tcp.opens, 7);
}

TEST_F(TunnelTest, EachKindTriedIsLoggedWithItsName) {
  int32_t savedFlag = TCPTunnel;
  uint8_t savedMode = ClientSettings.tunMode;
  // Mode 3 with the gateway flag set allows falling back from UDP to TCP; the UDP fake keeps
  // succeedAtOpen 0 so it fails.
  ClientSettings.tunMode = 3;
  TCPTunnel = 1;
  tcp.succeedAtOpen = 1;
  VpnTunnelPtr opened;
  EXPECT_EQ(OpenSessionDataTunnel({nullptr, nullptr, nullptr, nullptr}, &opened, kFakeUdp, kFakeTcp), 0);
  EXPECT_EQ(LinesWith("Vpn data tunnel"),
            (Lines{"INFOR Vpn data tunnel create failed by fake_udp.", "INFOR Vpn data tunnel create success by fake_tcp."}));
  TCPTunnel = savedFlag;
  ClientSettings.tunMode = savedMode;
}

TEST_F(TunnelTest, KindIsChosenByModeAndGatewayFlag) {
  // tried is the trace string: mode 1 tries only UDP, mode 2 with flag 1 only TCP, mode 2 with
  // flag 0 tries UDP and leaves mode 3, and mode 3 adds TCP after a failed UDP only with flag 1;
  // modes 0, 4 and 7 act as 3 and are rewritten to 3.
  struct Case {
    uint8_t tunMode;
    int32_t tcpFlag;
    bool udpWorks;
    bool tcpWorks;
    const char* tried;
    int32_t result;
    int32_t openedType;
    uint8_t modeAfter;
  } cases[] = {
      {1, 1, true, true, "U", 0, TUNNEL_TYPE_UDP, 1},
      {1, 0, true, true, "U", 0, TUNNEL_TYPE_UDP, 1},
      {1, 1, false, true, "U", -2, 0, 1},
      {2, 1, true, true, "T", 0, TUNNEL_TYPE_TCP, 2},
      {2, 1, true, false, "T", -2, 0, 2},
      {2, 0, true, true, "U", 0, TUNNEL_TYPE_UDP, 3},
      {2, 0, false, true, "U", -2, 0, 3},
      {3, 1, true, true, "U", 0, TUNNEL_TYPE_UDP, 3},
      {3, 1, false, true, "UT", 0, TUNNEL_TYPE_TCP, 3},
      {3, 1, false, false, "UT", -2, 0, 3},
      {3, 0, false, true, "U", -2, 0, 3},
      {3, 0, true, true, "U", 0, TUNNEL_TYPE_UDP, 3},
      {0, 1, false, true, "UT", 0, TUNNEL_TYPE_TCP, 3},
      {0, 0, true, true, "U", 0, TUNNEL_TYPE_UDP, 3},
      {7, 1, false, true, "UT", 0, TUNNEL_TYPE_TCP, 3},
      {4, 0, false, true, "U", -2, 0, 3},
  };
  int32_t savedFlag = TCPTunnel;
  uint8_t savedMode = ClientSettings.tunMode;
  for (const Case& c : cases) {
    std::string trace;
    // Distinct failure codes 1001 and 2002 show the chooser reports -2 on failure rather than a
    // kind's own code.
    udp = FakeKind{0, 0, c.udpWorks ? 1 : 0, 1001, &trace, 'U'};
    tcp = FakeKind{0, 0, c.tcpWorks ? 1 : 0, 2002, &trace, 'T'};
    ClientSettings.tunMode = c.tunMode;
    TCPTunnel = c.tcpFlag;
    VpnTunnelPtr opened;
    int32_t result = OpenSessionDataTunnel({nullptr, nullptr, nullptr, nullptr}, &opened, kFakeUdp, kFakeTcp);
    std::string what = "tunMode " + std::to_string(c.tunMode) + " TCPTunnel " + std::to_string(c.tcpFlag);
    EXPECT_EQ(result, c.result) << what;
    EXPECT_EQ(trace, c.tried) << what;
    EXPECT_EQ(ClientSettings.tunMode, c.modeAfter) << what;
    if (c.result == 0) {
      ASSERT_NE(opened, nullptr) << what;
      EXPECT_EQ(opened->ops->type, c.openedType) << what;
    } else {
      EXPECT_EQ(opened, nullptr) << what;
    }
    // Every kind that failed was closed when its object went.
    EXPECT_EQ(udp.closes, c.udpWorks || trace.find('U') == std::string::npos ? 0 : 1) << what;
  }
  TCPTunnel = savedFlag;
  ClientSettings.tunMode = savedMode;
}

}  // namespace
