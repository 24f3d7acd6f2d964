#include "client/tunnel/session.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <linux/errqueue.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/message_box.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/route_library.h"
#include "client/net/tap_adapter.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/net/tcp_mss.h"
#include "client/net/too_big_reply.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/supervisor.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/tun_device.h"
#include "platform/unique_fd.h"
#include "client/net/packet_builder.h"
#include "support/adapter_host.h"
#include "support/client_log.h"
#include "support/gateway_simulator.h"
#include "support/loopback_socket.h"
#include "support/net_sysctl.h"
#include "support/netns.h"
#include "support/private_resolver.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

namespace {

// Whether anybody connected to the listener.
bool SomebodyConnected(const testsupport::LoopbackListener& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A data tunnel whose write hangs, in a call that does not look at the exit event,
// until the test lets it go.
platform::Event* writeGate;
std::atomic<bool> writing{false};
int32_t NoOpen(VpnTunnel*) { return 0; }
int32_t NoClose(VpnTunnel*) { return 0; }
int32_t NoRead(VpnTunnel*, uint8_t*, int32_t) { return -1; }
int32_t HangingWrite(VpnTunnel*, uint8_t*, int32_t length, int32_t) {
  writing = true;
  writeGate->Wait();
  return length;
}
int32_t NoKeepAlive(VpnTunnel*) { return 0; }
const TunnelOps kHangingTunnel = {TUNNEL_TYPE_UDP, "hanging", NoOpen, NoClose, NoRead, HangingWrite, NoKeepAlive};

// Settings as a start with a gateway on the loopback at port gives them.
void PointClientAt(uint16_t port) {
  std::memset(&ClientSettings, 0, sizeof ClientSettings);
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = port;
}

// The send thread of an earlier session, held in a write until gate is set, that its
// teardown gave up on.
void HoldAnEarlierSendThread(platform::Event& gate) {
  writeGate = &gate;
  writing = false;
  ASSERT_EQ(CreatePacketRing(), 0);
  auto objects = std::make_shared<SendThreadObjects>();
  objects->tunnel = TUNNEL_create(&kHangingTunnel);
  auto thread = std::make_unique<SendThread>();
  ASSERT_TRUE(thread->Start(objects));
  objects.reset();
  ASSERT_EQ(TakeFreeSlot(nullptr, 1000), RING_SLOT_TAKEN);
  ProducerSlot().packet[0] = 0x45;
  PublishSlot(20);
  for (int i = 0; i < 500 && !writing; ++i) platform::SleepMs(10);
  ASSERT_TRUE(writing);
  EXPECT_FALSE(thread->Stop(20, 20));
  KeepEarlierSendThread(std::move(thread));
}

TEST(Session, NoSessionStartsWhileAnEarlierSendThreadRunsAndTheNextOneGoesOnOnceItHasEnded) {
  testsupport::LoopbackListener gateway;
  ASSERT_TRUE(gateway.ok());
  PointClientAt(gateway.port());
  platform::Event stop(true, false);
  const SessionTimingRecord savedTiming = sessionTiming;
  const uint32_t savedLimit = controlStallLimitMs;
  sessionTiming.threadStopMs = 50;
  // The listener takes the connection and never speaks TLS.
  controlStallLimitMs = 200;
  platform::Event gate(true, false);
  HoldAnEarlierSendThread(gate);

  EXPECT_EQ(RunVpnSession(&stop), -1);
  EXPECT_FALSE(SomebodyConnected(gateway)) << "the session went on to the gateway";
  EXPECT_EQ(ConnectionState.load(), STATE_CONNECT);
  EXPECT_TRUE(filledSlots) << "the ring was taken from under the earlier thread";

  gate.Set();
  EXPECT_EQ(RunVpnSession(&stop), -1);
  EXPECT_TRUE(SomebodyConnected(gateway)) << "the next session did not go on";
  EXPECT_TRUE(FinishEarlierSendThread(0));

  sessionTiming = savedTiming;
  controlStallLimitMs = savedLimit;
}

// The set-up waits for an earlier session's send thread as long as a teardown would;
// a stop request ends that wait at once, and the session ends as a stop ends it.
TEST(Session, AStopEndsTheSetUpsWaitForAnEarlierSendThread) {
  testsupport::LoopbackListener gateway;
  ASSERT_TRUE(gateway.ok());
  PointClientAt(gateway.port());
  const SessionTimingRecord savedTiming = sessionTiming;
  sessionTiming.threadStopMs = 60000;
  platform::Event gate(true, false);
  HoldAnEarlierSendThread(gate);

  platform::Event stop(true, false);
  std::future<int32_t> session = std::async(std::launch::async, [&stop] { return RunVpnSession(&stop); });
  EXPECT_EQ(session.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the set-up did not wait for the earlier thread";
  stop.Set();
  const bool ended = session.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop request did not end the wait";
  gate.Set();
  EXPECT_EQ(session.get(), SESSION_ENDED);
  EXPECT_FALSE(SomebodyConnected(gateway)) << "the session went on to the gateway";
  EXPECT_TRUE(FinishEarlierSendThread(5000));
  sessionTiming = savedTiming;
}

TEST(Session, AGatewayShowingAnotherCertificateThanAtLoginIsLeftRightAfterTheHandshake) {
  testsupport::GatewaySimulator sim;
  ASSERT_TRUE(sim.ready());
  std::memset(&ClientSettings, 0, sizeof ClientSettings);
  std::strcpy(ClientSettings.host, "127.0.0.1");
  ClientSettings.port = static_cast<uint16_t>(sim.port());
  EnableGatewayCertificatePinning(true);
  PinGatewayCertificate("127.0.0.1", ClientSettings.port, "the certificate seen at login");
  platform::Event stop(true, false);
  EXPECT_EQ(RunVpnSession(&stop), -1);
  EnableGatewayCertificatePinning(false);
  ForgetPinnedGatewayCertificates();
  // The simulator reports every request it reads; the session sent none.
  sim.Command(R"({"cmd": "udp_ports"})");
  EXPECT_FALSE(sim.WaitEvent("request", std::chrono::milliseconds(0)));
}

// The supervisor with the real session, against a gateway that goes silent at one step
// of the set-up for the whole stall limit (a minute): the stop request that comes while
// the set-up waits there ends the session as a stop ends it, long before that.
struct StopDuringSetUp {
  std::vector<int> results;
  std::vector<std::string> boxes;
  bool exitRequested = false;
};
StopDuringSetUp* stopDuringSetUp = nullptr;

int RecordedSession(platform::Event* stop) {
  int result = RunVpnSession(stop);
  stopDuringSetUp->results.push_back(result);
  return result;
}
int RecordBox(const MessageBoxRequest& request) {
  stopDuringSetUp->boxes.push_back(request.text);
  return IDOK;
}
void RecordExit() { stopDuringSetUp->exitRequested = true; }

TEST(Session, AStopRequestWhileTheSetUpWaitsForASilentGatewayEndsItAsAStopAtOnce) {
  struct Step {
    const char* name;
    // The gateway's silent reply; null: a listener that never speaks TLS.
    const char* silentTarget;
  };
  const Step steps[] = {
      {"the TLS handshake", nullptr},
      {"the security policy request", "SSLVPN_IP_SEC_DETECT_REQUEST"},
      {"the tunnel parameters request", "action/TunnelInfo"},
  };
  ASSERT_EQ(controlStallLimitMs, kControlStallLimitMs);
  const SupervisorHooks savedHooks = supervisorHooks();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    testsupport::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::unique_ptr<testsupport::GatewaySimulator> sim;
    if (step.silentTarget != nullptr) {
      sim = std::make_unique<testsupport::GatewaySimulator>(std::string(R"({"replies": {")") +
                                                            step.silentTarget + R"(": null}})");
      ASSERT_TRUE(sim->ready());
    }
    std::memset(&ClientSettings, 0, sizeof ClientSettings);
    ClientSettings.language = kLanguageEnglish;
    std::strcpy(ClientSettings.host, "127.0.0.1");
    ClientSettings.port = sim ? static_cast<uint16_t>(sim->port()) : listener.port();
    retryCount = 0;
    StopDuringSetUp seen;
    stopDuringSetUp = &seen;
    supervisorHooks().runSession = RecordedSession;
    supervisorHooks().requestExit = RecordExit;
    SetMessageBoxPresenter(RecordBox);
    platform::Event stop(true, false);
    ConnectionState = STATE_DISCONNECTED;

    std::future<int> supervisor = std::async(std::launch::async, [&stop] { return TunnelSupervisorThread(&stop); });
    if (sim) {
      EXPECT_TRUE(sim->WaitRequest(std::string("/sslvpn/") + step.silentTarget)) << "the set-up never asked";
    } else {
      for (int i = 0; i < 1000 && !(ConnectionState == STATE_HANDSHAKE && SomebodyConnected(listener)); ++i)
        platform::SleepMs(10);
      EXPECT_EQ(ConnectionState.load(), STATE_HANDSHAKE);
    }
    // Into the wait for the gateway's answer.
    platform::SleepMs(100);
    stop.Set();
    const bool returned = supervisor.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the set-up still waited for the silent gateway";
    if (!returned) {
      // The listener or the simulator goes away first, which ends the wait.
      sim.reset();
    }
    EXPECT_EQ(supervisor.get(), 0);
    EXPECT_EQ(seen.results, std::vector<int>{SESSION_ENDED}) << "one session, ended as a stop ends it";
    EXPECT_TRUE(seen.boxes.empty()) << seen.boxes.front();
    EXPECT_TRUE(seen.exitRequested);
    EXPECT_EQ(ConnectionState.load(), STATE_DISCONNECTED);
    // Past the handshake the gateway is told the client leaves, as on any stop.
    if (sim) {
      EXPECT_TRUE(sim->WaitRequest("/sslvpn/SSLVPN_IP_EXIT"));
    }
    SetMessageBoxPresenter(nullptr);
    supervisorHooks() = savedHooks;
    stopDuringSetUp = nullptr;
  }
}

}  // namespace

