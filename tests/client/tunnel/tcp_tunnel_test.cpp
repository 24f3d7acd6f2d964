// The TCP data tunnel against the gateway simulator on loopback: packets both ways
// through the send thread, the keep-alive message, the reconnect after the gateway
// drops the connection, open failures, and the falling back to TCP of automatic mode.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/packet_protection.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/tcp_tunnel.h"
#include "client/tunnel/udp_tunnel.h"
#include "platform/thread.h"
#include "support/gateway_simulator.h"
#include "support/loopback_socket.h"
#include "support/silent_listener.h"
#include "support/tls_client.h"
#include "tunnel_test_packets.h"

namespace {

using testsupport::FromHex;
using testsupport::GatewaySimulator;
using testsupport::Json;
using testsupport::JsonText;
using tunneltest::Hex;
using tunneltest::Ipv4Packet;
using tunneltest::Ipv6Packet;

constexpr char kSession[] = "00112233445566778899aabbccddeeff";

// What the send thread wrote to the adapter, and how many packets it had sent by then.
std::mutex adapterLock;
std::vector<std::vector<uint8_t>> adapterPackets;
uint64_t sentWhenWritten = 0;
uint32_t CaptureAdapterWrite(std::span<const std::span<const uint8_t>> packets, bool* written) {
  std::lock_guard<std::mutex> g(adapterLock);
  sentWhenWritten = TunnelInfo.txMessages;
  for (size_t i = 0; i < packets.size(); ++i) {
    adapterPackets.emplace_back(packets[i].begin(), packets[i].end());
    written[i] = true;
  }
  return static_cast<uint32_t>(packets.size());
}
size_t AdapterCount() {
  std::lock_guard<std::mutex> g(adapterLock);
  return adapterPackets.size();
}

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class TcpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSettings = tunnelSettings;
    for (uint32_t& d : tunnelSettings.reconnectDelaysMs) d = 10;
    sim = std::make_unique<GatewaySimulator>(Config());
    ASSERT_TRUE(sim->ready());
    std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
    std::strcpy(ClientSettings.host, "127.0.0.1");
    std::strcpy(ClientSettings.gatewayAddress, "127.0.0.1");
    std::strcpy(localAddress, "127.0.0.1");
    ClientSettings.port = static_cast<uint16_t>(sim->port());
    std::memcpy(ClientSettings.sessionId, kSession, sizeof ClientSettings.sessionId);
    std::lock_guard<std::mutex> g(adapterLock);
    adapterPackets.clear();
    tunnelAdapterWrite = CaptureAdapterWrite;
  }
  void TearDown() override {
    StopSendThread();
    DestroyPacketRing();
    tunnel.reset();
    sim.reset();
    tunnelSettings = savedSettings;
    tunnelAdapterWrite = TapdevWriteMany;
  }
  virtual std::string Config() { return "{}"; }

  void OpenTunnel() {
    tunnel = TUNNEL_create(&vpnTunnelTcp);
    ASSERT_NE(tunnel, nullptr);
    tunnel->event = &event;
    tunnel->timer = &timer;
    tunnel->abort = &exitEvent;
    ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
    // Later waits for "connected" then see only reconnects.
    ASSERT_TRUE(sim->WaitEvent("connected"));
  }
  void StartSendThread() {
    ASSERT_EQ(CreatePacketRing(), 0);
    VpnTunnel* t = tunnel.get();
    ASSERT_TRUE(sendThread.Start([this, t] { EncAndSendPacketToServerThread(t, &exitEvent); }));
  }
  void StopSendThread() {
    if (!sendThread.Started()) return;
    exitEvent.Set();
    EXPECT_TRUE(sendThread.Join(15000));
  }
  void Publish(const std::vector<uint8_t>& packet) {
    ASSERT_EQ(TakeFreeSlot(nullptr, 5000), RING_SLOT_TAKEN);
    std::memcpy(ProducerSlot().packet, packet.data(), packet.size());
    PublishSlot(static_cast<int32_t>(packet.size()));
  }
  std::string NextPacketAtGateway() {
    Json data = sim->WaitEvent("tcp_data");
    return data ? JsonText(data.get(), "packet") : "<none>";
  }
  void GatewaySends(const std::vector<uint8_t>& packet, const char* name = "SSLVPN_IP_DATA") {
    Json r = sim->Command(std::string(R"({"cmd":"tcp_send","name":")") + name + R"(","packet":")" +
                          Hex(packet) + R"("})");
    ASSERT_TRUE(r);
    ASSERT_EQ(JsonText(r.get(), "event"), "tcp_send") << JsonText(r.get(), "error");
  }

  TunnelSettingsRecord savedSettings;
  std::unique_ptr<GatewaySimulator> sim;
  platform::Event exitEvent{true, false};
  SocketReadEvent event;
  platform::WaitableTimer timer;
  VpnTunnelPtr tunnel;
  platform::Thread sendThread;
};

