// The control connection's set-up across a path that loses the gateway's full-size
// segments without a word (support/black_hole_path.h): the gateway's certificate flight
// never arrives whole until the segments are small enough.
#include "client/tunnel/control_connection_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/gateway_connection.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/thread.h"
#include "support/black_hole_path.h"
#include "support/client_log.h"
#include "support/loopback_socket.h"
#include "support/temp_tree.h"

namespace {

using testsupport::BlackHolePath;

// A handshake's stall is seen after this long here (the client waits 3 s).
constexpr uint32_t kOpenStallMs = 1000;
const TcpGatewayKey kGateway = TcpGatewayKeyOfText(BlackHolePath::kGateway);

class ControlConnectionOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    path = std::make_unique<BlackHolePath>();
    ASSERT_TRUE(path->ok());
    savedSettings = tunnelSettings;
    savedSteps = tcpStepTimings;
    tcpStepTimings.openStallMs = kOpenStallMs;
    std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
    std::strcpy(ClientSettings.host, BlackHolePath::kGateway);
    ClientSettings.port = static_cast<uint16_t>(path->sim().port());
    std::strcpy(gatewayConnection.host, BlackHolePath::kGateway);
    gatewayConnection.port = ClientSettings.port;
    NoteTcpStep(kGateway, 0, platform::TickCount64());
  }
  void TearDown() override {
    ForgetSlowGateways();
    tunnelSettings = savedSettings;
    tcpStepTimings = savedSteps;
    NoteTcpStep(kGateway, 0, platform::TickCount64());
    path.reset();
  }

  // A fresh control connection, opened on another thread within the bound.
  int32_t Open(std::chrono::seconds bound) {
    control = std::make_unique<GatewayTlsConnection>();
    control->context.reset(SSL_CTX_new(TLS_client_method()));
    if (!control->context) return -2;
    SSL_CTX_set_verify(control->context.get(), SSL_VERIFY_NONE, nullptr);
    GatewayTlsConnection* c = control.get();
    std::future<int32_t> opened = std::async(std::launch::async, [this, c] { return OpenControlConnection(c, &stop); });
    if (opened.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the handshake still waited for the gateway's answer";
      stop.Set();
    }
    return opened.get();
  }
  std::vector<std::string> SizeLines() const {
    std::vector<std::string> lines;
    for (const testsupport::LogLine& l : log.Lines())
      if (l.message.rfind("TCP segment size is", 0) == 0) lines.push_back(l.message);
    return lines;
  }

  testsupport::TempTree tree;
  testsupport::ClientLog log{tree};
  std::unique_ptr<BlackHolePath> path;
  TunnelSettingsRecord savedSettings;
  TcpStepTimingsRecord savedSteps;
  platform::Event stop{true, false};
  std::unique_ptr<GatewayTlsConnection> control;
};

std::string Line(uint32_t size, const char* cause = "open") {
  const std::string shown = size == 0 ? "the path's own" : std::to_string(size);
  return "TCP segment size is " + shown + " for control connection to 203.0.113.2, cause " + cause;
}

// Each stall steps down once, to the size of the next narrower path of the steps, until
// the certificate flight comes whole; what it needed is kept for the next connection.
TEST_F(ControlConnectionOpenTest, AHandshakeThatStallsOnTheGatewaysAnswerStepsDownUntilItPasses) {
  struct Case {
    unsigned mtu;
    std::vector<std::string> lines;
    int learnt;
  };
  const Case cases[] = {
      {1500, {}, 0},
      {1400, {Line(1360)}, 1},
      {1280, {Line(1360), Line(1240)}, 2},
      // 1024-byte packets do not pass 1000 either.
      {1000, {Line(1360), Line(1240), Line(984), Line(536)}, 4},
      {576, {Line(1360), Line(1240), Line(984), Line(536)}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    ASSERT_TRUE(path->Narrow(c.mtu));
    NoteTcpStep(kGateway, 0, platform::TickCount64());
    const size_t before = SizeLines().size();
    ASSERT_EQ(Open(std::chrono::seconds(30)), 0) << log.Text();
    EXPECT_EQ(SSL_is_init_finished(control->ssl.get()), 1);
    const std::vector<std::string> lines = SizeLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end()), c.lines);
    EXPECT_EQ(LearntTcpStep(kGateway, platform::TickCount64()), c.learnt);
    EXPECT_FALSE(log.Contains("SSL handshake failed"));
    control.reset();
  }
}