// ---- Whole sessions in a network namespace of their own, with a real adapter ----

namespace {

// Where the send thread's inbound packets go in these sessions: held at the gate until
// the test opens it, as a write that does not look at the thread's exit event.
platform::Event* inboundGate = nullptr;
std::atomic<int> inboundHeld{0};
uint32_t HeldAdapterWrite(std::span<const std::span<const uint8_t>> packets, bool* written) {
  ++inboundHeld;
  inboundGate->Wait();
  for (size_t i = 0; i < packets.size(); ++i) written[i] = false;
  return 0;
}

// An IPv4 header alone, from 10.1.2.3 to the session's address 10.99.0.2.
constexpr char kInboundPacket[] = "\x45\x00\x00\x14\x00\x00\x00\x00\x40\x11\x00\x00\x0a\x01\x02\x03\x0a\x63\x00\x02";

class SessionInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_TRUE(testsupport::UseBuiltAdapterTools(tree));
    savedTiming = sessionTiming;
    savedTunnel = tunnelSettings;
    savedUdpPort = udpDataPort;
    ASSERT_NO_FATAL_FAILURE(StartGateway());
  }
  void TearDown() override {
    if (session.valid()) {
      stop.Set();
      session.wait_for(std::chrono::seconds(60));
    }
    tunnelAdapterWrite = TapdevWriteMany;
    FinishEarlierSendThread(5000);
    sessionTiming = savedTiming;
    tunnelSettings = savedTunnel;
    udpDataPort = savedUdpPort;
    TapdevClose();
    platform::TapRemoveAdapters(platform::kTapHardwareId);
    UnloadRouteLibrary();
  }

  // A new gateway, and the client's settings pointed at it; its sockets take the
  // namespace's settings as they stand now.
  void StartGateway() {
    // The session's own network is granted; the gateway reports no data packets.
    sim = std::make_unique<testsupport::GatewaySimulator>(
        R"({"replies": {"action/TunnelInfo": {"name": "SSLVPN_IP_TUNNEL_INFO", "json": {"Result": 0,
            "VirIP": "10.99.0.2", "VirMask": "255.255.255.0", "OnlyVPN": 0, "TCPTunnel": 1, "EnableLog": 0,
            "EnableForm": 0, "DNS": {"Main": "", "Spare": ""}}},
            "action/UserResource": {"name": "SSLVPN_IP_USER_RESOURCE", "json": {"Result": 0, "ResourceGroups":
            [{"IP": [{"Net": "10.99.0.0", "Mask": "255.255.255.0", "access_contrl": 0}]}]}}},
            "udp": {"quiet": true}, "tcp": {"quiet": true}})");
    ASSERT_TRUE(sim->ready());
    std::memset(&ClientSettings, 0, sizeof ClientSettings);
    std::strcpy(ClientSettings.host, "127.0.0.1");
    ClientSettings.port = static_cast<uint16_t>(sim->port());
    std::strcpy(ClientSettings.sessionId, "00112233445566778899aabbccddeeff");
    // The gateway's UDP data ports are free ones of the loopback.
    testsupport::Json ports = sim->Command(R"({"cmd":"udp_ports"})");
    ASSERT_TRUE(ports);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(ports.get(), "ports");
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    udpDataPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 0)->valueint);
    tunnelSettings.udpLaterDataPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 1)->valueint);
  }

  // Starts the session on its own thread; true once it is connected.
  bool Connect(uint8_t tunMode) {
    ClientSettings.tunMode = tunMode;
    // An earlier session of the run leaves its state behind, as the supervisor does
    // between sessions.
    ConnectionState = STATE_DISCONNECTED;
    session = std::async(std::launch::async, [this] { return RunVpnSession(&stop); });
    for (int i = 0; i < 3000; ++i) {
      if (ConnectionState == STATE_CONNECTED) return true;
      if (session.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return false;
    }
    return false;
  }

  // Connects over the TCP tunnel and has the gateway send a packet, which holds the
  // send thread in its adapter write until gate is set.
  void ConnectAndHoldTheSendThread(platform::Event& gate) {
    inboundGate = &gate;
    inboundHeld = 0;
    tunnelAdapterWrite = HeldAdapterWrite;
    // The data connection's keep-alive tells the gateway which session it carries.
    tunnelSettings.tcpKeepAliveMs = 50;
    ASSERT_TRUE(Connect(kTunModeTcp));
    ASSERT_TRUE(sim->WaitEvent("data_connection"));
    ASSERT_TRUE(sim->Command(R"({"cmd":"tcp_send","packet":")" + testsupport::ToHex(kInboundPacket, 20) + R"("})"));
    for (int i = 0; i < 500 && inboundHeld == 0; ++i) platform::SleepMs(10);
    ASSERT_EQ(inboundHeld.load(), 1) << "the send thread never wrote to the adapter";
  }

  testsupport::TempTree tree;
  testsupport::PrivateSystemResolver resolver{tree.path()};
  testsupport::KeptWorkingDirectory cwd;
  SessionTimingRecord savedTiming;
  TunnelSettingsRecord savedTunnel;
  uint16_t savedUdpPort = 0;
  std::unique_ptr<testsupport::GatewaySimulator> sim;
  platform::Event stop{true, false};
  std::future<int32_t> session;
};