TEST_F(TcpTunnelTest, DataMessageIsOneWriteOfItsHeaderAndThePacket) {
  OpenTunnel();
  EXPECT_EQ(KeepAliveDueMs(*tunnel), 30000u);
  auto packet = Ipv4Packet(60, "10.99.0.2", "10.1.2.3");
  uint8_t slot[kSlotHeadroom + 60];
  std::memcpy(slot + kSlotHeadroom, packet.data(), packet.size());
  std::string header = "GET /sslvpn/SSLVPN_CLIENT_TCP_DATA HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(sim->port()) + "\r\nCookie: Quorix_SSLID=" + kSession +
                       "\r\nContent-length: 60\r\nClient-Type: 1\r\n\r\n";
  EXPECT_EQ(SendBusinessDataTCP(tunnel.get(), slot, 60, 4), static_cast<int32_t>(header.size() + 60));
  // The message's record waits with those of its batch until the flush.
  EXPECT_EQ(TcpTunnelFlush(tunnel.get()), 1);
  Json data = sim->WaitEvent("tcp_data");
  ASSERT_TRUE(data);
  EXPECT_EQ(FromHex(JsonText(data.get(), "raw")),
            header + std::string(packet.begin(), packet.end()));
  EXPECT_EQ(JsonText(data.get(), "session"), kSession);
}

TEST_F(TcpTunnelTest, KeepAliveCarriesItsTwentyOneCharacters) {
  OpenTunnel();
  EXPECT_GT(tunnel->ops->keepalive(tunnel.get()), 0);
  Json keepAlive = sim->WaitEvent("tcp_keepalive");
  ASSERT_TRUE(keepAlive);
  EXPECT_EQ(JsonText(keepAlive.get(), "body"), "TCP tunnel keep-alive");
  EXPECT_EQ(testsupport::RequestHeader(keepAlive.get(), "Content-length"), "21");
  EXPECT_EQ(testsupport::RequestHeader(keepAlive.get(), "Client-Type"), "1");
}

TEST_F(TcpTunnelTest, SendThreadCarriesPacketsBothWaysAndTheKeepAliveTimer) {
  tunnelSettings.tcpKeepAliveMs = 100;
  OpenTunnel();
  StartSendThread();
  std::vector<std::vector<uint8_t>> outbound;
  for (int i = 0; i < 30; ++i)
    outbound.push_back(Ipv4Packet(40 + i * 67, "10.99.0.2", "10.1.2.3", 17, 53, static_cast<uint8_t>(i)));
  outbound.push_back(Ipv6Packet(1400, "fd00::2", "fd00::9"));
  for (const auto& p : outbound) Publish(p);
  for (const auto& p : outbound) EXPECT_EQ(NextPacketAtGateway(), Hex(p));
  EXPECT_TRUE(sim->WaitEvent("tcp_keepalive"));

  uint64_t rxMessages = TunnelInfo.rxMessages;
  std::vector<std::vector<uint8_t>> inbound = {Ipv4Packet(20, "10.1.2.3", "10.99.0.2"),
                                               Ipv4Packet(1500, "10.1.2.3", "10.99.0.2"),
                                               Ipv6Packet(1280, "fd00::9", "fd00::2")};
  for (const auto& p : inbound) GatewaySends(p);
  ASSERT_TRUE(WaitFor([&] { return AdapterCount() == inbound.size(); }));
  {
    std::lock_guard<std::mutex> g(adapterLock);
    EXPECT_EQ(adapterPackets, inbound);
  }
  EXPECT_EQ(TunnelInfo.rxMessages - rxMessages, inbound.size());
}

