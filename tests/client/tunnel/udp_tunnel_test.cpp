// The UDP data tunnel against the gateway simulator on loopback: the sync and its port
// switch, the keys from the control connection, protected packets both ways, the
// keep-alive datagram, and recovery from failed receives and unusable addresses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/tap_adapter.h"
#include "client/tunnel/access_log_queue.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/packet_protection.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/raw_udp_socket.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/udp_tunnel.h"
#include "platform/thread.h"
#include "support/client_log.h"
#include "support/gateway_simulator.h"
#include "support/loopback_socket.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/tls_client.h"
#include "tunnel_test_packets.h"

namespace {

using testsupport::GatewaySimulator;
using testsupport::Json;
using testsupport::JsonText;
using tunneltest::Hex;
using tunneltest::Ipv4Packet;
using tunneltest::Ipv6Packet;

constexpr char kSession[] = "0123456789abcdef0123456789abcdef";

int JsonInt(const cJSON* object, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  return cJSON_IsNumber(item) ? item->valueint : -1;
}

// Whether the messages are those of lines of the log, in this order.
bool InOrder(const std::vector<testsupport::LogLine>& log, const std::vector<std::string>& messages) {
  auto at = log.begin();
  for (const std::string& message : messages) {
    at = std::find_if(at, log.end(), [&](const testsupport::LogLine& line) { return line.message == message; });
    if (at == log.end()) return false;
    ++at;
  }
  return true;
}

class UdpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSettings = tunnelSettings;
    savedPort = udpDataPort;
    sim = std::make_unique<GatewaySimulator>(Config());
    ASSERT_TRUE(sim->ready());
    Json ports = sim->Command(R"({"cmd":"udp_ports"})");
    ASSERT_TRUE(ports);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(ports.get(), "ports");
    firstPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 0)->valueint);
    laterPort = static_cast<uint16_t>(cJSON_GetArrayItem(list, 1)->valueint);
    udpDataPort = firstPort;
    tunnelSettings.udpLaterDataPort = laterPort;
    tunnelSettings.udpSyncWaitMs = 150;
    tunnelSettings.udpOpenSettleMs = 0;
    std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
    std::strcpy(ClientSettings.host, "127.0.0.1");
    std::strcpy(ClientSettings.gatewayAddress, DataAddress());
    std::strcpy(localAddress, DataAddress());
    ClientSettings.port = static_cast<uint16_t>(sim->port());
    std::memcpy(ClientSettings.sessionId, kSession, sizeof ClientSettings.sessionId);
    tls = std::make_unique<testsupport::TlsClient>(testsupport::ConnectLoopback(sim->port()));
    ASSERT_TRUE(tls->Handshake());
    tunnel = TUNNEL_create(&vpnTunnelUdp);
    ASSERT_NE(tunnel, nullptr);
    tunnel->event = &event;
    tunnel->timer = &timer;
    tunnel->controlSsl = tls->ssl();
  }
  void TearDown() override {
    if (sendThread.Started()) {
      exitEvent.Set();
      EXPECT_TRUE(sendThread.Join(5000));
    }
    DestroyPacketRing();
    tunnel.reset();
    tls.reset();
    sim.reset();
    tunnelSettings = savedSettings;
    udpDataPort = savedPort;
  }
  virtual std::string Config() { return "{}"; }
  // The gateway's and the client's address for the data ports.
  virtual const char* DataAddress() { return "127.0.0.1"; }

  // Sends packet through the tunnel from a ring slot, as the send thread does.
  int32_t Send(const std::vector<uint8_t>& packet, int slot = 0) {
    std::memcpy(PacketRing[slot].packet, packet.data(), packet.size());
    return tunnel->ops->write(tunnel.get(), PacketRing[slot].headroom,
                              static_cast<int32_t>(packet.size()), packet[0] >> 4);
  }
  // Waits for the tunnel's event and reads one packet: its bytes, or empty.
  std::vector<uint8_t> Receive() {
    platform::Waitable* list[1] = {&event};
    if (platform::WaitForAny(list, 5000) != 0) return {};
    TunnelBuffer& rx = *tunnel->rx;
    int32_t n = tunnel->ops->read(tunnel.get(), rx.data, rx.capacity);
    if (n <= 0) return {};
    return std::vector<uint8_t>(rx.data + kProtectedHeaderSize, rx.data + kProtectedHeaderSize + n);
  }
  std::string ReceivedBySimulator() {
    Json data = sim->WaitEvent("udp_data");
    if (!data) return "<none>";
    std::string error = JsonText(data.get(), "error");
    return error.empty() ? JsonText(data.get(), "packet") : "<" + error + ">";
  }

  testsupport::TempTree tree;
  testsupport::ClientLog log{tree};
  TunnelSettingsRecord savedSettings;
  uint16_t savedPort = 0;
  uint16_t firstPort = 0, laterPort = 0;
  std::unique_ptr<GatewaySimulator> sim;
  std::unique_ptr<testsupport::TlsClient> tls;
  UdpReceiveEvent event;
  platform::WaitableTimer timer;
  VpnTunnelPtr tunnel;
  platform::Thread sendThread;
  platform::Event exitEvent{true, false};
};

