// The send thread over a scripted tunnel kind: what it sends from the ring, what it
// skips, its keep-alive timer, the reconnect of a broken TCP tunnel, and its end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/tunnel/access_log_queue.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/tcp_tunnel.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/thread.h"
#include "support/loopback_socket.h"
#include "support/tls_pair.h"
#include "tunnel_test_packets.h"

namespace {

struct Recorder {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int32_t> versions;
  std::atomic<int> keepAlives{0};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> failWrites{false};
};
Recorder* recorder;

int32_t RecOpen(VpnTunnel* t) {
  ++recorder->opens;
  t->keepAliveDue = -20 * kDueTimeUnitsPerMs;
  return 0;
}
int32_t RecClose(VpnTunnel*) {
  ++recorder->closes;
  return 0;
}
int32_t RecRead(VpnTunnel*, uint8_t*, int32_t) { return -1; }
int32_t RecWrite(VpnTunnel* t, uint8_t* buffer, int32_t length, int32_t version) {
  if (recorder->failWrites) {
    t->tunErr = 5;
    return -1;
  }
  std::lock_guard<std::mutex> g(recorder->lock);
  recorder->packets.emplace_back(buffer + kSlotHeadroom, buffer + kSlotHeadroom + length);
  recorder->versions.push_back(version);
  return length + 36;
}
int32_t RecKeepAlive(VpnTunnel*) {
  ++recorder->keepAlives;
  return 0;
}

constexpr int32_t kStuckOpenFailed = 2002;

const TunnelOps kRecUdp = {TUNNEL_TYPE_UDP, "rec_udp", RecOpen, RecClose, RecRead, RecWrite, RecKeepAlive};
const TunnelOps kRecTcp = {TUNNEL_TYPE_TCP, "rec_tcp", RecOpen, RecClose, RecRead, RecWrite, RecKeepAlive};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class SendThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = &rec;
    savedSettings = tunnelSettings;
    for (uint32_t& d : tunnelSettings.reconnectDelaysMs) d = 0;
    ASSERT_EQ(CreatePacketRing(), 0);
    txBytes = TunnelInfo.txBytes;
    txMessages = TunnelInfo.txMessages;
  }
  void Start(const TunnelOps& ops) {
    tunnel = TUNNEL_create(&ops);
    tunnel->timer = &timer;
    ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
    ASSERT_TRUE(thread.Start([this] { exitCode = EncAndSendPacketToServerThread(tunnel.get(), &exitEvent); }));
  }
  void Publish(const std::vector<uint8_t>& packet, int32_t length) {
    ASSERT_EQ(TakeFreeSlot(nullptr, 1000), RING_SLOT_TAKEN);
    std::memcpy(ProducerSlot().packet, packet.data(), packet.size());
    PublishSlot(length);
  }
  void TearDown() override {
    exitEvent.Set();
    EXPECT_TRUE(thread.Join(5000));
    tunnel.reset();
    DestroyPacketRing();
    tunnelSettings = savedSettings;
  }

  Recorder rec;
  TunnelSettingsRecord savedSettings;
  platform::Event exitEvent{true, false};
  platform::WaitableTimer timer;
  VpnTunnelPtr tunnel;
  platform::Thread thread;
  std::atomic<int> exitCode{-99};
  uint64_t txBytes = 0, txMessages = 0;
};

std::vector<uint8_t> Packet(uint8_t version, size_t length, uint8_t fill) {
  std::vector<uint8_t> p(length, fill);
  p[0] = static_cast<uint8_t>(version << 4 | 5);
  return p;
}

TEST_F(SendThreadTest, SendsValidSlotsInOrderAndGivesBackSlotsOfBadLengthUnsent) {
  Start(kRecUdp);
  auto a = Packet(4, 60, 0xA1);
  auto b = Packet(6, 2048, 0xB2);
  auto bad = Packet(4, 40, 0xEE);
  Publish(a, 60);
  Publish(bad, 0);
  Publish(bad, kMaxSlotPacket + 1);
  Publish(bad, -3);
  Publish(b, 2048);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return rec.packets.size() >= 2;
  }));
  // Every slot came back, the skipped ones too.
  ASSERT_TRUE(WaitFor([] { return consumerIndex.load() == 5; }));
  std::lock_guard<std::mutex> g(rec.lock);
  ASSERT_EQ(rec.packets.size(), 2u);
  EXPECT_EQ(rec.packets[0], a);
  EXPECT_EQ(rec.packets[1], b);
  EXPECT_EQ(rec.versions, (std::vector<int32_t>{4, 6}));
  EXPECT_EQ(TunnelInfo.txBytes - txBytes, 60u + 2048u);
  EXPECT_EQ(TunnelInfo.txMessages - txMessages, 2u);
}