// A ring slot's largest packet fills a slot exactly: it crosses the TCP tunnel whole,
// in both directions.
TEST_F(TcpTunnelTest, APacketOfTheLargestSlotSizeArrivesWholeBothWays) {
  OpenTunnel();
  StartSendThread();
  const auto outbound = Ipv4Packet(kMaxSlotPacket, "10.99.0.2", "10.1.2.3", 17, 53, 7);
  Publish(outbound);
  EXPECT_EQ(NextPacketAtGateway(), Hex(outbound));
  const auto inbound = Ipv4Packet(kMaxSlotPacket, "10.1.2.3", "10.99.0.2", 17, 53, 9);
  GatewaySends(inbound);
  ASSERT_TRUE(WaitFor([&] { return AdapterCount() == 1; }));
  std::lock_guard<std::mutex> g(adapterLock);
  ASSERT_EQ(adapterPackets.size(), 1u);
  EXPECT_EQ(adapterPackets[0], inbound);
}

// Large data messages that come together in one write of the gateway: the send thread
// reads them one behind the other into its receive buffer, as long as a whole message
// still has room there, and the rest on its next turn. Each reaches the adapter whole,
// in order (a message read where it does not fit would run past the buffer's end).
TEST_F(TcpTunnelTest, LargeDataMessagesInOneWriteAllReachTheAdapterWhole) {
  OpenTunnel();
  StartSendThread();
  Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3"));
  ASSERT_NE(NextPacketAtGateway(), "<none>");
  Json connection = sim->WaitEvent("data_connection");
  ASSERT_TRUE(connection);
  std::vector<std::vector<uint8_t>> inbound;
  std::vector<uint8_t> stream;
  for (uint8_t seed = 1; seed <= 3; ++seed) {
    inbound.push_back(Ipv4Packet(60000, "10.1.2.3", "10.99.0.2", 17, 53, seed));
    const std::string header = "HTTP/1.1 200 SSLVPN_IP_DATA\r\nContent-Length: 60000\r\n\r\n";
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), inbound.back().begin(), inbound.back().end());
  }
  Json sent = sim->Command(R"({"cmd":"send_raw","conn":)" +
                           std::to_string(cJSON_GetObjectItemCaseSensitive(connection.get(), "conn")->valueint) +
                           R"(,"chunks":[")" + Hex(stream) + R"("]})");
  ASSERT_TRUE(sent);
  ASSERT_EQ(JsonText(sent.get(), "event"), "send_raw") << JsonText(sent.get(), "error");
  EXPECT_TRUE(WaitFor([&] { return AdapterCount() >= inbound.size(); }));
  StopSendThread();
  std::lock_guard<std::mutex> g(adapterLock);
  ASSERT_EQ(adapterPackets.size(), inbound.size());
  for (size_t i = 0; i < inbound.size(); ++i) EXPECT_TRUE(adapterPackets[i] == inbound[i]) << "message " << i;
}