TEST_F(UdpTunnelTest, SyncsOnTheFirstPortAndCarriesPacketsBothWaysByteForByte) {
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  Json sync = sim->WaitEvent("udp_sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(JsonInt(sync.get(), "port_index"), 0);
  EXPECT_EQ(JsonText(sync.get(), "session"), kSession);
  EXPECT_EQ(JsonInt(sync.get(), "from_port"), udpSourcePort);
  EXPECT_GE(udpSourcePort, 10000);
  EXPECT_LE(udpSourcePort, 32767);
  EXPECT_EQ(udpDataPort, firstPort);
  EXPECT_EQ(KeepAliveDueMs(*tunnel), 10000u);
  const std::string port = std::to_string(udpSourcePort);
  EXPECT_TRUE(InOrder(log.Lines(), {"Get radom port...", "Send sync UDP packet...", "UDPSyncTo send packet len:36",
                                   "Sync_ack:RECV", "Udp data port is " + std::to_string(firstPort),
                                   "Client sport=" + port, "Requesting SA data..."}))
      << log.Text();
  EXPECT_NE(log.UserText().find("]The client port number:" + port + "\r\n"), std::string::npos) << log.UserText();

  std::vector<std::vector<uint8_t>> outbound = {
      Ipv4Packet(20, "10.99.0.2", "10.1.2.3"),   Ipv4Packet(31, "10.99.0.2", "10.1.2.3"),
      Ipv4Packet(1500, "10.99.0.2", "10.1.2.3"), Ipv6Packet(1500, "fd00::2", "fd00::99"),
      Ipv4Packet(2047, "10.99.0.2", "10.1.2.3"), Ipv4Packet(2048, "10.99.0.2", "10.1.2.3"),
  };
  for (const auto& packet : outbound) {
    ASSERT_GT(Send(packet), 0) << packet.size();
    EXPECT_EQ(ReceivedBySimulator(), Hex(packet)) << packet.size() << " bytes";
  }
  std::vector<std::vector<uint8_t>> inbound = {
      Ipv4Packet(20, "10.1.2.3", "10.99.0.2"), Ipv4Packet(1400, "10.1.2.3", "10.99.0.2"),
      Ipv6Packet(1280, "fd00::99", "fd00::2")};
  for (const auto& packet : inbound) {
    Json sent = sim->Command(R"({"cmd":"udp_send","packet":")" + Hex(packet) + R"("})");
    ASSERT_TRUE(sent);
    ASSERT_EQ(JsonText(sent.get(), "event"), "udp_send") << JsonText(sent.get(), "error");
    EXPECT_EQ(Receive(), packet) << packet.size() << " bytes";
  }
}

// A report of the path counts only when it quotes what the tunnel sent: the open tells
// the reports the tunnel's SPI, and each send, single or batched, its sequence numbers.
TEST_F(UdpTunnelTest, AReportMayQuoteOnlyTheSpiAndSequenceNumbersTheTunnelSent) {
  PathMtuReports reports;
  UdpReceiveEvent withReports(&reports);
  tunnel->event = &withReports;
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  // The tunnel's header as a router quotes it.
  auto quote = [](const uint8_t* spi, uint32_t sequence) {
    std::vector<uint8_t> q(spi, spi + kSpiSize);
    for (int shift = 24; shift >= 0; shift -= 8) q.push_back(static_cast<uint8_t>(sequence >> shift));
    return q;
  };
  const uint8_t* spi = sendCipher.spi;
  EXPECT_FALSE(reports.QuotesOwnDatagram(quote(spi, 0))) << "nothing sent yet";
  ASSERT_GT(Send(Ipv4Packet(100, "10.99.0.2", "10.1.2.3")), 0);
  EXPECT_TRUE(reports.QuotesOwnDatagram(quote(spi, 0)));
  EXPECT_FALSE(reports.QuotesOwnDatagram(quote(spi, 1)));
  std::vector<uint8_t> packet = Ipv4Packet(100, "10.99.0.2", "10.1.2.3");
  TunnelWrite writes[3];
  for (int i = 0; i < 3; ++i) {
    std::memcpy(PacketRing[i].packet, packet.data(), packet.size());
    writes[i] = {PacketRing[i].headroom, static_cast<int32_t>(packet.size()), 4, 0};
  }
  UdpTunnelWriteMany(tunnel.get(), writes);
  EXPECT_TRUE(reports.QuotesOwnDatagram(quote(spi, 3)));
  EXPECT_FALSE(reports.QuotesOwnDatagram(quote(spi, 4)));
  const uint8_t other[kSpiSize] = {static_cast<uint8_t>(spi[0] ^ 0xFF), spi[1], spi[2], spi[3]};
  EXPECT_FALSE(reports.QuotesOwnDatagram(quote(other, 3)));
  // A reconnect: new keys, whose sequence numbers start again at 0. What the old tunnel
  // sent is forgotten, and the new tunnel's first datagram counts at once.
  ASSERT_EQ(TUNNEL_reconnect(tunnel.get(), nullptr), 0);
  EXPECT_FALSE(reports.QuotesOwnDatagram(quote(spi, 0))) << "nothing sent since the reconnect";
  ASSERT_GT(Send(Ipv4Packet(100, "10.99.0.2", "10.1.2.3")), 0);
  EXPECT_TRUE(reports.QuotesOwnDatagram(quote(spi, 0))) << "the reconnected tunnel's first datagram";
  EXPECT_FALSE(reports.QuotesOwnDatagram(quote(spi, 1)));
  // The socket goes before the event it follows.
  tunnel.reset();
}

TEST_F(UdpTunnelTest, LargestPacketsAreProtectedInsideTheirSlot) {
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  for (size_t length : {2047u, 2048u}) {
    PacketSlot& next = PacketRing[2];
    std::memset(&next, 0x5A, sizeof next);
    auto packet = Ipv4Packet(length, "10.99.0.2", "10.1.2.3");
    ASSERT_GT(Send(packet, 1), 0);
    EXPECT_EQ(ReceivedBySimulator(), Hex(packet));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&next);
    for (size_t i = 0; i < sizeof next; ++i) ASSERT_EQ(bytes[i], 0x5A) << "next slot byte " << i;
  }
}