// The teardown gives up on a send thread held in an adapter write: the adapter stays
// open for it, and the session's read event goes. The pending read is cancelled first:
// closing the adapter later, once the thread has ended, touches nothing freed (the
// address sanitizer's build shows any such touch).
TEST_F(SessionInNamespace, ASendThreadThatOutlivesTheTeardownLeavesNoReadPendingOnAFreedEvent) {
  platform::Event gate(true, false);
  sessionTiming.threadStopMs = 100;
  ASSERT_NO_FATAL_FAILURE(ConnectAndHoldTheSendThread(gate));

  stop.Set();
  ASSERT_EQ(session.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(session.get(), SESSION_ENDED);
  EXPECT_NE(tapDevice, nullptr) << "the adapter went from under the send thread";

  gate.Set();
  EXPECT_TRUE(FinishEarlierSendThread(5000));
  EXPECT_EQ(tapDevice, nullptr);
}

// A send thread held in an adapter write when the program is asked to stop: the
// teardown waits for it a short while after cutting its connection, not the whole
// limit, and goes on; the exit keeps its time for the rest.
TEST_F(SessionInNamespace, AStopLeavesASendThreadHeldInTheTeardownOnlyAShortWhile) {
  platform::Event gate(true, false);
  sessionTiming.threadStopMs = 60000;
  ASSERT_NO_FATAL_FAILURE(ConnectAndHoldTheSendThread(gate));

  stop.Set();
  const bool ended = session.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.Set();
  EXPECT_TRUE(ended) << "the teardown waited the whole limit for the send thread";
  EXPECT_EQ(session.get(), SESSION_ENDED);
  EXPECT_TRUE(FinishEarlierSendThread(5000));
}

// A gateway that stops reading the control connection and answers no keep-alive: the
// keep-alives fill the socket's small buffers, and the one that waits for room in vain
// past the stall limit breaks the connection. The session ends right then, not once
// its keep-alives have gone unanswered too often (here, never).
TEST_F(SessionInNamespace, AKeepAliveThatGaveUpOnAStalledControlConnectionEndsTheSession) {
  // Small buffers at both ends, for the sockets made from now on: a few keep-alives fill
  // them.
  ASSERT_TRUE(testsupport::WriteNetSysctl("ipv4/tcp_wmem", "4096 4096 4096"));
  ASSERT_TRUE(testsupport::WriteNetSysctl("ipv4/tcp_rmem", "4096 4096 4096"));
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  testsupport::ClientLog log(tree);
  const uint32_t savedLimit = controlStallLimitMs;
  controlStallLimitMs = 1000;
  sessionTiming.keepAliveFirstMs = 20;
  sessionTiming.keepAliveRepeatMs = 20;
  sessionTiming.keepAliveMissLimit = 1000000;
  const bool connected = Connect(kTunModeUdp);
  const bool keptAlive = connected && sim->WaitRequest(kKeepAlivePath);
  const bool frozen = keptAlive && sim->Command(R"({"cmd":"freeze","control_only":true})");
  const bool ended = frozen && session.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const int32_t result = ended ? session.get() : 0;
  if (!ended) {
    stop.Set();
    if (session.valid()) session.wait_for(std::chrono::seconds(60));
  }
  controlStallLimitMs = savedLimit;
  ASSERT_TRUE(frozen) << "connected " << connected << ", kept alive " << keptAlive;
  EXPECT_TRUE(ended) << "the session went on over the broken control connection";
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.Contains("SendKeepAlive: SSL_write failed")) << "it ended on something else";
}