TEST_F(TcpTunnelTest, OtherNamesEmptyBodiesAndDnsServerPacketsAreHandledApart) {
  OpenTunnel();
  // Set before the thread reads it, cleared after it has ended.
  std::strcpy(TunnelInfo.dnsServers[0], "10.99.0.53");
  StartSendThread();
  // The gateway learns the session from the connection's first message.
  Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3"));
  ASSERT_NE(NextPacketAtGateway(), "<none>");
  uint64_t rxMessages = TunnelInfo.rxMessages;
  uint64_t malformed = tcpMalformedDataMessages;
  GatewaySends(Ipv4Packet(40, "10.1.2.3", "10.99.0.2"), "SSLVPN_SOMETHING_ELSE");
  GatewaySends({});
  auto fromDns = Ipv4Packet(80, "10.99.0.53", "10.99.0.2");
  GatewaySends(fromDns);
  auto user = Ipv4Packet(90, "10.1.2.3", "10.99.0.2");
  GatewaySends(user);
  ASSERT_TRUE(WaitFor([&] { return AdapterCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> g(adapterLock);
    ASSERT_EQ(adapterPackets.size(), 2u);
    EXPECT_EQ(adapterPackets[0], fromDns);
    EXPECT_EQ(adapterPackets[1], user);
  }
  EXPECT_EQ(TunnelInfo.rxMessages - rxMessages, 1u) << "only the user's packet counts";
  EXPECT_EQ(tcpMalformedDataMessages - malformed, 1u);
  StopSendThread();
  TunnelInfo.dnsServers[0][0] = 0;
}

// Inbound packets that find no adapter (it closed under a send thread that outlived its
// session) fail their writes: each is counted, once, by the adapter's writes.
TEST_F(TcpTunnelTest, InboundPacketsTheAdapterDoesNotTakeAreCountedOnceEach) {
  ASSERT_EQ(tapDevice, nullptr);
  tunnelAdapterWrite = TapdevWriteMany;
  OpenTunnel();
  StartSendThread();
  Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3"));
  ASSERT_NE(NextPacketAtGateway(), "<none>");
  const uint64_t failures = TapdevWriteFailures();
  const uint64_t rxMessages = TunnelInfo.rxMessages;
  for (uint8_t i = 0; i < 3; ++i) GatewaySends(Ipv4Packet(100, "10.1.2.3", "10.99.0.2", 17, 53, i));
  EXPECT_TRUE(WaitFor([&] { return TapdevWriteFailures() - failures >= 3; }));
  StopSendThread();
  EXPECT_EQ(TapdevWriteFailures() - failures, 3u);
  EXPECT_EQ(TunnelInfo.rxMessages - rxMessages, 0u) << "a packet the adapter did not take counted as received";
}

TEST_F(TcpTunnelTest, DroppedConnectionIsReconnectedAndCarriesOn) {
  OpenTunnel();
  StartSendThread();
  Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3", 17, 53, 1));
  ASSERT_NE(NextPacketAtGateway(), "<none>");
  Json first = sim->WaitEvent("data_connection");
  ASSERT_TRUE(first);
  ASSERT_TRUE(sim->Command(R"({"cmd":"close_data"})"));
  // The client notices the end of the connection and opens a new one; the next
  // packet goes over it and the gateway takes it for the same session. Earlier
  // connections' "connected" events may still be queued: wait for a newer one.
  const int firstConn = cJSON_GetObjectItemCaseSensitive(first.get(), "conn")->valueint;
  for (;;) {
    Json connected = sim->WaitEvent("connected");
    ASSERT_TRUE(connected) << "no new data connection";
    if (cJSON_GetObjectItemCaseSensitive(connected.get(), "conn")->valueint > firstConn) break;
  }
  auto after = Ipv4Packet(300, "10.99.0.2", "10.1.2.3", 17, 53, 9);
  Publish(after);
  Json second = sim->WaitEvent("data_connection");
  ASSERT_TRUE(second);
  EXPECT_EQ(JsonText(second.get(), "session"), kSession);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(second.get(), "reconnect")));
  EXPECT_EQ(NextPacketAtGateway(), Hex(after));
  auto back = Ipv4Packet(120, "10.1.2.3", "10.99.0.2");
  GatewaySends(back);
  ASSERT_TRUE(WaitFor([&] { return AdapterCount() == 1; }));
}

// A gateway that stops reading: the write that waits for room in vain leaves its record
// half sent, and the data tunnel starts afresh instead of writing the next packet on
// top of it. What arrives afterwards arrives whole.
TEST_F(TcpTunnelTest, AWriteThatGivesUpOnAGatewayThatStoppedReadingReconnectsTheTunnel) {
  const uint32_t savedLimit = controlStallLimitMs;
  controlStallLimitMs = 300;
  OpenTunnel();
  StartSendThread();
  const auto before = Ipv4Packet(40, "10.99.0.2", "10.1.2.3", 17, 53, 1);
  Publish(before);
  ASSERT_EQ(NextPacketAtGateway(), Hex(before));
  Json first = sim->WaitEvent("data_connection");
  ASSERT_TRUE(first);
  const int frozen = cJSON_GetObjectItemCaseSensitive(first.get(), "conn")->valueint;
  ASSERT_TRUE(sim->Command(R"({"cmd":"freeze","conn":)" + std::to_string(frozen) + "}"));
  // Until the reconnect, the gateway reports no packets: they come by the thousand.
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":true})"));

  std::vector<std::string> published;
  Json again;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint16_t n = 0; !again && std::chrono::steady_clock::now() < deadline; ++n) {
    auto packet = Ipv4Packet(1400, "10.99.0.2", "10.1.2.3", 17, n, static_cast<uint8_t>(n));
    published.push_back(Hex(packet));
    Publish(packet);
    if (n % 64 == 63) again = sim->WaitEvent("data_connection", std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(again) << "the tunnel went on writing to the connection that stopped";
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(again.get(), "reconnect")));
  EXPECT_NE(cJSON_GetObjectItemCaseSensitive(again.get(), "conn")->valueint, frozen);
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":false})"));

  const auto marker = Ipv4Packet(900, "10.99.0.2", "10.1.2.3", 6, 443, 0x5A);
  Publish(marker);
  for (;;) {
    const std::string seen = NextPacketAtGateway();
    ASSERT_NE(seen, "<none>") << "the packet after the reconnect never arrived";
    if (seen == Hex(marker)) break;
    EXPECT_NE(std::find(published.begin(), published.end(), seen), published.end()) << "a packet arrived cut";
  }
  EXPECT_FALSE(sim->WaitEvent("bad_request", std::chrono::milliseconds(0)));
  StopSendThread();
  controlStallLimitMs = savedLimit;
}

