// The TCP data tunnel on a path whose narrow link lies in the middle, where no ICMP
// comes back from (support/black_hole_path.h): small packets pass; full-size segments
// vanish.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/session.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/tunnel/tcp_tunnel.h"
#include "platform/thread.h"
#include "support/black_hole_path.h"
#include "support/client_log.h"
#include "support/gateway_simulator.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "tunnel_test_packets.h"

namespace {

using testsupport::BlackHolePath;
using testsupport::GatewaySimulator;
using testsupport::Json;
using testsupport::JsonText;
using tunneltest::Hex;
using tunneltest::Ipv4Packet;

constexpr char kSession[] = "00112233445566778899aabbccddeeff";
constexpr const char* kGateway = BlackHolePath::kGateway;
constexpr char kClientInner[] = "10.99.0.2";
constexpr char kHostInner[] = "10.1.2.3";
// Carried in one data message, these fill more than one segment of any size.
constexpr size_t kFullSizePacket = 1400;
// How long the tunnel may take to find its way through: seconds, where the stall limit
// alone would take a minute or more.
constexpr auto kRecoveryBound = std::chrono::seconds(30);

std::mutex adapterLock;
std::vector<std::vector<uint8_t>> adapterPackets;
uint32_t CaptureAdapterWrite(std::span<const std::span<const uint8_t>> packets, bool* written) {
  std::lock_guard<std::mutex> g(adapterLock);
  for (size_t i = 0; i < packets.size(); ++i) {
    adapterPackets.emplace_back(packets[i].begin(), packets[i].end());
    written[i] = true;
  }
  return static_cast<uint32_t>(packets.size());
}

bool AdapterGot(const std::vector<uint8_t>& packet, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    {
      std::lock_guard<std::mutex> g(adapterLock);
      for (const auto& p : adapterPackets)
        if (p == packet) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Replies to the session's echoes that reached the adapter.
size_t AdapterEchoReplies(const ProbeRequests& echoes) {
  std::lock_guard<std::mutex> g(adapterLock);
  ProbeReply reply;
  return static_cast<size_t>(std::count_if(adapterPackets.begin(), adapterPackets.end(), [&](const auto& p) {
    return ReadProbeReply(p, echoes.session, &reply);
  }));
}

bool LogShows(const testsupport::ClientLog& log, const std::string& fragment,
              std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!log.Contains(fragment)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TcpTunnelNarrowPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    path = std::make_unique<BlackHolePath>();
    ASSERT_TRUE(path->ok());
    sim = &path->sim();
    savedSettings = tunnelSettings;
    savedSteps = tcpStepTimings;
    for (uint32_t& d : tunnelSettings.reconnectDelaysMs) d = 10;
    std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
    std::strcpy(ClientSettings.host, kGateway);
    std::strcpy(ClientSettings.gatewayAddress, kGateway);
    ClientSettings.port = static_cast<uint16_t>(sim->port());
    std::memcpy(ClientSettings.sessionId, kSession, sizeof ClientSettings.sessionId);
    keepAliveMisses = 0;
    NoteTcpStep(TcpGatewayKeyOfText(kGateway), 0, platform::TickCount64());
    ForgetSlowGateways();
    std::strcpy(TunnelInfo.virtualIp, kClientInner);
    inet_pton(AF_INET, kClientInner, &probes.session.source);
    probes.session.id = 0x7C01;
    {
      std::lock_guard<std::mutex> g(adapterLock);
      adapterPackets.clear();
    }
    tunnelAdapterWrite = CaptureAdapterWrite;
  }
  void TearDown() override {
    StopSendThread();
    tunnel.reset();
    path.reset();
    tunnelSettings = savedSettings;
    tcpStepTimings = savedSteps;
    tunnelAdapterWrite = TapdevWriteMany;
    std::memset(TunnelInfo.virtualIp, 0, sizeof TunnelInfo.virtualIp);
    std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
    keepAliveMisses = 0;
    NoteTcpStep(TcpGatewayKeyOfText(kGateway), 0, platform::TickCount64());
    ForgetSlowGateways();
  }

  void Narrow(unsigned mtu) { ASSERT_TRUE(path->Narrow(mtu)); }

  int32_t OpenWithin(std::chrono::steady_clock::duration bound) {
    tunnel = TUNNEL_create(&vpnTunnelTcp);
    if (!tunnel) return -1;
    tunnel->event = &event;
    tunnel->timer = &timer;
    tunnel->abort = &exitEvent;
    VpnTunnel* t = tunnel.get();
    std::future<int32_t> opened = std::async(std::launch::async, [t] { return TUNNEL_open(t); });
    if (opened.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the open still waited for the gateway's answer";
      exitEvent.Set();
    }
    const int32_t result = opened.get();
    exitEvent.Reset();
    return result;
  }
  // With the session's echoes (probes), the thread watches the download too.
  void StartSendThread(ProbeRequests* echoes = nullptr) {
    ASSERT_EQ(CreatePacketRing(), 0);
    VpnTunnel* t = tunnel.get();
    sendThread = std::make_unique<platform::Thread>();
    ASSERT_TRUE(
        sendThread->Start([this, t, echoes] { EncAndSendPacketToServerThread(t, &exitEvent, nullptr, echoes); }));
  }
  void StopSendThread() {
    if (sendThread && sendThread->Started()) {
      exitEvent.Set();
      EXPECT_TRUE(sendThread->Join(15000));
    }
    sendThread.reset();
    exitEvent.Reset();
    DestroyPacketRing();
  }
  void Publish(const std::vector<uint8_t>& packet) {
    ASSERT_EQ(TakeFreeSlot(nullptr, 5000), RING_SLOT_TAKEN);
    std::memcpy(ProducerSlot().packet, packet.data(), packet.size());
    PublishSlot(static_cast<int32_t>(packet.size()));
  }
  // The gateway sees packet arrive within the bound (other packets may come first).
  bool GatewayGot(const std::vector<uint8_t>& packet, std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Json data = sim->WaitEvent("tcp_data", left);
      if (!data) return false;
      if (JsonText(data.get(), "packet") == Hex(packet)) return true;
    }
  }
  // A send that may find no data connection (the client is opening a new one).
  void GatewayTriesToSend(const std::vector<uint8_t>& packet) {
    sim->Command(R"({"cmd":"tcp_send","name":"SSLVPN_IP_DATA","packet":")" + Hex(packet) + R"("})");
  }
  void GatewaySends(const std::vector<uint8_t>& packet) {
    Json r = sim->Command(R"({"cmd":"tcp_send","name":"SSLVPN_IP_DATA","packet":")" + Hex(packet) + R"("})");
    ASSERT_TRUE(r);
    ASSERT_EQ(JsonText(r.get(), "event"), "tcp_send") << JsonText(r.get(), "error");
  }
  // A full-size packet each way, each arriving within the bound.
  void FullSizePacketsCrossBothWays(uint8_t seed, std::chrono::steady_clock::duration bound) {
    const auto up = Ipv4Packet(kFullSizePacket, kClientInner, kHostInner, 17, 53, seed);
    Publish(up);
    EXPECT_TRUE(GatewayGot(up, bound)) << "a full-size packet did not reach the gateway";
    const auto down = Ipv4Packet(kFullSizePacket, kHostInner, kClientInner, 17, 53, seed);
    GatewaySends(down);
    EXPECT_TRUE(AdapterGot(down, bound)) << "a full-size packet from the gateway did not arrive";
  }

  testsupport::TempTree tree;
  testsupport::ClientLog log{tree};
  std::unique_ptr<BlackHolePath> path;
  GatewaySimulator* sim = nullptr;
  TunnelSettingsRecord savedSettings;
  TcpStepTimingsRecord savedSteps;
  platform::Event exitEvent{true, false};
  SocketReadEvent event;
  platform::WaitableTimer timer;
  ProbeRequests probes;
  VpnTunnelPtr tunnel;
  std::unique_ptr<platform::Thread> sendThread;
};

// The gateway's certificate flight comes in full-size segments: the handshake waits on
// them, and would until the stall limit, then again at every reopen.
TEST_F(TcpTunnelNarrowPathTest, AnOpenAcrossTheNarrowLinkFindsASegmentSizeThatPassesBothWays) {
  struct Case {
    unsigned mtu;
    const char* line;
  };
  const Case cases[] = {
      {1400, "TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2, cause open"},
      {1280, "TCP segment size is 1240 for vpn_tunnel_tcp to 203.0.113.2, cause open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    Narrow(c.mtu);
    ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    StartSendThread();
    FullSizePacketsCrossBothWays(static_cast<uint8_t>(c.mtu), kRecoveryBound);
    StopSendThread();
    tunnel.reset();
  }
}

// A gateway that answers each handshake late looks like a black hole until it answers:
// the data connection that waits is kept, a smaller one is tried beside it, and the
// first to finish carries the tunnel. Its step moves only when the larger connection
// still had nothing from the gateway well after. The smaller one, silent too, is given
// longer than the first before a third is tried, and the slow gateway answers it first.
TEST_F(TcpTunnelNarrowPathTest, ASlowGatewayKeepsTheConnectionThatWaitedAndItsSize) {
  tcpStepTimings.openStallMs = 1000;
  tcpStepTimings.lookMs = 100;
  Json set = sim->Command(R"({"cmd": "set_tls", "handshake_delay_ms": 1500})");
  ASSERT_EQ(JsonText(set.get(), "event"), "set_tls");
  struct Case {
    const char* name;
    unsigned mtu;
    int connections;
    int step;
  };
  const Case cases[] = {
      {"slow on a path of its own size: one extra connection, the size kept", 1500, 2, 0},
      {"slow beyond a black hole of 1400: the size that passed", 1400, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case a session attempt of its own.
    ForgetSlowGateways();
    Narrow(c.mtu);
    const int before = sim->AcceptedConnections();
    ASSERT_EQ(OpenWithin(kRecoveryBound), 0) << log.Text();
    EXPECT_EQ(sim->AcceptedConnections() - before, c.connections);
    EXPECT_EQ(tunnel->segmentStep, c.step);
    StartSendThread();
    FullSizePacketsCrossBothWays(static_cast<uint8_t>(c.connections), kRecoveryBound);
    StopSendThread();
    tunnel.reset();
  }
}

// The session's first data connection starts at the step the control connection's
// handshake needed just before: the black hole costs its stalls once.
TEST_F(TcpTunnelNarrowPathTest, TheFirstOpenStartsAtTheStepTheControlConnectionNeeded) {
  Narrow(1280);
  NoteTcpStep(TcpGatewayKeyOfText(kGateway), 2, platform::TickCount64());
  ASSERT_EQ(OpenWithin(std::chrono::seconds(5)), 0) << log.Text();
  EXPECT_TRUE(log.Contains("TCP segment size is 1240 for vpn_tunnel_tcp to 203.0.113.2, cause learnt")) << log.Text();
  EXPECT_FALSE(log.Contains("cause open")) << log.Text();
  StartSendThread();
  FullSizePacketsCrossBothWays(1, std::chrono::seconds(10));
}

// The path narrows under an open connection: its full-size segments go unanswered while
// the small ones pass. The tunnel opens again with smaller segments within seconds,
// whether the send thread then waits for more packets or for room in the socket.
TEST_F(TcpTunnelNarrowPathTest, AConnectionWhosePathNarrowsIsOpenedAgainWithSmallerSegments) {
  struct Case {
    const char* name;
    uint32_t packets;  // published at once after the narrowing
  };
  const Case cases[] = {
      {"one packet, then nothing: the send thread waits for packets", 1},
      {"an upload that fills the socket: the send thread waits for room", 2000},
  };
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Narrow(1500);
    ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
    StartSendThread();
    FullSizePacketsCrossBothWays(++seed, std::chrono::seconds(10));
    const size_t stalls = log.Count("TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2, cause stall");

    Narrow(1400);
    // The gateway keeps quiet about the packets until the connection is new.
    ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":true})"));
    ASSERT_TRUE(sim->DropEvents());
    for (uint32_t n = 0; n < c.packets; ++n)
      Publish(Ipv4Packet(kFullSizePacket, kClientInner, kHostInner, 17, static_cast<uint16_t>(n), seed));
    EXPECT_TRUE(sim->WaitEvent("connected", kRecoveryBound)) << "the stalled connection was not opened again";
    ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":false})"));
    EXPECT_EQ(log.Count("TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2, cause stall"), stalls + 1)
        << log.Text();
    FullSizePacketsCrossBothWays(++seed, kRecoveryBound);
    StopSendThread();
    tunnel.reset();
  }
}