TEST_F(UdpTunnelTest, SwitchesToTheLaterPortFromTheFourthAttemptAndKeepsIt) {
  ASSERT_TRUE(sim->Command(R"({"cmd":"set_udp","answer":[false,true]})"));
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  for (int i = 0; i < 3; ++i) {
    Json sync = sim->WaitEvent("udp_sync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(JsonInt(sync.get(), "port_index"), 0) << "attempt " << i;
  }
  Json fourth = sim->WaitEvent("udp_sync");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(JsonInt(fourth.get(), "port_index"), 1);
  EXPECT_EQ(udpDataPort, laterPort);
  auto packet = Ipv4Packet(100, "10.99.0.2", "10.1.2.3");
  ASSERT_GT(Send(packet), 0);
  EXPECT_EQ(ReceivedBySimulator(), Hex(packet));

  // A later tunnel of the same run starts at the later port.
  TUNNEL_destroy(std::move(tunnel));
  tunnel = TUNNEL_create(&vpnTunnelUdp);
  tunnel->event = &event;
  tunnel->controlSsl = tls->ssl();
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  Json again = sim->WaitEvent("udp_sync");
  ASSERT_TRUE(again);
  EXPECT_EQ(JsonInt(again.get(), "port_index"), 1);
}

TEST_F(UdpTunnelTest, SyncFailsWith1001AfterTwentyAttemptsUnansweredOrAnsweredWithoutRecv) {
  // Unanswered attempts each wait out the whole wait, so it is short; answered ones get
  // their answer well within a long one, however loaded the machine is.
  const struct {
    const char* gateway;
    uint32_t waitMs;
  } cases[] = {{R"({"cmd":"set_udp","answer":[false,false]})", 30},
               {R"({"cmd":"set_udp","answer":[true,true],"sync_answer":"BUSY"})", 10000}};
  for (const auto& [gateway, waitMs] : cases) {
    tunnelSettings.udpSyncWaitMs = waitMs;
    udpDataPort = firstPort;
    ASSERT_TRUE(sim->Command(gateway));
    EXPECT_EQ(TUNNEL_open(tunnel.get()), kUdpSyncFailed) << gateway;
    int onFirst = 0, onLater = 0;
    for (int i = 0; i < kUdpSyncAttempts; ++i) {
      Json sync = sim->WaitEvent("udp_sync");
      ASSERT_TRUE(sync) << gateway << " attempt " << i;
      (JsonInt(sync.get(), "port_index") == 0 ? onFirst : onLater)++;
    }
    EXPECT_EQ(onFirst, 3) << gateway;
    EXPECT_EQ(onLater, 17) << gateway;
    EXPECT_FALSE(tunnel->rawUdp) << "a failed open keeps no socket";
  }
  // Each failed attempt says what it waited for: nothing came (the wait's time-out),
  // or an answer without "RECV" (the wait itself worked); each open then gives up.
  const size_t attempts = kUdpSyncAttempts;
  EXPECT_EQ(log.Count("]ret: 258, err: "), attempts) << log.Text();
  EXPECT_EQ(log.Count("]Sync_ack:BUSY\r\n"), attempts) << log.Text();
  EXPECT_EQ(log.Count("]ret: 0, err: "), attempts) << log.Text();
  EXPECT_EQ(log.Count("]Sync port failed, shutting down...\r\n"), 2u) << log.Text();
}

TEST_F(UdpTunnelTest, KeepAliveIsTheSevenBytes) {
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  EXPECT_EQ(tunnel->ops->keepalive(tunnel.get()), 0);
  Json keepAlive = sim->WaitEvent("udp_keepalive");
  ASSERT_TRUE(keepAlive);
  EXPECT_EQ(JsonText(keepAlive.get(), "raw"), "000f00006e6574");
}

TEST_F(UdpTunnelTest, FailedReceiveLeavesTheNextReceivePosted) {
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  // The socket's ICMP reports fail no receive (they go to its error queue): a receive
  // that completes with no datagram there fails, as one whose datagram went missing.
  uint64_t failuresBefore = udpReceiveFailures.load();
  TunnelBuffer& rx = *tunnel->rx;
  EXPECT_LE(tunnel->ops->read(tunnel.get(), rx.data, rx.capacity), 0) << "the receive should have failed";
  EXPECT_EQ(udpReceiveFailures.load(), failuresBefore + 1);
  // Data sent after the failure still arrives.
  ASSERT_TRUE(sim->WaitEvent("udp_sync"));
  auto packet = Ipv4Packet(64, "10.1.2.3", "10.99.0.2");
  ASSERT_TRUE(sim->Command(R"({"cmd":"udp_send","packet":")" + Hex(packet) + R"("})"));
  EXPECT_EQ(Receive(), packet);
}

TEST_F(UdpTunnelTest, WaitingDatagramsAreOpenedManyAtATimeInOrderAndOneTooLargeIsAFailedReceive) {
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  ASSERT_TRUE(sim->WaitEvent("udp_sync"));
  // More than one batch, with a datagram among them that carries more than a slot's
  // packet: it is counted, the ones around it arrive.
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t i = 0; i < kUdpReceiveBatch + 9; ++i)
    packets.push_back(Ipv4Packet(40 + i * 47, "10.1.2.3", "10.99.0.2", 17, 9, static_cast<uint8_t>(i)));
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i == 5) {
      std::string big(2 * (kUdpReceiveStride + 16), 'a');
      ASSERT_TRUE(sim->Command(R"({"cmd":"udp_send_raw","data":")" + big + R"("})"));
    }
    Json sent = sim->Command(R"({"cmd":"udp_send","packet":")" + Hex(packets[i]) + R"("})");
    ASSERT_TRUE(sent);
    ASSERT_EQ(JsonText(sent.get(), "event"), "udp_send");
  }
  uint64_t failuresBefore = udpReceiveFailures.load();
  platform::Waitable* list[1] = {&event};
  ASSERT_EQ(platform::WaitForAny(list, 5000), 0);
  TunnelPacket opened[kUdpReceiveBatch];
  std::vector<std::vector<uint8_t>> received;
  for (int round = 0; round < 3; ++round) {
    uint32_t n = UdpTunnelReadMany(tunnel.get(), opened);
    for (uint32_t i = 0; i < n; ++i) received.emplace_back(opened[i].data, opened[i].data + opened[i].length);
  }
  ASSERT_EQ(received.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(received[i], packets[i]) << "packet " << i;
  EXPECT_EQ(udpReceiveFailures.load(), failuresBefore + 1);
  // Nothing waits any more; the next datagram still arrives the usual way.
  EXPECT_EQ(UdpTunnelReadMany(tunnel.get(), opened), 0u);
  ASSERT_TRUE(sim->Command(R"({"cmd":"udp_send","packet":")" + Hex(packets[0]) + R"("})"));
  EXPECT_EQ(Receive(), packets[0]);
}