// An upload over the TCP tunnel that the gateway takes in more slowly than the host
// sends it: the ring stays full and the adapter readable all the time. The session's
// keep-alive timer still gets its turns behind the adapter's, and the keep-alives go
// out while the upload runs.
TEST_F(SessionInNamespace, KeepAlivesGoOutWhileAnUploadKeepsTheAdapterBusy) {
  sessionTiming.keepAliveFirstMs = 50;
  sessionTiming.keepAliveRepeatMs = 50;
  ASSERT_TRUE(Connect(kTunModeTcp));
  ASSERT_TRUE(sim->WaitRequest(kKeepAlivePath)) << "no keep-alive even without an upload";

  std::atomic<bool> uploading{true};
  std::atomic<uint64_t> uploaded{0};
  std::vector<std::thread> upload;
  for (int t = 0; t < 2; ++t)
    upload.emplace_back([&] {
      platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      inet_pton(AF_INET, "10.99.0.77", &to.sin_addr);
      const std::vector<char> payload(1200, 'u');
      while (uploading)
        if (::sendto(s.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
          ++uploaded;
    });
  // Well under way: several ring's worth have gone into the adapter.
  for (int i = 0; i < 2000 && uploaded < 4u * kPacketRingSlots; ++i) platform::SleepMs(10);
  const bool underWay = uploaded >= 4u * kPacketRingSlots;
  // Keep-alives that went out before are behind us now.
  while (sim->WaitRequest(kKeepAlivePath, std::chrono::milliseconds(0))) {
  }
  const bool keptAlive = static_cast<bool>(sim->WaitRequest(kKeepAlivePath, std::chrono::seconds(5)));
  const uint64_t uploadedThen = uploaded;
  platform::SleepMs(100);
  const bool stillUploading = uploaded > uploadedThen;
  uploading = false;
  for (std::thread& t : upload) t.join();
  EXPECT_TRUE(underWay);
  EXPECT_TRUE(stillUploading);
  EXPECT_TRUE(keptAlive) << "the keep-alive timer waited for the upload to end";
}

// A segment-size witness that a handshake left open (here, toward another gateway the
// session never dials) is closed at its time while the session runs, though no
// handshake asks for that gateway's step: its gateway sees the connection end.
TEST_F(SessionInNamespace, AWitnessOfAnEarlierHandshakeIsClosedAtItsTimeWhileTheSessionRuns) {
  const TcpStepTimingsRecord savedSteps = tcpStepTimings;
  tcpStepTimings.witnessMs = 1;
  sessionTiming.keepAliveFirstMs = 50;
  sessionTiming.keepAliveRepeatMs = 50;
  testsupport::LoopbackListener elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  TcpStepWitness witness;
  witness.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", elsewhere.port());
  ASSERT_EQ(::connect(witness.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  platform::UniqueFd gateway(::accept(elsewhere.fd(), nullptr, nullptr));
  ASSERT_TRUE(gateway.valid());
  const TcpGatewayKey other = TcpGatewayKeyOfText("192.0.2.44");
  NoteTcpStep(other, 2, platform::TickCount64(), std::move(witness));
  const bool connected = Connect(kTunModeUdp);
  pollfd p{gateway.get(), POLLIN, 0};
  char byte = 0;
  const bool ended = connected && ::poll(&p, 1, 10000) == 1 && ::recv(gateway.get(), &byte, 1, 0) == 0;
  NoteTcpStep(other, 0, platform::TickCount64());
  tcpStepTimings = savedSteps;
  ASSERT_TRUE(connected);
  EXPECT_TRUE(ended) << "the witness stayed open past its time";
}

// Packets the adapter took from the session so far (the kernel counts what is written
// into a TUN device as received on it).
uint64_t AdapterReceived() {
  char name[IF_NAMESIZE] = "";
  if (tapDevice == nullptr || ::if_indextoname(tapDevice->interfaceIndex, name) == nullptr) return 0;
  // "... RX: bytes packets ... \    <bytes> <packets> ..." on one line.
  const std::string text = testsupport::IpOutput(std::string("-s -o link show dev ") + name);
  const size_t rx = text.find("RX:");
  const size_t counts = rx == std::string::npos ? rx : text.find('\\', rx);
  if (counts == std::string::npos) return 0;
  uint64_t bytes = 0, packets = 0;
  return std::sscanf(text.c_str() + counts + 1, "%lu %lu", &bytes, &packets) == 2 ? packets : 0;
}

// The gateway answers every echo request itself: the path MTU search's replies come back
// through the tunnel, and none of them reaches the adapter or counts as the user's
// traffic; a packet of the user's from the gateway does both.
TEST_F(SessionInNamespace, AProbeReplyNeverReachesTheAdapterNorTheUsersCounters) {
  testsupport::ClientLog log(tree);
  ASSERT_TRUE(Connect(kTunModeUdp));
  // From here on only what comes through the tunnel counts (the set-up's replies on the
  // control connection are counted too); the echoes of the search's first round go
  // unanswered, those of the next are answered.
  const uint64_t rxMessages = TunnelInfo.rxMessages;
  const uint64_t rxBytes = TunnelInfo.rxBytes;
  const uint64_t received = AdapterReceived();
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_udp","answer_pings":true})"));
  // The choice, the base and the look above: each answered, the search is over.
  bool chosen = false;
  for (int i = 0; i < 500 && !chosen; ++i, platform::SleepMs(10)) chosen = log.Contains("Path MTU probes go to 10.99.0.1");
  ASSERT_TRUE(chosen) << log.Text();
  platform::SleepMs(500);
  EXPECT_EQ(AdapterReceived(), received) << "a probe's reply was written to the adapter";
  EXPECT_EQ(TunnelInfo.rxMessages.load(), rxMessages);
  EXPECT_EQ(TunnelInfo.rxBytes.load(), rxBytes);
  // The user's packet from the gateway, as a control.
  ASSERT_TRUE(sim->Command(R"({"cmd":"udp_send","packet":")" + testsupport::ToHex(kInboundPacket, 20) + R"("})"));
  for (int i = 0; i < 500 && AdapterReceived() == received; ++i) platform::SleepMs(10);
  EXPECT_EQ(AdapterReceived(), received + 1);
  EXPECT_EQ(TunnelInfo.rxMessages.load(), rxMessages + 1);
}

// The MSS option of a TCP SYN as the test reads it: -1 when there is none.
int MssOption(const packet_test::Bytes& p) {
  const size_t tcp = packet_test::HeaderLength(p);
  const size_t end = tcp + (p[tcp + 12] >> 4) * 4u;
  for (size_t i = tcp + 20; i + 1 < end && p[i] != 0;) {
    if (p[i] == 1) {
      ++i;
      continue;
    }
    if (p[i] == 2 && p[i + 1] == 4) return packet_test::Get16(p, i + 2);
    i += std::max<size_t>(p[i + 1], 2);
  }
  return -1;
}

// The first SYN to port 8080 that the gateway takes from the data tunnel.
packet_test::Bytes SynAtGateway(testsupport::GatewaySimulator& sim, bool udp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    testsupport::Json data = sim.WaitEvent(udp ? "udp_data" : "tcp_data", std::chrono::seconds(1));
    if (!data) continue;
    const std::string bytes = testsupport::FromHex(testsupport::JsonText(data.get(), "packet"));
    packet_test::Bytes p(bytes.begin(), bytes.end());
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) continue;
    if (packet_test::Get16(p, 22) == 8080 && (p[33] & 0x02) != 0) return p;
  }
  return {};
}