// A gateway that answers each handshake late (the hello taken, nothing back for longer
// than the stall time) looks like a black hole until it answers: the connection that
// waits is kept, one with smaller segments is tried beside it, and the first to finish
// is used. A size is learnt only when the larger connection still had nothing well
// after. The smaller connection, silent too, waits longer than the first before a third
// is tried: the slow gateway answers it first.
TEST_F(ControlConnectionOpenTest, ASlowGatewayIsAnsweredOnTheConnectionThatWaited) {
  // Half again the stall time late, as a gateway of 4.5 s is to the client's 3 s.
  constexpr uint32_t kLateMs = kOpenStallMs * 3 / 2;
  tcpStepTimings.lookMs = 100;
  const testsupport::Json set =
      path->sim().Command(R"({"cmd": "set_tls", "handshake_delay_ms": )" + std::to_string(kLateMs) + "}");
  ASSERT_EQ(testsupport::JsonText(set.get(), "event"), "set_tls");
  struct Case {
    const char* name;
    unsigned mtu;
    std::vector<std::string> lines;
    int connections;
    int learnt;
  };
  const Case cases[] = {
      {"slow on a path of its own size: one extra connection, nothing learnt", 1500,
       {Line(1360), Line(0, "first answer")}, 2, 0},
      // The first connection's answer is lost; the second's comes before a third.
      {"slow beyond a black hole of 1400: the size that passed is learnt", 1400, {Line(1360)}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(path->Narrow(c.mtu));
    NoteTcpStep(kGateway, 0, platform::TickCount64());
    // Each case a session attempt of its own.
    ForgetSlowGateways();
    const size_t before = SizeLines().size();
    const int acceptedBefore = path->sim().AcceptedConnections();
    ASSERT_EQ(Open(std::chrono::seconds(30)), 0) << log.Text();
    EXPECT_EQ(SSL_is_init_finished(control->ssl.get()), 1);
    const std::vector<std::string> lines = SizeLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end()), c.lines)
        << log.Text();
    EXPECT_EQ(path->sim().AcceptedConnections() - acceptedBefore, c.connections);
    EXPECT_EQ(LearntTcpStep(kGateway, platform::TickCount64()), c.learnt);
    control.reset();
  }
}

// The next connection starts at the step the last one needed, and a step larger for
// each raise time since: a black hole costs its stalls once.
TEST_F(ControlConnectionOpenTest, TheNextConnectionStartsAtTheStepTheLastOneNeeded) {
  ASSERT_TRUE(path->Narrow(1280));
  ASSERT_EQ(Open(std::chrono::seconds(30)), 0);
  ASSERT_EQ(SizeLines().size(), 2u) << log.Text();
  control.reset();
  ASSERT_EQ(Open(std::chrono::seconds(30)), 0);
  const std::vector<std::string> lines = SizeLines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(lines.back(), "TCP segment size is 1240 for control connection to 203.0.113.2, cause learnt");
  control.reset();
  // Once a raise time has passed since, a step larger, which the path turns back.
  tcpStepTimings.raiseMs = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int raised = LearntTcpStep(kGateway, platform::TickCount64());
  EXPECT_LT(raised, 2);
  ASSERT_EQ(Open(std::chrono::seconds(30)), 0);
  EXPECT_EQ(SizeLines().back(), Line(1240)) << log.Text();
}

// A stop request ends the steps at once: the wait of the try under way ends, and no
// further try is made.
TEST_F(ControlConnectionOpenTest, AStopEndsTheStepsAtOnce) {
  ASSERT_TRUE(path->Narrow(576));
  tcpStepTimings.openStallMs = 3000;
  control = std::make_unique<GatewayTlsConnection>();
  control->context.reset(SSL_CTX_new(TLS_client_method()));
  GatewayTlsConnection* c = control.get();
  std::future<int32_t> opened = std::async(std::launch::async, [this, c] { return OpenControlConnection(c, &stop); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!log.Contains(Line(1360)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(log.Contains(Line(1360))) << log.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopped = std::chrono::steady_clock::now();
  stop.Set();
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1000));
  EXPECT_EQ(opened.get(), -1);
  EXPECT_FALSE(log.Contains(Line(1240))) << "another try after the stop\n" << log.Text();
}

// A gateway that takes the TCP connection and never speaks TLS on it: every connection
// of the handshake stalls, the smallest too, and the handshake ends once nothing has
// moved for the stall limit, instead of holding the session until a stop request.
TEST(ControlConnectionOpen, AGatewayThatNeverAnswersTheHandshakeFailsItAfterTheStallLimit) {
  testsupport::LoopbackListener gateway(AF_INET, 8);
  ASSERT_TRUE(gateway.ok());
  testsupport::TempTree tree;
  testsupport::ClientLog log{tree};
  const TcpStepTimingsRecord savedSteps = tcpStepTimings;
  const uint32_t savedLimit = controlStallLimitMs;
  tcpStepTimings.openStallMs = 100;
  tcpStepTimings.lookMs = 50;
  controlStallLimitMs = 400;
  std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = gateway.port();
  std::memset(gatewayConnection.host, 0, sizeof gatewayConnection.host);
  std::strcpy(gatewayConnection.host, "127.0.0.1");
  gatewayConnection.port = gateway.port();
  GatewayTlsConnection control;
  control.context.reset(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(control.context);
  platform::Event stop(true, false);
  std::future<int32_t> opened = std::async(std::launch::async, [&] { return OpenControlConnection(&control, &stop); });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the handshake still waited for the gateway's answer long after the stall limit";
    stop.Set();
  }
  EXPECT_EQ(opened.get(), -1);
  EXPECT_FALSE(control.ssl);
  EXPECT_TRUE(log.Contains("SSL handshake failed")) << log.Text();
  controlStallLimitMs = savedLimit;
  tcpStepTimings = savedSteps;
  ForgetSlowGateways();
}

}  // namespace