TEST_F(UdpTunnelTest, UnbindableLocalAddressEndsTheOpenWithoutASocket) {
  // An address this host does not hold: every bind fails.
  std::strcpy(localAddress, "192.0.2.77");
  EXPECT_EQ(TUNNEL_open(tunnel.get()), -1);
  EXPECT_FALSE(tunnel->rawUdp);
  Json sync = sim->WaitEvent("udp_sync", std::chrono::milliseconds(200));
  EXPECT_FALSE(sync) << "nothing may be sent from an unbound socket";
}

TEST_F(UdpTunnelTest, KeyRequestFailureAndRefusedKeysGiveTheirNumbers) {
  ASSERT_TRUE(sim->Command(
      R"({"cmd":"set_reply","target":"action/SAInfo","reply":{"name":"SSLVPN_IP_SA_INFO","json":{"Result":-1}}})"));
  EXPECT_EQ(TUNNEL_open(tunnel.get()), kUdpSaSetupFailed);
  EXPECT_FALSE(tunnel->rawUdp);
  ASSERT_TRUE(sim->Command(R"({"cmd":"close"})"));
  ASSERT_TRUE(sim->WaitEvent("closed"));
  EXPECT_EQ(TUNNEL_open(tunnel.get()), kUdpSaRequestFailed);
  EXPECT_FALSE(tunnel->rawUdp);
}