// The host's stack announces 1460 through the adapter (its side of the adapter is left at
// 1500, as the links of a container or VM the host forwards are), and so does the far
// end, while the tunnel carries 1300: a connection opened then reaches the gateway
// announcing what 1300 carries, and the gateway's answer reaches the host's stack lowered
// likewise, over either data tunnel.
class MssThroughTheSession : public SessionInNamespace, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void TearDown() override {
    SessionInNamespace::TearDown();
    tapdevMtu = savedMtu;
  }
  const uint32_t savedMtu = tapdevMtu;
};

TEST_P(MssThroughTheSession, AConnectionOpenedThroughTheAdapterFitsTheTunnelBothWays) {
  const bool udp = GetParam() == kTunModeUdp;
  ASSERT_TRUE(Connect(GetParam()));
  ASSERT_TRUE(sim->Command(udp ? R"({"cmd":"set_udp","quiet":false})" : R"({"cmd":"set_tcp","quiet":false})"));
  tapdevMtu = 1300;
  // Over UDP no probe target answers here (the gateway passes nothing on): the path is
  // not sized, and a SYN announces no more than the smallest size the search takes, or
  // going up, than the gateway's packets showed of the way down.
  for (int waited = 0; udp && confirmedPacketSize.load() == 0 && waited < 500; ++waited) platform::SleepMs(10);
  const uint32_t limit = confirmedPacketSize.load();
  const uint32_t limitDown = confirmedBothWaysSize.load();
  if (udp) {
    EXPECT_GT(limit, 0u) << "a connection opened before the path is sized is left with the adapter's MSS";
    EXPECT_LT(limit, 1300u);
    EXPECT_GT(limitDown, 0u) << "the far end's SYN is left with the adapter's MSS";
    EXPECT_LE(limitDown, limit) << "what no probe answered sizes what goes up";
  } else {
    EXPECT_EQ(limit, 0u);
    EXPECT_EQ(limitDown, 0u);
  }
  const int expected = static_cast<int>(TcpMssForMtu(limit != 0 ? std::min(limit, 1300u) : 1300u, false));
  const int expectedDown =
      static_cast<int>(TcpMssForMtu(limitDown != 0 ? std::min(limitDown, 1300u) : 1300u, false));

  platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8080);
  inet_pton(AF_INET, "10.99.0.77", &to.sin_addr);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  const packet_test::Bytes syn = SynAtGateway(*sim, udp);
  ASSERT_FALSE(syn.empty()) << "no SYN reached the gateway";
  EXPECT_EQ(MssOption(syn), expected);
  EXPECT_TRUE(packet_test::TransportChecksumValid(syn));

  // The far end's answer, announcing 1460.
  packet_test::Bytes segment = packet_test::Tcp(8080, packet_test::Get16(syn, 20), {2, 4, 0x05, 0xb4});
  segment[12] = 6 << 4;
  segment[13] = 0x12;
  const uint32_t ack = ((uint32_t{syn[24]} << 24) | (uint32_t{syn[25]} << 16) | (syn[26] << 8) | syn[27]) + 1;
  for (int i = 0; i < 4; ++i) segment[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  const packet_test::Bytes synAck = packet_test::Ipv4("10.99.0.77", "10.99.0.2", 6, segment);
  const std::string hex = testsupport::ToHex(synAck.data(), synAck.size());
  ASSERT_TRUE(sim->Command(udp ? R"({"cmd":"udp_send","packet":")" + hex + R"("})"
                               : R"({"cmd":"tcp_send","packet":")" + hex + R"("})"));

  pollfd connected{s.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&connected, 1, 10000), 1) << "the connection never opened";
  int error = -1;
  socklen_t length = sizeof error;
  ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
  ASSERT_EQ(error, 0);
  int mss = 0;
  length = sizeof mss;
  ASSERT_EQ(::getsockopt(s.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, &length), 0);
  EXPECT_EQ(mss, expectedDown) << "the host would send segments the tunnel does not carry";
}