// Full-size segments lost for a moment, well within the stall limit, are no stall: they
// are sent again once the path carries them, and the connection keeps its size.
TEST_F(TcpTunnelNarrowPathTest, ALossShorterThanTheStallLimitKeepsTheConnectionAndItsSize) {
  tunnelSettings.tcpStallMs = 10000;
  ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
  StartSendThread();
  FullSizePacketsCrossBothWays(1, std::chrono::seconds(10));
  ASSERT_TRUE(sim->DropEvents());
  Narrow(1400);
  const auto up = Ipv4Packet(kFullSizePacket, kClientInner, kHostInner, 17, 53, 2);
  Publish(up);
  // Sent again a few times meanwhile, and looked at as often.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Narrow(1500);
  EXPECT_TRUE(GatewayGot(up, kRecoveryBound)) << "the packet lost for a moment never came";
  EXPECT_FALSE(log.Contains("cause stall")) << log.Text();
  EXPECT_FALSE(sim->WaitEvent("connected", std::chrono::milliseconds(100))) << "opened again";
  FullSizePacketsCrossBothWays(3, std::chrono::seconds(10));
}

// After the path narrows, a download alone: the client's request is small and passes,
// the gateway's full-size answer is lost, and all it sends behind waits, while the
// client's own view of the connection shows nothing wrong. An echo the gateway's side
// answers through the connection tells: no reply comes while the control connection
// still answers (one keep-alive of its waiting for its answer is no silence), so the
// connection is opened again with smaller segments, and the download comes (the
// gateway's side sends the answer again every second, as a TCP sender behind it does).
TEST_F(TcpTunnelNarrowPathTest, ADownloadAloneAcrossANarrowedPathIsFoundByAnEchoAndResumes) {
  // The stall steps down once; a path narrower than that step turns the new
  // connection's handshake back too, and the open steps on.
  const std::string stalled = "TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2, cause stall";
  struct Case {
    unsigned mtu;
    const char* size;  // the size the download comes at
    int32_t keepAlivesWaiting;  // of the control connection, for their answers
  };
  const Case cases[] = {
      {1400, "TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2", 0},
      {1280, "TCP segment size is 1240 for vpn_tunnel_tcp to 203.0.113.2", 1},
  };
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    keepAliveMisses = c.keepAlivesWaiting;
    Narrow(1500);
    ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
    StartSendThread(&probes);
    FullSizePacketsCrossBothWays(++seed, std::chrono::seconds(10));
    ASSERT_TRUE(LogShows(log, "Download probes of vpn_tunnel_tcp go to 203.0.113.2", std::chrono::seconds(5)))
        << log.Text();
    const size_t stalls = log.Count(stalled);
    const size_t sizes = log.Count(c.size);

    Narrow(c.mtu);
    const auto narrowed = std::chrono::steady_clock::now();
    const auto request = Ipv4Packet(60, kClientInner, kHostInner, 17, 53, ++seed);
    Publish(request);
    EXPECT_TRUE(GatewayGot(request, std::chrono::seconds(5))) << "the request did not go up";
    const auto answer = Ipv4Packet(kFullSizePacket, kHostInner, kClientInner, 17, 53, seed);
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() - narrowed < kRecoveryBound) {
      GatewayTriesToSend(answer);
      arrived = AdapterGot(answer, std::chrono::seconds(1));
    }
    EXPECT_TRUE(arrived) << "the download did not come within the bound\n" << log.Text();
    EXPECT_EQ(log.Count(stalled), stalls + 1) << log.Text();
    EXPECT_EQ(log.Count(c.size), sizes + 1) << log.Text();
    EXPECT_TRUE(log.Contains("No echo reply came down vpn_tunnel_tcp from 203.0.113.2")) << log.Text();
    EXPECT_EQ(AdapterEchoReplies(probes), 0u);
    StopSendThread();
    tunnel.reset();
  }
}