TEST_F(UdpTunnelTest, SendThreadCarriesRingPacketsKeepAlivesAndAccessLogs) {
  tunnelSettings.udpKeepAliveMs = 50;
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  ASSERT_EQ(CreatePacketRing(), 0);
  int32_t savedLog = EnableLog;
  EnableLog = 1;
  VpnTunnel* t = tunnel.get();
  AccessLogQueue accessLogs;
  ASSERT_TRUE(sendThread.Start([this, t, &accessLogs] { EncAndSendPacketToServerThread(t, &exitEvent, &accessLogs); }));
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 40; ++i)
    packets.push_back(Ipv4Packet(60 + i * 30, "10.99.0.2", "10.7.7.7", 6, 443, static_cast<uint8_t>(i)));
  for (const auto& packet : packets) {
    ASSERT_EQ(TakeFreeSlot(nullptr, 1000), RING_SLOT_TAKEN);
    std::memcpy(ProducerSlot().packet, packet.data(), packet.size());
    PublishSlot(static_cast<int32_t>(packet.size()));
  }
  for (const auto& packet : packets) EXPECT_EQ(ReceivedBySimulator(), Hex(packet));
  EXPECT_TRUE(sim->WaitEvent("udp_keepalive"));
  EXPECT_TRUE(sim->WaitEvent("udp_keepalive"));
  // The thread found the access; the session's thread reports it.
  ASSERT_TRUE(accessLogs.ready().Wait(5000));
  EXPECT_EQ(SendQueuedAccessLogs(&accessLogs, t->controlSsl), 1u);
  Json log = sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG");
  ASSERT_TRUE(log);
  EXPECT_EQ(JsonText(log.get(), "body"), "10.7.7.7-443-6");
  // The thread reads the setting: it ends before the setting is put back.
  exitEvent.Set();
  EXPECT_TRUE(sendThread.Join(5000));
  EnableLog = savedLog;
}