// An upload that keeps the ring filled: the gateway's packets arrive meanwhile, and the
// send thread takes them in between its turns with the filled slots, not only once the
// upload has ended.
TEST_F(TcpTunnelTest, InboundPacketsAreDeliveredWhileASustainedUploadRuns) {
  OpenTunnel();
  // Where the gateway's message comes in: the test sees it arrive.
  const int dataSocket = SSL_get_fd(tunnel->dataSsl.get());
  StartSendThread();
  Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3"));
  ASSERT_NE(NextPacketAtGateway(), "<none>");
  // The upload's packets by the thousand: the gateway keeps quiet about them.
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_tcp","quiet":true})"));
  std::atomic<bool> uploading{true};
  std::atomic<uint32_t> uploaded{0};
  std::thread upload([&] {
    // As the session fills the ring: every free slot at once, handed over together.
    const auto packet = Ipv4Packet(1400, "10.99.0.2", "10.1.2.3", 6, 5001);
    while (uploading) {
      uint32_t free = TakeFreeSlots(kPacketRingSlots);
      if (free == 0 && TakeFreeSlot(nullptr, 1000) == RING_SLOT_TAKEN) free = 1;
      for (uint32_t i = 0; i < free; ++i) {
        std::memcpy(ProducerSlot().packet, packet.data(), packet.size());
        FillSlot(static_cast<int32_t>(packet.size()));
      }
      PublishFilledSlots(free);
      uploaded += free;
    }
  });
  // Well under way: the ring has been filled over and over.
  const bool underWay = WaitFor([&] { return uploaded > 3u * kPacketRingSlots; }, 20000);
  const auto inbound = Ipv4Packet(300, "10.1.2.3", "10.99.0.2", 17, 53, 0x33);
  std::thread gateway([&] { GatewaySends(inbound); });
  // The packets the upload has sent when the message is there to be read (none more
  // counted when it was delivered before the test saw it come).
  uint64_t sentWhenItCame = 0;
  for (int i = 0; i < 10000; ++i) {
    pollfd p{dataSocket, POLLIN, 0};
    const bool arrived = ::poll(&p, 1, 1) > 0;
    sentWhenItCame = TunnelInfo.txMessages;
    if (AdapterCount() > 0) {
      std::lock_guard<std::mutex> g(adapterLock);
      sentWhenItCame = sentWhenWritten;
      break;
    }
    if (arrived) break;
  }
  gateway.join();
  const bool delivered = WaitFor([&] { return AdapterCount() == 1; }, 10000);
  const uint32_t uploadedBefore = uploaded;
  const bool stillUploading = WaitFor([&] { return uploaded > uploadedBefore; }, 2000);
  uploading = false;
  upload.join();
  EXPECT_TRUE(underWay);
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(stillUploading);
  StopSendThread();
  std::lock_guard<std::mutex> g(adapterLock);
  ASSERT_EQ(adapterPackets.size(), 1u);
  EXPECT_EQ(adapterPackets[0], inbound);
  // It waited a turn or two of the filled slots, not for a ring's worth of them.
  EXPECT_LT(sentWhenWritten - sentWhenItCame, static_cast<uint64_t>(kPacketRingSlots) / 2)
      << "the inbound packet waited behind the upload";
}

TEST_F(TcpTunnelTest, WritesFailCleanlyWhenNoConnectionIsLeft) {
  OpenTunnel();
  TcpTunnelClose(tunnel.get());
  uint8_t slot[kSlotHeadroom + 60] = {};
  EXPECT_LE(SendBusinessDataTCP(tunnel.get(), slot, 60, 4), 0);
  EXPECT_EQ(TUNNEL_should_retry(tunnel.get()), 1) << "a later write may reconnect";
  EXPECT_LE(tunnel->ops->keepalive(tunnel.get()), 0);
  EXPECT_LE(TcpTunnelRead(tunnel.get(), slot, sizeof slot), 0);
  EXPECT_EQ(TcpTunnelClose(tunnel.get()), 0) << "a second close is harmless";
}