// A gateway whose side simply sends nothing back (an upload nobody answers) is asked
// now and then, answers, and keeps its connection; the replies are nobody's traffic.
TEST_F(TcpTunnelNarrowPathTest, AnUploadNobodyAnswersKeepsItsConnection) {
  ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
  StartSendThread(&probes);
  ASSERT_TRUE(LogShows(log, "Download probes of vpn_tunnel_tcp go to 203.0.113.2", std::chrono::seconds(5)))
      << log.Text();
  ASSERT_TRUE(sim->DropEvents());
  const uint64_t received = TunnelInfo.rxMessages.load();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint16_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
    Publish(Ipv4Packet(200, kClientInner, kHostInner, 17, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  size_t echoes = 0;
  while (Json e = sim->WaitEvent("tcp_data", std::chrono::milliseconds(500))) {
    // An ICMP echo request: protocol 1 in the IP header, type 8 behind it.
    const std::string packet = JsonText(e.get(), "packet");
    echoes += packet.size() > 42 && packet.substr(18, 2) == "01" && packet.substr(40, 2) == "08" ? 1 : 0;
  }
  EXPECT_GE(echoes, 1u) << "the gateway was never asked";
  EXPECT_FALSE(sim->WaitEvent("connected", std::chrono::milliseconds(100))) << "opened again\n" << log.Text();
  EXPECT_FALSE(log.Contains("No echo reply came down")) << log.Text();
  EXPECT_EQ(TunnelInfo.rxMessages.load(), received) << "an echo reply counted as the user's";
  EXPECT_EQ(AdapterEchoReplies(probes), 0u);
}

// The smaller size serves the session's later reopens as well. Once it has been kept
// for its time it is raised a step on a timer while the connection lives: TCP_MAXSEG
// binds only a connection not made yet, so the raise opens the connection again, and
// waits for the user's packets to stop for a moment first. The narrow path turns the
// larger size back at once.
TEST_F(TcpTunnelNarrowPathTest, TheSizeThatWorksIsKeptForLaterReopensAndRaisedOnATimerOnceThePathIsQuiet) {
  Narrow(1400);
  ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
  StartSendThread();
  FullSizePacketsCrossBothWays(1, kRecoveryBound);
  const std::string opened = "TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2, cause open";
  const std::string raised = "TCP segment size is the path's own for vpn_tunnel_tcp to 203.0.113.2, cause raise";
  ASSERT_EQ(log.Count(opened), 1u) << log.Text();

  // A reopen within the raise time keeps the size.
  ASSERT_TRUE(sim->DropEvents());
  ASSERT_TRUE(sim->Command(R"({"cmd":"close_data"})"));
  ASSERT_TRUE(sim->WaitEvent("connected", kRecoveryBound)) << "no new data connection";
  FullSizePacketsCrossBothWays(2, kRecoveryBound);
  EXPECT_EQ(log.Count(raised), 0u);
  EXPECT_EQ(log.Count(opened), 1u) << log.Text();

  // The raise time has passed while the user's packets go up: no raise while they do.
  // The setting changes while no thread reads it; the tunnel stays open meanwhile, and
  // the packets start at once with the thread, before its first look.
  ASSERT_TRUE(sim->DropEvents());
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":true})"));
  StopSendThread();
  tcpStepTimings.raiseMs = 1000;
  StartSendThread();
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (uint16_t n = 0; std::chrono::steady_clock::now() < busyUntil; ++n) {
    Publish(Ipv4Packet(200, kClientInner, kHostInner, 17, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(log.Count(raised), 0u) << "raised while the user's packets went up\n" << log.Text();
  EXPECT_FALSE(sim->WaitEvent("connected", std::chrono::milliseconds(100))) << "opened again while busy";
  // Quiet: the connection is opened again, larger, without a reopen of anyone else's.
  EXPECT_TRUE(LogShows(log, raised, std::chrono::seconds(10))) << log.Text();
  EXPECT_TRUE(sim->WaitEvent("connected", kRecoveryBound)) << "the raise opened no new data connection";
  EXPECT_TRUE(LogShows(log, opened, kRecoveryBound)) << "the narrow path did not turn the raise back";
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":false})"));
  StopSendThread();
  tcpStepTimings.raiseMs = savedSteps.raiseMs;
  StartSendThread();
  FullSizePacketsCrossBothWays(3, kRecoveryBound);
}

// Reopens for the size are bounded: a raise due at every look (a raise time of 0) over a
// path that turns every raise back would open the connection again within a second or
// two, for ever; the budget lets kTcpSizeReopens through in a window and says so.
TEST_F(TcpTunnelNarrowPathTest, ReopensForTheSizeStayWithinTheirBudget) {
  Narrow(1400);
  tcpStepTimings.openStallMs = 500;
  ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
  tcpStepTimings.raiseMs = 0;
  const std::string raised = "TCP segment size is the path's own for vpn_tunnel_tcp to 203.0.113.2, cause raise";
  StartSendThread();
  EXPECT_TRUE(LogShows(log,
                       "TCP segment size of vpn_tunnel_tcp kept (raise): opened again for its size 4 times within 60 s",
                       std::chrono::seconds(40)))
      << log.Text();
  // A few looks more: the connection is not opened again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  StopSendThread();
  EXPECT_EQ(log.Count(raised), kTcpSizeReopens) << log.Text();
  EXPECT_EQ(log.Count("TCP segment size of vpn_tunnel_tcp kept"), 1u) << "said once";
  tcpStepTimings.raiseMs = savedSteps.raiseMs;
  StartSendThread();
  FullSizePacketsCrossBothWays(1, kRecoveryBound);
}

// The download watch's target stops answering echoes while the user's packets go up
// unanswered, on a path that is healthy. The old connection cannot tell that from a
// download held back, and its judgement takes a step down once; the connection opened
// after it can, as nothing large waits on it: the step comes back, another candidate
// becomes the target, and nothing is judged stalled again.
TEST_F(TcpTunnelNarrowPathTest, ATargetThatFallsSilentCostsOneVerdictAndItsSizeComesBack) {
  // A second candidate on the gateway's side, as a DNS server the session names: it
  // comes first.
  constexpr char kDnsServer[] = "10.1.2.53";
  ASSERT_EQ(path->gateway().Ip(std::string("addr add ") + kDnsServer + "/32 dev gwtun0"), 0);
  std::strcpy(TunnelInfo.dnsServers[0], kDnsServer);
  ASSERT_EQ(OpenWithin(kRecoveryBound), 0);
  StartSendThread(&probes);
  const std::string first = std::string("Download probes of vpn_tunnel_tcp go to ") + kDnsServer;
  ASSERT_TRUE(LogShows(log, first, std::chrono::seconds(5))) << log.Text();
  FullSizePacketsCrossBothWays(1, std::chrono::seconds(10));

  // The gateway's stack answers no echo to the target from now on.
  ASSERT_EQ(path->gateway().Run("nft -f -", std::string("table inet silent_target {\n chain echoes {\n"
                                                         "  type filter hook input priority 0;\n  ip daddr ") +
                                                 kDnsServer + " icmp type echo-request drop\n }\n}\n"),
            0);
  // The user's packets go where nobody answers (the gateway keeps quiet about them: its
  // events would fill the pipe nobody reads meanwhile).
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":true})"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  for (uint16_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
    Publish(Ipv4Packet(200, kClientInner, kHostInner, 17, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":false})"));
  EXPECT_EQ(log.Count("the download stalls"), 1u) << log.Text();
  EXPECT_EQ(log.Count("TCP segment size is 1360 for vpn_tunnel_tcp to 203.0.113.2, cause stall"), 1u);
  EXPECT_TRUE(log.Contains(std::string("No echo reply came down a new vpn_tunnel_tcp from ") + kDnsServer +
                           ", nothing held before it: the target is silent"))
      << log.Text();
  EXPECT_EQ(log.Count("TCP segment size is the path's own for vpn_tunnel_tcp to 203.0.113.2, cause silent target"),
            1u)
      << log.Text();
  EXPECT_TRUE(log.Contains("Download probes of vpn_tunnel_tcp go to 203.0.113.2")) << "no other target\n" << log.Text();
  EXPECT_FALSE(log.Contains("TCP segment size is 1240")) << log.Text();
  EXPECT_EQ(AdapterEchoReplies(probes), 0u);
  FullSizePacketsCrossBothWays(2, kRecoveryBound);
}

}  // namespace