// The data ports on the IPv6 loopback (the control connection stays on IPv4).
class UdpTunnelOverIpv6 : public UdpTunnelTest {
 protected:
  std::string Config() override { return R"({"udp":{"host":"::1"}})"; }
  const char* DataAddress() override { return "::1"; }
};

TEST_F(UdpTunnelOverIpv6, SyncsAndCarriesPacketsBothWays) {
  ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
  ASSERT_TRUE(sim->WaitEvent("udp_sync"));
  auto out = Ipv6Packet(1280, "fd00::2", "fd00::99");
  ASSERT_GT(Send(out), 0);
  EXPECT_EQ(ReceivedBySimulator(), Hex(out));
  auto in = Ipv6Packet(600, "fd00::99", "fd00::2");
  ASSERT_TRUE(sim->Command(R"({"cmd":"udp_send","packet":")" + Hex(in) + R"("})"));
  EXPECT_EQ(Receive(), in);
  ASSERT_EQ(tunnel->ops->keepalive(tunnel.get()), 0);
  EXPECT_TRUE(sim->WaitEvent("udp_keepalive"));
}

// The packets of an adapter held above what the tunnel carries (the loopback at 1280
// is the path, the tunnel carries 1100): an IPv4 packet without DF goes in fragments
// that fit, an IPv6 one in a datagram the kernel fragments (two in a row as well), logged
// once; each arrives whole at the gateway, in order with the packets around it.
class UdpTunnelOnANarrowPath : public UdpTunnelTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_EQ(testsupport::RunIp("link set lo mtu 1280"), 0);
    UdpTunnelTest::SetUp();
  }
  void TearDown() override {
    UdpTunnelTest::TearDown();
    tunnelPacketLimit = savedLimit;
  }
  std::string Config() override { return std::string(R"({"udp":{"host":")") + GetParam() + R"("}})"; }
  const char* DataAddress() override { return GetParam(); }
  // The tunnel open and its send thread running, carrying at most `carried` bytes a
  // packet.
  void StartSending(uint32_t carried) {
    ASSERT_EQ(TUNNEL_open(tunnel.get()), 0);
    ASSERT_TRUE(sim->WaitEvent("udp_sync"));
    ASSERT_EQ(CreatePacketRing(), 0);
    tunnelPacketLimit = carried;
    VpnTunnel* t = tunnel.get();
    ASSERT_TRUE(sendThread.Start([this, t] { EncAndSendPacketToServerThread(t, &exitEvent); }));
  }
  // The data of the IPv4 fragments of one packet that reach the gateway next, each no
  // larger than limit and at its offset; what arrived so far when they go wrong.
  std::vector<uint8_t> FragmentsBySimulator(uint32_t limit) {
    std::vector<uint8_t> data;
    for (bool more = true; more;) {
      const std::string hex = ReceivedBySimulator();
      std::vector<uint8_t> f;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        f.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      const size_t offset = f.size() < 20 ? 0 : (((f[6] << 8) | f[7]) & 0x1FFF) * 8u;
      EXPECT_TRUE(f.size() >= 20 && f.size() <= limit && offset == data.size()) << hex;
      if (f.size() < 20 || f.size() > limit || offset != data.size()) break;
      more = (f[6] & 0x20) != 0;
      data.insert(data.end(), f.begin() + 20, f.end());
    }
    return data;
  }
  const uint32_t savedLimit = tunnelPacketLimit;
};