INSTANTIATE_TEST_SUITE_P(Tunnels, MssThroughTheSession, ::testing::Values(kTunModeUdp, kTunModeTcp),
                         [](const auto& info) { return std::string(info.param == kTunModeUdp ? "Udp" : "Tcp"); });

// A UDP datagram of `size` bytes from a socket of its own to address:port, with DF or
// without; the socket, connected, reports ICMP errors on its error queue.
platform::UniqueFd SendDatagram(const char* address, uint16_t port, size_t size, bool df) {
  platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int discover = df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  const int on = 1;
  ::setsockopt(s.get(), IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover);
  ::setsockopt(s.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in to = testsupport::Ipv4Address(address, port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  const std::vector<uint8_t> payload(size, 0x5A);
  if (::send(s.get(), payload.data(), payload.size(), 0) != static_cast<ssize_t>(size)) return {};
  return s;
}

// The ICMP error that reached the socket's error queue within 5 s.
struct SocketReport {
  bool arrived = false;
  sock_extended_err error{};
  in_addr from{};
};
SocketReport ReportOn(int socket) {
  SocketReport report;
  pollfd p{socket, 0, 0};
  if (::poll(&p, 1, 5000) != 1 || (p.revents & POLLERR) == 0) return report;
  char data[2048];
  char control[512];
  sockaddr_in from{};
  iovec vector{data, sizeof data};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_ERRQUEUE) < 0) return report;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    std::memcpy(&report.error, CMSG_DATA(c), sizeof report.error);
    const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))));
    report.from = offender->sin_addr;
    report.arrived = true;
  }
  return report;
}