TEST_F(SendThreadTest, KeepAliveTimerFiresAgainAndAgain) {
  Start(kRecUdp);
  EXPECT_TRUE(WaitFor([&] { return rec.keepAlives.load() >= 3; }));
}

TEST_F(SendThreadTest, BrokenTcpTunnelIsReconnectedAndTheFailedPacketNotCounted) {
  Start(kRecTcp);
  rec.failWrites = true;
  Publish(Packet(4, 40, 1), 40);
  ASSERT_TRUE(WaitFor([&] { return rec.opens.load() >= 2; }));
  EXPECT_EQ(rec.opens.load(), 2) << "one reconnect whose first open worked";
  rec.failWrites = false;
  Publish(Packet(4, 44, 2), 44);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return rec.packets.size() == 1;
  }));
  EXPECT_EQ(TunnelInfo.txMessages - txMessages, 1u);
}

TEST_F(SendThreadTest, FailedUdpWriteIsNotRetried) {
  Start(kRecUdp);
  rec.failWrites = true;
  Publish(Packet(4, 40, 1), 40);
  ASSERT_TRUE(WaitFor([] { return consumerIndex.load() == 1; }));
  EXPECT_EQ(rec.opens.load(), 1);
  EXPECT_EQ(rec.closes.load(), 0);
}

TEST_F(SendThreadTest, ExitEventEndsTheThreadWhilePacketsWait) {
  // A write that never finishes quickly would hide the exit; here the ring is simply
  // full when the exit comes.
  exitEvent.Set();
  for (int i = 0; i < 100; ++i) Publish(Packet(4, 40, static_cast<uint8_t>(i)), 40);
  Start(kRecUdp);
  EXPECT_TRUE(thread.Join(5000));
  EXPECT_EQ(exitCode.load(), 0);
  std::lock_guard<std::mutex> g(rec.lock);
  EXPECT_TRUE(rec.packets.empty());
}

// A data connection that hangs in its reconnect, in a call that does not look at the
// exit event, until the test lets it go.
platform::Event* openGate;
std::atomic<int> stuckOpens{0};
std::atomic<int> stuckCloses{0};
int32_t StuckOpen(VpnTunnel*) {
  ++stuckOpens;
  openGate->Wait();
  return kStuckOpenFailed;
}
int32_t StuckClose(VpnTunnel*) {
  ++stuckCloses;
  return 0;
}
int32_t FailingWrite(VpnTunnel* t, uint8_t*, int32_t, int32_t) {
  t->tunErr = 5;
  return -1;
}
const TunnelOps kStuckTcp = {TUNNEL_TYPE_TCP, "stuck_tcp", StuckOpen, StuckClose, RecRead, FailingWrite, RecKeepAlive};

TEST_F(SendThreadTest, AThreadThatOutlivesItsSessionKeepsItsObjectsAndEndsOnItsOwnExitEvent) {
  platform::Event gate(true, false);
  openGate = &gate;
  stuckOpens = 0;
  stuckCloses = 0;
  // Long delays between the reconnect's attempts: a thread that missed its exit
  // event would sleep through them.
  for (uint32_t& d : tunnelSettings.reconnectDelaysMs) d = 5000;
  tunnelSettings.reconnectDelaysMs[0] = 0;

  auto objects = std::make_shared<SendThreadObjects>();
  ASSERT_TRUE(objects->valid());
  objects->tunnel = TUNNEL_create(&kStuckTcp);
  ASSERT_NE(objects->tunnel, nullptr);
  objects->tunnel->timer = objects->tunnelTimer.get();
  objects->tunnel->keepAliveDue = -50 * kDueTimeUnitsPerMs;
  std::weak_ptr<SendThreadObjects> watched = objects;
  SendThread sendThread;
  ASSERT_TRUE(sendThread.Start(objects));
  Publish(Packet(4, 40, 1), 40);
  ASSERT_TRUE(WaitFor([] { return stuckOpens.load() == 1; }));

  // The session's teardown gives up on the thread and lets go of everything.
  EXPECT_FALSE(sendThread.Stop(20, 20));
  objects.reset();
  EXPECT_FALSE(watched.expired()) << "freed under the running thread";

  // Its call comes back: the thread keeps using its timer and ring, sees its exit
  // event at once instead of sleeping through the reconnect's delays, and frees its
  // objects as it ends.
  gate.Set();
  EXPECT_TRUE(sendThread.Join(3000));
  EXPECT_EQ(stuckOpens.load(), 1) << "a reconnect attempt after the exit event";
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(stuckCloses.load(), 2) << "closed by the reconnect, then once when freed";
}