TEST_F(TcpTunnelTest, LengthsThatDoNotFitAMessageAreRefusedWithoutWriting) {
  OpenTunnel();
  static uint8_t slot[kSlotHeadroom + 70000] = {};
  for (int32_t length : {-1, -60, kMaxSlotPacket + 1, 70000}) {
    EXPECT_LT(SendBusinessDataTCP(tunnel.get(), slot, length, 4), 0) << length;
    EXPECT_EQ(TUNNEL_should_retry(tunnel.get()), 0) << "the connection is fine: " << length;
  }
  EXPECT_FALSE(sim->WaitEvent("tcp_data", std::chrono::milliseconds(200)));
}

TEST_F(TcpTunnelTest, InboundLengthsThatAreNegativeOrTooLargeWriteNothingAndTheTunnelRecovers) {
  OpenTunnel();
  StartSendThread();
  for (const char* length : {"-5", "9999999"}) {
    Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3"));
    ASSERT_NE(NextPacketAtGateway(), "<none>") << length;
    Json connection = sim->WaitEvent("data_connection");
    ASSERT_TRUE(connection);
    std::string message = std::string("HTTP/1.1 200 SSLVPN_IP_DATA\r\nContent-Length: ") + length +
                          "\r\n\r\n" + std::string(64, 'x');
    Json sent = sim->Command(R"({"cmd":"send_raw","conn":)" +
                             std::to_string(cJSON_GetObjectItemCaseSensitive(connection.get(), "conn")->valueint) +
                             R"(,"chunks":[")" + Hex(std::vector<uint8_t>(message.begin(), message.end())) +
                             R"("]})");
    ASSERT_TRUE(sent);
    // The stream cannot be trusted after such a message: the tunnel starts afresh.
    ASSERT_TRUE(sim->WaitEvent("connected")) << length;
  }
  Publish(Ipv4Packet(40, "10.99.0.2", "10.1.2.3"));
  ASSERT_NE(NextPacketAtGateway(), "<none>");
  auto good = Ipv4Packet(77, "10.1.2.3", "10.99.0.2");
  GatewaySends(good);
  ASSERT_TRUE(WaitFor([&] { return AdapterCount() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(adapterLock);
  ASSERT_EQ(adapterPackets.size(), 1u);
  EXPECT_EQ(adapterPackets[0], good);
}

TEST_F(TcpTunnelTest, OpenFailuresGiveTheirNumbersAndLeaveNothingOpen) {
  int before = OpenDescriptors();
  ClientSettings.port = testsupport::UnusedLoopbackPort(SOCK_STREAM);
  ASSERT_NE(ClientSettings.port, 0);
  tunnel = TUNNEL_create(&vpnTunnelTcp);
  EXPECT_EQ(TUNNEL_open(tunnel.get()), kTcpConnectFailed);
  EXPECT_EQ(OpenDescriptors(), before);

  // A listener that takes the connection and closes it without any TLS.
  {
    testsupport::LoopbackListener listener(AF_INET, 1);
    ASSERT_TRUE(listener.ok());
    ClientSettings.port = listener.port();
    std::thread closer([fd = listener.fd()] {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    });
    EXPECT_EQ(TUNNEL_open(tunnel.get()), kTcpHandshakeFailed);
    closer.join();
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_FALSE(tunnel->dataSsl);

  // A gateway address that is no address is not taken for this host.
  std::strcpy(ClientSettings.gatewayAddress, "gateway");
  ClientSettings.port = static_cast<uint16_t>(sim->port());
  EXPECT_EQ(TUNNEL_open(tunnel.get()), kTcpConnectFailed);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(TcpTunnelTest, OnlyTheCertificatePinnedForTheGatewayIsAccepted) {
  EnableGatewayCertificatePinning(true);
  ForgetPinnedGatewayCertificates();
  tunnel = TUNNEL_create(&vpnTunnelTcp);
  // Another machine's certificate was seen at login.
  PinGatewayCertificate("127.0.0.1", ClientSettings.port, "the certificate of another machine");
  int before = OpenDescriptors();
  EXPECT_EQ(TUNNEL_open(tunnel.get()), kTcpHandshakeFailed);
  EXPECT_FALSE(tunnel->dataSsl);
  EXPECT_EQ(OpenDescriptors(), before);
  // Nothing pinned yet: the first connection's certificate is kept, and shown again.
  ForgetPinnedGatewayCertificates();
  EXPECT_EQ(TUNNEL_open(tunnel.get()), 0);
  TcpTunnelClose(tunnel.get());
  EXPECT_EQ(TUNNEL_open(tunnel.get()), 0);
  EnableGatewayCertificatePinning(false);
  ForgetPinnedGatewayCertificates();
}

TEST_F(TcpTunnelTest, AGatewayThatNeverAnswersTheHandshakeFailsTheOpenAfterTheStallLimit) {
  const int before = OpenDescriptors();
  // The kernel takes the connection into the backlog; nobody ever speaks TLS on it.
  testsupport::LoopbackListener listener(AF_INET, 1);
  ASSERT_TRUE(listener.ok());
  ClientSettings.port = listener.port();
  const uint32_t savedLimit = controlStallLimitMs;
  controlStallLimitMs = 300;
  tunnel = TUNNEL_create(&vpnTunnelTcp);
  std::future<int32_t> opened = std::async(std::launch::async, [this] { return TUNNEL_open(tunnel.get()); });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    ADD_FAILURE() << "the open was still waiting for the handshake long after the stall limit";
  // Closing the listener resets the queued connection, which frees a waiting handshake.
  listener.Close();
  EXPECT_EQ(opened.get(), kTcpHandshakeFailed);
  controlStallLimitMs = savedLimit;
  EXPECT_FALSE(tunnel->dataSsl);
  EXPECT_EQ(OpenDescriptors(), before);
}

// A gateway whose SYNs go unanswered holds the connect, which must still end: on the
// send thread's exit event, when the teardown cuts the socket (published before the
// connect), or after the stall limit. Each case would otherwise wait for the system's
// own connect time-out, minutes.
TEST_F(TcpTunnelTest, AConnectToAGatewayThatDropsItsSynsEndsOnTheExitEventTheCutOrTheLimit) {
  struct Case {
    const char* name;
    void (*end)(VpnTunnel* tunnel, platform::Event* exit);
    uint32_t limitMs;
  };
  const Case cases[] = {
      {"exit event", [](VpnTunnel*, platform::Event* exit) { exit->Set(); }, kControlStallLimitMs},
      {"teardown's cut", [](VpnTunnel* tunnel, platform::Event*) { CutDataConnection(tunnel); }, kControlStallLimitMs},
      {"stall limit", nullptr, 300},
  };
  testsupport::SilentListener gateway;
  ASSERT_TRUE(gateway.ok());
  ClientSettings.port = gateway.port();
  const uint32_t savedLimit = controlStallLimitMs;
  platform::Event exit(true, false);
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    controlStallLimitMs = c.limitMs;
    exit.Reset();
    VpnTunnelPtr hanging = TUNNEL_create(&vpnTunnelTcp);
    hanging->abort = &exit;
    VpnTunnel* t = hanging.get();
    std::future<int32_t> opened = std::async(std::launch::async, [t] { return TUNNEL_open(t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (c.end != nullptr) c.end(t, &exit);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << c.name << ": the connect still waits";
    EXPECT_EQ(opened.get(), kTcpConnectFailed) << c.name;
    EXPECT_FALSE(t->dataSocket.valid()) << c.name;
    hanging.reset();
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
  controlStallLimitMs = savedLimit;
}

TEST_F(TcpTunnelTest, ACutConnectionTakesNoNewSocket) {
  OpenTunnel();
  CutDataConnection(tunnel.get());
  TcpTunnelClose(tunnel.get());
  EXPECT_EQ(TUNNEL_open(tunnel.get()), kTcpConnectFailed);
  EXPECT_FALSE(tunnel->dataSocket.valid());
}

TEST_F(TcpTunnelTest, AutomaticModeFallsBackToTcpWhenUdpCannotSync) {
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_udp","answer":[false,false]})"));
  Json ports = sim->Command(R"({"cmd":"udp_ports"})");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(ports.get(), "ports");
  uint16_t savedPort = udpDataPort;
  udpDataPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 0)->valueint);
  tunnelSettings.udpLaterDataPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 1)->valueint);
  tunnelSettings.udpSyncWaitMs = 20;
  tunnelSettings.udpOpenSettleMs = 0;
  uint8_t savedMode = ClientSettings.tunMode;
  int32_t savedFlag = TCPTunnel;
  ClientSettings.tunMode = kTunModeAuto;
  TCPTunnel = 1;
  UdpReceiveEvent udpEvent;
  VpnTunnelPtr opened;
  EXPECT_EQ(OpenSessionDataTunnel({&udpEvent, &event, &timer, nullptr}, &opened), 0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->ops->type, TUNNEL_TYPE_TCP);
  EXPECT_TRUE(sim->WaitEvent("udp_sync")) << "UDP was tried first";
  EXPECT_FALSE(udpEvent.Armed());
  opened.reset();
  ClientSettings.tunMode = savedMode;
  TCPTunnel = savedFlag;
  udpDataPort = savedPort;
}

// The session's first open waits on its stop request: a sync with UDP ports that never
// answer and a handshake with a gateway that never speaks TLS (each silent far longer
// than the test waits) end once it is set, and no other kind is tried after that.
TEST_F(TcpTunnelTest, AStopRequestEndsTheFirstOpenOfEitherKindAndNoOtherKindIsTriedAfterIt) {
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_udp","answer":[false,false]})"));
  Json ports = sim->Command(R"({"cmd":"udp_ports"})");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(ports.get(), "ports");
  const uint16_t savedPort = udpDataPort;
  const uint8_t savedMode = ClientSettings.tunMode;
  const int32_t savedFlag = TCPTunnel;
  udpDataPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 0)->valueint);
  tunnelSettings.udpLaterDataPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 1)->valueint);
  tunnelSettings.udpSyncWaitMs = kControlStallLimitMs;
  tunnelSettings.udpOpenSettleMs = 0;
  TCPTunnel = 1;
  // The kernel takes connections into the backlog; nobody ever speaks TLS on them.
  testsupport::LoopbackListener silent(AF_INET, 1);
  ASSERT_TRUE(silent.ok());
  const uint16_t silentPort = silent.port();

  struct Case {
    const char* name;
    uint8_t mode;  // automatic mode would go on to TCP, which the simulator answers
    bool silentTcp;
  };
  const Case cases[] = {{"UDP sync", kTunModeAuto, false}, {"TCP handshake", kTunModeTcp, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings.tunMode = c.mode;
    ClientSettings.port = c.silentTcp ? silentPort : static_cast<uint16_t>(sim->port());
    platform::Event stop(true, false);
    UdpReceiveEvent udpEvent;
    VpnTunnelPtr opened;
    TunnelSessionObjects objects{&udpEvent, &event, &timer, nullptr, &exitEvent, &stop};
    std::future<int32_t> result =
        std::async(std::launch::async, [&objects, &opened] { return OpenSessionDataTunnel(objects, &opened); });
    if (c.silentTcp) {
      pollfd p{silent.fd(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 10000), 1) << "no connection came";
    } else {
      EXPECT_TRUE(sim->WaitEvent("udp_sync")) << "no sync came";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.Set();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the open still waited for the silent gateway";
    EXPECT_EQ(result.get(), -2);
    EXPECT_EQ(opened, nullptr);
    EXPECT_FALSE(udpEvent.Armed());
  }
  ClientSettings.tunMode = savedMode;
  TCPTunnel = savedFlag;
  udpDataPort = savedPort;
}

// Once open, the tunnel belongs to the send thread, which may outlive the session and
// its stop request: its waits, the data connection's included, end on the thread's
// exit event.
TEST_F(TcpTunnelTest, AnOpenedTunnelWaitsOnTheSendThreadsExitEventNotOnTheStopRequest) {
  const uint8_t savedMode = ClientSettings.tunMode;
  const int32_t savedFlag = TCPTunnel;
  ClientSettings.tunMode = kTunModeTcp;
  TCPTunnel = 1;
  platform::Event stop(true, false);
  UdpReceiveEvent udpEvent;
  VpnTunnelPtr opened;
  ASSERT_EQ(OpenSessionDataTunnel({&udpEvent, &event, &timer, nullptr, &exitEvent, &stop}, &opened), 0);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->abort, &exitEvent);
  EXPECT_EQ(ChannelOf(opened->dataSsl.get())->abort, &exitEvent);
  opened.reset();
  ClientSettings.tunMode = savedMode;
  TCPTunnel = savedFlag;
}

}  // namespace