// The packets the gateway takes from the UDP tunnel within `wait` that go to address.
std::vector<packet_test::Bytes> PacketsAtGateway(testsupport::GatewaySimulator& sim, const char* address,
                                                 std::chrono::milliseconds wait) {
  std::vector<packet_test::Bytes> packets;
  const packet_test::Bytes to = packet_test::Address(address, false);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    testsupport::Json data = sim.WaitEvent("udp_data", std::chrono::milliseconds(200));
    if (!data) continue;
    const std::string bytes = testsupport::FromHex(testsupport::JsonText(data.get(), "packet"));
    packet_test::Bytes p(bytes.begin(), bytes.end());
    if (p.size() >= 20 && p[0] >> 4 == 4 && packet_test::Dst(p) == to) packets.push_back(p);
  }
  return packets;
}

// The adapter held above what the UDP tunnel carries (900 here): a datagram with DF
// that does not fit never reaches the gateway, and the host's stack, even with strict
// reverse-path filtering, takes the "fragmentation needed" it gets through the adapter
// and learns the size for that destination; one without DF reaches the gateway in
// fragments that fit and hold the whole datagram.
class TooBigForTheTunnel : public SessionInNamespace {
 protected:
  void TearDown() override {
    SessionInNamespace::TearDown();
    tunnelPacketLimit = savedLimit;
  }
  const uint32_t savedLimit = tunnelPacketLimit;
};