// Inbound packets of the session's VPN DNS servers reach the adapter but are not the
// user's traffic: they leave the counters and the time of the user's last data alone.
TEST(InboundCounting, PacketsOfTheSessionsDnsServersAreNotTheUsersTraffic) {
  std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
  std::strcpy(TunnelInfo.dnsServers[0], "10.8.0.53");
  const struct {
    const char* what;
    std::vector<uint8_t> packet;
    bool fromDns;
  } cases[] = {
      {"first server", tunneltest::Ipv4Packet(60, "10.8.0.53", "10.99.0.2"), true},
      {"other source", tunneltest::Ipv4Packet(60, "10.8.0.54", "10.99.0.2"), false},
      {"IPv6 source", tunneltest::Ipv6Packet(80, "fd00::53", "fd00::2"), false},
      // No second server: a packet whose source cannot be read matches no empty entry.
      {"unreadable", std::vector<uint8_t>(8, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(FromSessionDnsServer(c.packet), c.fromDns) << c.what;
  std::strcpy(TunnelInfo.dnsServers[1], "fd00::53");
  EXPECT_TRUE(FromSessionDnsServer(tunneltest::Ipv6Packet(80, "fd00::53", "fd00::2"))) << "second server";

  lastUserDataTime = 0;
  const uint64_t bytes = TunnelInfo.rxBytes, messages = TunnelInfo.rxMessages;
  CountUserInbound(0, 0);
  EXPECT_EQ(lastUserDataTime.load(), 0u);
  CountUserInbound(140, 2);
  EXPECT_EQ(TunnelInfo.rxBytes - bytes, 140u);
  EXPECT_EQ(TunnelInfo.rxMessages - messages, 2u);
  EXPECT_NE(lastUserDataTime.load(), 0u);
  std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
}

}  // namespace

namespace {

// Whole data messages in what the gateway read: the body length of each.
std::vector<size_t> WholeMessages(const std::string& stream) {
  std::vector<size_t> bodies;
  size_t at = 0;
  for (;;) {
    size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    size_t field = stream.find("Content-length: ", at);
    if (field == std::string::npos || field > end) break;
    size_t body = std::stoul(stream.substr(field + 16, end - field - 16));
    if (end + 4 + body > stream.size()) break;
    bodies.push_back(body);
    at = end + 4 + body;
  }
  return bodies;
}

// A data tunnel over the client end of a TLS pair: the test plays the gateway on the
// other end. Its reconnect goes to ClientSettings' gateway address.
class DataConnectionToTestGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    savedLimit = controlStallLimitMs;
    savedSettings = tunnelSettings;
    savedLog = EnableLog;
    controlStallLimitMs = 300;
    for (uint32_t& d : tunnelSettings.reconnectDelaysMs) d = 0;
    tunnel = TUNNEL_create(&vpnTunnelTcp);
    ASSERT_NE(tunnel, nullptr);
    tunnel->dataSsl.reset(pair.ReleaseClient());
    tunnel->messageBuffer.reset(new uint8_t[kTcpMessageBufferSize]);
    tunnel->dataHeaderStart = TcpDataHeaderStart(kTcpDataAction);
    tunnel->keepAliveDue = -static_cast<int64_t>(tunnelSettings.tcpKeepAliveMs) * kDueTimeUnitsPerMs;
    ASSERT_TRUE(ChannelGatherWrites(tunnel->dataSsl.get(), kTcpGatherBytes));
    ASSERT_EQ(CreatePacketRing(), 0);
  }
  void TearDown() override {
    exitEvent.Set();
    EXPECT_TRUE(thread.Join(5000));
    tunnel.reset();
    DestroyPacketRing();
    EnableLog = savedLog;
    tunnelSettings = savedSettings;
    controlStallLimitMs = savedLimit;
  }
  void StartThread(AccessLogQueue* accessLogs = nullptr) {
    VpnTunnel* t = tunnel.get();
    ASSERT_TRUE(thread.Start([this, t, accessLogs] { EncAndSendPacketToServerThread(t, &exitEvent, accessLogs); }));
  }
  // What the gateway reads once it drains: everything that reached it.
  std::string Drain() {
    timeval patience{0, 300000};
    EXPECT_EQ(::setsockopt(pair.serverSocket(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    std::string stream;
    char chunk[16384];
    for (int n; (n = SSL_read(pair.server(), chunk, sizeof chunk)) > 0;) stream.append(chunk, static_cast<size_t>(n));
    return stream;
  }

  testsupport::TlsPair pair;
  uint32_t savedLimit = 0;
  TunnelSettingsRecord savedSettings;
  int32_t savedLog = 0;
  VpnTunnelPtr tunnel;
  platform::Event exitEvent{true, false};
  platform::WaitableTimer timer;
  platform::Thread thread;
};

// A data connection whose gateway stops reading: the batch's messages gather and the
// flush gives up. What had gone on to the socket counts (the gateway reads it when it
// drains at last); what was still gathered goes with the connection and does not count,
// neither as bytes and messages nor as an access.
TEST_F(DataConnectionToTestGateway, OnlyTheMessagesThatWentOutAreCountedWhenTheConnectionFails) {
  // The reconnect finds no gateway: the tunnel stays without a connection.
  std::strcpy(ClientSettings.gatewayAddress, "no address");
  AccessLogRing = AccessLogRingRecord{};
  EnableLog = 1;
  AccessLogQueue accessLogs;
  StartThread(&accessLogs);
  // The session's side of the access logs.
  std::atomic<bool> draining{true};
  uint32_t reported = 0;
  std::thread session([&] {
    // Every access the thread queued is taken, also those still queued when it ends: once
    // the draining is over, the queue holds all there will be.
    for (AccessLogEntry entry;;) {
      const bool last = !draining;
      if (accessLogs.Peek(&entry)) {
        accessLogs.Drop();
        ++reported;
      } else if (last) {
        break;
      } else {
        accessLogs.ready().Wait(10);
      }
    }
  });
  const uint64_t bytes = TunnelInfo.txBytes, messages = TunnelInfo.txMessages;
  const uint64_t notQueued = accessLogsNotQueued;

  // Far more than the socket pair holds, each to a destination of its own.
  constexpr uint32_t kPackets = 1500;
  for (uint32_t n = 0; n < kPackets; ++n) {
    auto packet = tunneltest::Ipv4Packet(1400, "10.99.0.2", "10.55.0.1", 17, static_cast<uint16_t>(1000 + n));
    ASSERT_EQ(TakeFreeSlot(nullptr, 10000), RING_SLOT_TAKEN);
    std::memcpy(ProducerSlot().packet, packet.data(), packet.size());
    PublishSlot(1400);
  }
  ASSERT_TRUE(WaitFor([] { return consumerIndex.load() == kPackets; }));
  exitEvent.Set();
  ASSERT_TRUE(thread.Join(5000));
  draining = false;
  session.join();

  const std::vector<size_t> arrived = WholeMessages(Drain());
  ASSERT_GT(arrived.size(), 0u);
  ASSERT_LT(arrived.size(), kPackets) << "the gateway that stopped reading took everything";
  EXPECT_EQ(TunnelInfo.txMessages - messages, arrived.size());
  EXPECT_EQ(TunnelInfo.txBytes - bytes, 1400u * arrived.size());
  EXPECT_EQ(reported + (accessLogsNotQueued - notQueued), arrived.size());
}

// With no packets at all, the data connection's keep-alive fills what a gateway that
// stopped reading leaves of the socket: the keep-alive that gives up waiting for room
// breaks the connection, and the tunnel makes a new one.
TEST_F(DataConnectionToTestGateway, AKeepAliveThatGivesUpMakesTheTunnelConnectAgain) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.clientSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(pair.serverSocket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  testsupport::LoopbackListener gateway;
  ASSERT_TRUE(gateway.ok());
  std::strcpy(ClientSettings.gatewayAddress, "127.0.0.1");
  ClientSettings.port = gateway.port();
  tunnel->timer = &timer;
  tunnel->keepAliveDue = -10 * kDueTimeUnitsPerMs;
  StartThread();
  EXPECT_TRUE(WaitFor([&] {
    pollfd p{gateway.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  })) << "the tunnel went on with the broken connection";
  // What reached the gateway is keep-alives, whole, and nothing after the one cut short.
  const std::vector<size_t> arrived = WholeMessages(Drain());
  EXPECT_GT(arrived.size(), 0u);
  for (size_t body : arrived) EXPECT_EQ(body, 21u);
}

}  // namespace