TEST_P(UdpTunnelOnANarrowPath, PacketsLargerThanTheTunnelCarriesArriveWholeInOrder) {
  constexpr uint32_t kCarried = 1100;
  ASSERT_NO_FATAL_FAILURE(StartSending(kCarried));
  const bool ipv6Outside = std::strchr(GetParam(), ':') != nullptr;
  const char* fragmentsCreated = ipv6Outside ? "Ip6FragCreates" : "FragCreates";
  const uint64_t created = testsupport::IpStatistic(fragmentsCreated);

  const auto small = Ipv4Packet(100, "10.99.0.2", "10.7.7.7", 17, 53, 1);
  const auto ipv4 = Ipv4Packet(1200, "10.99.0.2", "10.7.7.7", 17, 9100, 2);
  const auto ipv6 = Ipv6Packet(1280, "fd00::2", "fd00::99", 3);
  const auto alsoSmall = Ipv4Packet(200, "10.99.0.2", "10.7.7.7", 17, 53, 4);
  const auto ipv6Again = Ipv6Packet(1280, "fd00::2", "fd00::99", 5);
  const auto ipv6Right = Ipv6Packet(1280, "fd00::2", "fd00::99", 6);
  const auto smallLast = Ipv4Packet(100, "10.99.0.2", "10.7.7.7", 17, 53, 7);
  for (const auto* packet : {&small, &ipv4, &ipv6, &alsoSmall, &ipv6Again, &ipv6Right, &smallLast}) {
    ASSERT_EQ(TakeFreeSlot(nullptr, 1000), RING_SLOT_TAKEN);
    std::memcpy(ProducerSlot().packet, packet->data(), packet->size());
    PublishSlot(static_cast<int32_t>(packet->size()));
  }

  EXPECT_EQ(ReceivedBySimulator(), Hex(small));
  EXPECT_EQ(FragmentsBySimulator(kCarried), std::vector<uint8_t>(ipv4.begin() + 20, ipv4.end()));
  EXPECT_EQ(ReceivedBySimulator(), Hex(ipv6));
  EXPECT_EQ(ReceivedBySimulator(), Hex(alsoSmall));
  EXPECT_EQ(ReceivedBySimulator(), Hex(ipv6Again));
  EXPECT_EQ(ReceivedBySimulator(), Hex(ipv6Right));
  EXPECT_EQ(ReceivedBySimulator(), Hex(smallLast));
  EXPECT_GE(testsupport::IpStatistic(fragmentsCreated), created + 6) << "the IPv6 packets' datagrams went whole";
  EXPECT_EQ(log.Count("IPv6 packets larger than 1100 bytes go fragmented to " + std::string(GetParam())), 1u);
}

// More fragments than a batch keeps slots for: the batch goes out in parts, every
// packet still whole and in order.
TEST_P(UdpTunnelOnANarrowPath, ABatchOfMoreFragmentsThanItsSlotsGoesInOrder) {
  constexpr uint32_t kCarried = 300;
  constexpr uint32_t kPackets = 60;
  ASSERT_NO_FATAL_FAILURE(StartSending(kCarried));
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_EQ(TakeFreeSlots(kPackets), kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) {
    packets.push_back(Ipv4Packet(1200, "10.99.0.2", "10.7.7.7", 17, 9100, static_cast<uint8_t>(i)));
    std::memcpy(ProducerSlot().packet, packets.back().data(), packets.back().size());
    FillSlot(static_cast<int32_t>(packets.back().size()));
  }
  // Together: the thread takes them in one turn.
  PublishFilledSlots(kPackets);
  for (uint32_t i = 0; i < kPackets; ++i)
    ASSERT_EQ(FragmentsBySimulator(kCarried), std::vector<uint8_t>(packets[i].begin() + 20, packets[i].end())) << i;
}

INSTANTIATE_TEST_SUITE_P(Outside, UdpTunnelOnANarrowPath, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

}  // namespace