TEST_F(TooBigForTheTunnel, WithDfTheHostLearnsTheSizeAndWithoutItTheDatagramGoesInFragments) {
  constexpr uint32_t kCarried = 900;
  ASSERT_TRUE(testsupport::WriteNetSysctl("ipv4/conf/all/rp_filter", "1"));
  ASSERT_TRUE(Connect(kTunModeUdp));
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_udp","quiet":false})"));
  tunnelPacketLimit = kCarried;
  const uint64_t replies = tooBigReplies;

  platform::UniqueFd withDf = SendDatagram("10.99.0.77", 9100, 1100, true);
  ASSERT_TRUE(withDf.valid());
  const SocketReport report = ReportOn(withDf.get());
  ASSERT_TRUE(report.arrived) << "no report reached the sender";
  EXPECT_EQ(report.error.ee_origin, SO_EE_ORIGIN_ICMP);
  EXPECT_EQ(report.error.ee_type, 3);
  EXPECT_EQ(report.error.ee_code, 4);
  EXPECT_EQ(report.error.ee_errno, static_cast<uint32_t>(EMSGSIZE));
  EXPECT_EQ(report.error.ee_info, kCarried);
  char from[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &report.from, from, sizeof from);
  EXPECT_STREQ(from, "10.99.0.77");
  int mtu = 0;
  socklen_t length = sizeof mtu;
  ASSERT_EQ(::getsockopt(withDf.get(), IPPROTO_IP, IP_MTU, &mtu, &length), 0);
  EXPECT_EQ(mtu, static_cast<int>(kCarried)) << "the stack did not learn the size";
  const std::vector<uint8_t> again(1100, 0x5A);
  EXPECT_EQ(::send(withDf.get(), again.data(), again.size(), 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // Counted once the adapter took the reply, which the stack may have read already.
  for (int i = 0; i < 500 && tooBigReplies == replies; ++i) platform::SleepMs(10);
  EXPECT_EQ(tooBigReplies, replies + 1);
  EXPECT_TRUE(PacketsAtGateway(*sim, "10.99.0.77", std::chrono::milliseconds(500)).empty())
      << "a datagram with DF crossed the tunnel";

  platform::UniqueFd withoutDf = SendDatagram("10.99.0.78", 9101, 1100, false);
  ASSERT_TRUE(withoutDf.valid());
  const std::vector<packet_test::Bytes> fragments = PacketsAtGateway(*sim, "10.99.0.78", std::chrono::seconds(2));
  ASSERT_EQ(fragments.size(), 2u);
  packet_test::Bytes data;
  for (const packet_test::Bytes& f : fragments) {
    EXPECT_LE(f.size(), kCarried);
    EXPECT_TRUE(packet_test::Ipv4HeaderValid(f));
    EXPECT_EQ((packet_test::Get16(f, 6) & 0x1FFF) * 8u, data.size());
    packet_test::Append(data, f.data() + 20, f.size() - 20);
  }
  ASSERT_EQ(data.size(), 8u + 1100);
  EXPECT_EQ(packet_test::Get16(data, 2), 9101);
  EXPECT_EQ(packet_test::Bytes(data.begin() + 8, data.end()), packet_test::Bytes(1100, 0x5A));
}

}  // namespace
