// The control exchange over real TLS with the gateway simulator: connect, the set-up
// requests and their replies, the data protection keys, keep-alive, access log, exit,
// and the gateway's own names and malformed replies.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/resources.h"
#include "client/tunnel/access_log_queue.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_replies.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/packet_protection.h"
#include "support/gateway_simulator.h"
#include "support/tls_client.h"

namespace {

using testsupport::FromHex;
using testsupport::GatewaySimulator;
using testsupport::Json;
using testsupport::JsonText;
using testsupport::RequestHeader;
using testsupport::ToHex;

// The session id that each request must carry in its Quorix_SSLID cookie, as checked in the detect
// request and the exit request.
constexpr char kSession[] = "fedcba9876543210fedcba9876543210";

// Each test gets a fresh simulator, built from Config, and a TLS client connected to it with
// kSession. It also gets a zeroed reply buffer of the control reply size, shared by NextName and
// the tests.
class ControlExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<GatewaySimulator>(Config());
    ASSERT_TRUE(sim->ready()) << "simulator did not start";
    tls = testsupport::ConnectClientToSimulator(*sim, kSession);
    ASSERT_TRUE(tls) << "no TLS connection to the simulator";
    // The exchange is expected to run over TLS 1.2 against the simulator.
    EXPECT_STREQ(SSL_get_version(tls->ssl()), "TLSv1.2");
    reply.assign(kControlReplyBufferSize, 0);
  }
  void TearDown() override {
    // The client is dropped before the simulator it is connected to. The global packet protection
    // and resource tables are freed after every test, because some tests fill them.
    tls.reset();
    sim.reset();
    ipsec_release();
    ReleaseResourceTables();
  }
  // The JSON the simulator starts with. An empty object leaves its default replies, and a subclass
  // overrides it to change one reply.
  virtual std::string Config() { return "{}"; }

  // Reads the next message; its reply name, or "<failed>".
  std::string NextName() {
    // ReadPacket returns 1 only when a whole reply was read, and any other value is reported as a
    // failure. GetResponseReason then copies the name from the status line, so "HTTP/1.1 200 18"
    // gives "18".
    int32_t total = 0;
    if (ReadPacket(tls->ssl(), reply.data(), kControlReplyBufferSize, &total, nullptr) != 1)
      return "<failed>";
    char reason[kReasonBufferSize] = {};
    GetResponseReason(reply.data(), reason);
    return reason;
  }

  std::unique_ptr<GatewaySimulator> sim;
  std::unique_ptr<testsupport::TlsClient> tls;
  std::vector<char> reply;
};

// Over loopback, both the gateway address and the local address are recorded in numeric form.
TEST_F(ControlExchange, ConnectRecordsTheNumericAddresses) {
  EXPECT_STREQ(ClientSettings.gatewayAddress, "127.0.0.1");
  EXPECT_STREQ(localAddress, "127.0.0.1");
}

TEST_F(ControlExchange, SetUpRequestsAreAnsweredAndParsed) {
  // TunnelInfo is global and carries counts from earlier tests, so only the differences from here
  // are checked.
  const uint64_t txBefore = TunnelInfo.txMessages, rxBefore = TunnelInfo.rxMessages;
  const uint64_t txBytesBefore = TunnelInfo.txBytes, rxBytesBefore = TunnelInfo.rxBytes;
  SSL* ssl = tls->ssl();

  // Writes the request for this path and reads its reply into the buffer, returning 0 when both
  // succeed.
  ASSERT_EQ(Request_alloaction(ssl, reply.data(), kControlReplyBufferSize,
                               "SSLVPN_IP_SEC_DETECT_REQUEST"),
            0);
  // The detect reply is checked by name only, with the flag 0, and its text must hold a body
  // element.
  EXPECT_EQ(Parse_response_data(reply.data(), REPLY_NAME, 0, nullptr), 0);
  EXPECT_NE(std::strstr(reply.data(), "<body>"), nullptr);
  Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST");
  ASSERT_TRUE(request);
  EXPECT_EQ(JsonText(request.get(), "method"), "GET");
  EXPECT_EQ(RequestHeader(request.get(), "Host"), "127.0.0.1:" + std::to_string(sim->port()));
  EXPECT_EQ(RequestHeader(request.get(), "Cookie"), std::string("Quorix_SSLID=") + kSession);
  EXPECT_EQ(RequestHeader(request.get(), "Content-length"), "0");
  // requestBytes adds up the raw bytes the simulator received, to compare with txBytes. replyBytes
  // adds up strlen of each reply, to compare with rxBytes, which holds only while no reply has a
  // zero byte.
  uint64_t requestBytes = FromHex(JsonText(request.get(), "raw")).size();
  uint64_t replyBytes = std::strlen(reply.data());

  ASSERT_EQ(Request_alloaction(ssl, reply.data(), kControlReplyBufferSize, "action/TunnelInfo"), 0);
  replyBytes += std::strlen(reply.data());
  // The TunnelInfo reply sets the global virtual address, prefix length and TCPTunnel from the
  // simulator's defaults.
  ASSERT_EQ(Parse_response_data(reply.data(), REPLY_TUNNEL_INFO, 1, nullptr), 0);
  EXPECT_STREQ(TunnelInfo.virtualIp, "10.99.0.2");
  EXPECT_EQ(TunnelInfo.prefixLength, 24);
  EXPECT_EQ(TCPTunnel, 1);

  // The resource reply is read into its own, larger buffer, kResourceReplyBufferSize.
  std::vector<char> resources(kResourceReplyBufferSize);
  ASSERT_EQ(Request_alloaction(ssl, resources.data(), kResourceReplyBufferSize,
                               "action/UserResource"),
            0);
  EXPECT_EQ(Parse_response_data(resources.data(), REPLY_USER_RESOURCE, 1, nullptr), 0);
  replyBytes += std::strlen(resources.data());

  ASSERT_EQ(Request_alloaction(ssl, reply.data(), kControlReplyBufferSize,
                               "SSLVPN_IP_USBKEY_INFO_REQUEST"),
            0);
  EXPECT_EQ(Parse_response_data(reply.data(), REPLY_NAME, 0, nullptr), 0);
  replyBytes += std::strlen(reply.data());

  ASSERT_EQ(Request_alloaction(ssl, reply.data(), kControlReplyBufferSize, "action/SAInfo"), 0);
  replyBytes += std::strlen(reply.data());
  TunnelSaInfo sa{};
  ASSERT_EQ(Parse_response_data(reply.data(), REPLY_SA_INFO, 1, &sa), 0);
  // The SPIs from the SA reply set up the packet protection that the loop below uses in both
  // directions.
  ASSERT_EQ(ipsec_init(sa.inSpi, sa.outSpi), 0);

  // Five requests written and five replies read, each counted once.
  EXPECT_EQ(TunnelInfo.txMessages - txBefore, 5u);
  EXPECT_EQ(TunnelInfo.rxMessages - rxBefore, 5u);
  // The detect request was already counted above, and these are the other four requests.
  for (const char* target : {"/sslvpn/action/TunnelInfo", "/sslvpn/action/UserResource",
                             "/sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST", "/sslvpn/action/SAInfo"}) {
    Json r = sim->WaitRequest(target);
    ASSERT_TRUE(r) << target;
    requestBytes += FromHex(JsonText(r.get(), "raw")).size();
  }
  EXPECT_EQ(TunnelInfo.txBytes - txBytesBefore, requestBytes);
  EXPECT_EQ(TunnelInfo.rxBytes - rxBytesBefore, replyBytes);

  // Packets protected by the client open at the gateway, and the reverse.
  for (size_t length : {size_t{20}, size_t{333}, size_t{1400}, size_t{2048}}) {
    // The slot leaves header room in front of the packet and tailroom behind it, so encryption
    // works in place. The packet starts at kProtectedHeaderSize and the datagram starts at the
    // slot's start.
    std::vector<uint8_t> slot(kProtectedHeaderSize + length + kProtectionTailroom);
    // The bytes are filled with i*13 mod 256. The first byte is set to 0x45, an IPv4 version and
    // header length.
    for (size_t i = 0; i < length; ++i) slot[kProtectedHeaderSize + i] = static_cast<uint8_t>(i * 13);
    slot[kProtectedHeaderSize] = 0x45;
    const std::string packetHex = ToHex(slot.data() + kProtectedHeaderSize, length);
    uint32_t outLength = 0;
    ASSERT_EQ(EncryptTunnelPacket(slot.data(), &outLength, slot.data() + kProtectedHeaderSize,
                                  static_cast<uint32_t>(length), 4),
              0);
    // The simulator opens the datagram with its own keys. An empty error and the same hex prove
    // that the two sides agree.
    Json opened = sim->Command(R"({"cmd": "decrypt", "datagram": ")" + ToHex(slot.data(), outLength) +
                               R"("})");
    ASSERT_TRUE(opened);
    EXPECT_EQ(JsonText(opened.get(), "error"), "") << length;
    EXPECT_EQ(JsonText(opened.get(), "packet"), packetHex) << length;

    Json sealed = sim->Command(R"({"cmd": "encrypt", "packet": ")" + packetHex + R"("})");
    ASSERT_TRUE(sealed);
    std::string datagram = FromHex(JsonText(sealed.get(), "datagram"));
    // The gateway's datagram length must be 4 more than a multiple of 16, for example 36 or 52.
    ASSERT_EQ(datagram.size() % 16, 4u);
    std::vector<uint8_t> in(datagram.begin(), datagram.end());
    uint32_t plainLength = 0;
    // Decrypts in place: the plaintext lands at kProtectedHeaderSize, inside the datagram buffer.
    ASSERT_EQ(DecryptTunnelPacket(in.data() + kProtectedHeaderSize, &plainLength, in.data(),
                                  static_cast<uint32_t>(in.size())),
              0);
    EXPECT_EQ(ToHex(in.data() + kProtectedHeaderSize, plainLength), packetHex) << length;
  }
}

TEST_F(ControlExchange, KeepAliveCarriesTheCountersAndIsAnswered) {
  // The counters are set to known values, and the last user data is set 12 seconds back. tapTime
  // is then 12, or 13 if a second boundary passes before the body is formatted.
  TunnelInfo.rxBytes = 1000;
  TunnelInfo.txBytes = 2000;
  lastUserDataTime = TunnelNowSeconds() - 12;
  const uint64_t sentBefore = TunnelInfo.txMessages;
  ASSERT_EQ(SendKeepAlive(tls->ssl()), 1);
  EXPECT_EQ(TunnelInfo.txMessages - sentBefore, 1u);
  Json request = sim->WaitRequest(kKeepAlivePath);
  ASSERT_TRUE(request);
  EXPECT_EQ(JsonText(request.get(), "method"), "POST");
  // The body was formatted before the keep-alive itself was counted.
  const std::string body = JsonText(request.get(), "body");
  EXPECT_TRUE(body == "Recv_Bytes=1000;Send_Bytes=2000;tapTime=12" ||
              body == "Recv_Bytes=1000;Send_Bytes=2000;tapTime=13")
      << body;
  // The declared length must match the body exactly, here the length of the counter string.
  EXPECT_EQ(RequestHeader(request.get(), "Content-length"), std::to_string(body.size()));
  // The gateway's keep-alive answer is read, so the reply stream stays in step.
  EXPECT_EQ(NextName(), "SSLVPN_IP_SERVER_KEEP_ALIVE");
}

TEST_F(ControlExchange, ExitMessageHasNoLengthAndNoBody) {
  // The whole raw request is compared: the request line, Host and Cookie, then the blank line. No
  // Content-length header and no body are allowed.
  ASSERT_EQ(SendExitMsg(tls->ssl()), 1);
  Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_EXIT");
  ASSERT_TRUE(request);
  const std::string raw = FromHex(JsonText(request.get(), "raw"));
  EXPECT_EQ(raw, "GET /sslvpn/SSLVPN_IP_EXIT HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(sim->port()) + "\r\nCookie: Quorix_SSLID=" + kSession +
                     "\r\n\r\n");
}

TEST_F(ControlExchange, GatewayNamesAndMalformedRepliesOnCommand) {
  // Names the gateway sends on its own are returned as they stand, numeric ones and "0" included.
  for (const char* name : {"18", "0", "19"}) {
    ASSERT_TRUE(sim->Command(std::string(R"({"cmd": "send", "name": ")") + name + R"("})"));
    EXPECT_EQ(NextName(), name);
  }
  // Two replies in one TLS record, then one cut in three records.
  std::string two = "HTTP/1.1 200 SSLVPN_IP_SERVER_KEEP_ALIVE\r\nContent-Length: 0\r\n\r\n"
                    "HTTP/1.1 200 19\r\nContent-Length: 2\r\n\r\nok";
  // The two replies come in one chunk. The second must be kept by the reader and returned by the
  // next call, not lost with the first.
  ASSERT_TRUE(sim->Command(R"({"cmd": "send_raw", "chunks": [")" + ToHex(two.data(), two.size()) +
                           R"("]})"));
  EXPECT_EQ(NextName(), "SSLVPN_IP_SERVER_KEEP_ALIVE");
  EXPECT_EQ(NextName(), "19");
  std::string cut = "HTTP/1.1 200 18\r\nContent-Length: 5\r\n\r\nabcde";
  // The cut falls at bytes 10 and 30 of 43. The first chunk ends inside the status line, and the
  // second ends inside the Content-Length header name. With 30 ms between chunks, the read must
  // wait across records.
  ASSERT_TRUE(sim->Command(R"({"cmd": "send_raw", "delay_ms": 30, "chunks": [")" +
                           ToHex(cut.data(), 10) + R"(", ")" + ToHex(cut.data() + 10, 20) +
                           R"(", ")" + ToHex(cut.data() + 30, cut.size() - 30) + R"("]})"));
  EXPECT_EQ(NextName(), "18");
  // A reply whose length is not a number fails the read.
  ASSERT_TRUE(sim->Command(
      R"({"cmd": "send", "name": "SSLVPN_IP_SERVER_KEEP_ALIVE", "omit_length": true})"));
  // Without a numeric length the read cannot tell where the reply ends, so NextName reports a
  // failure.
  EXPECT_EQ(NextName(), "<failed>");
}

// The event must be set both when the socket has bytes and when the SSL object already holds
// unread data that the socket no longer shows.
TEST_F(ControlExchange, SocketEventFollowsDataAlsoWhenItIsAlreadyBuffered) {
  SocketReadEvent event;
  ASSERT_TRUE(event.valid());
  SetSslSocketEvent(tls->ssl(), &event);
  platform::Waitable* list[] = {&event};
  // Nothing has been sent yet, so the wait runs out after 50 ms.
  EXPECT_EQ(platform::WaitForAny(list, 50), platform::kWaitTimeout);

  std::string two = "HTTP/1.1 200 0\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 18\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(sim->Command(R"({"cmd": "send_raw", "chunks": [")" + ToHex(two.data(), two.size()) +
                           R"("]})"));
  ASSERT_EQ(platform::WaitForAny(list, 5000), 0);
  // The event is attached only around each wait and detached for each read.
  SetSslSocketEvent(tls->ssl(), nullptr);
  EXPECT_EQ(NextName(), "0");
  // The second reply already sits in the client: the event must say so at once.
  SetSslSocketEvent(tls->ssl(), &event);
  EXPECT_EQ(platform::WaitForAny(list, 0), 0);
  SetSslSocketEvent(tls->ssl(), nullptr);
  EXPECT_EQ(NextName(), "18");
  SetSslSocketEvent(tls->ssl(), &event);
  // With both replies read the event must not stay set, or the reader would spin.
  EXPECT_EQ(platform::WaitForAny(list, 50), platform::kWaitTimeout);
  SetSslSocketEvent(tls->ssl(), nullptr);
}

TEST_F(ControlExchange, AccessLogsAreSentOncePerDestination) {
  // The ring of remembered destinations is global, so it is reset here, or entries from earlier
  // tests would keep these unsent.
  AccessLogRing = AccessLogRingRecord{};
  AccessLogQueue queue;
  RecordResourceAccess("10.1.1.1", kProtocolTcp, 80, &queue);
  RecordResourceAccess("10.1.1.1", kProtocolTcp, 80, &queue);   // same: not sent again
  RecordResourceAccess("10.1.1.1", kProtocolTcp, 443, &queue);  // other port: sent
  RecordResourceAccess("10.1.1.2", 1, 0, &queue);               // ICMP
  RecordResourceAccess("10.1.1.2", 1, 77, &queue);              // ICMP, port ignored
  RecordResourceAccess("10.1.1.1", kProtocolUdp, 80, &queue);   // other protocol: sent
  EXPECT_TRUE(queue.ready().IsSet());
  // Six accesses give four sends. The repeated TCP 80 is remembered, and ICMP is kept with port 0,
  // so port 77 matches port 0.
  EXPECT_EQ(SendQueuedAccessLogs(&queue, tls->ssl()), 4u);
  // Each body is address-port-protocol, with the IP protocol numbers 6 for TCP, 17 for UDP and 1
  // for ICMP.
  const char* expected[] = {"10.1.1.1-80-6", "10.1.1.1-443-6", "10.1.1.2-0-1", "10.1.1.1-80-17"};
  for (const char* body : expected) {
    Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG");
    ASSERT_TRUE(request);
    EXPECT_EQ(JsonText(request.get(), "body"), body);
    // Each access log is answered, and the answer is read so that the next one lines up.
    EXPECT_EQ(NextName(), "SSLVPN_IP_RES_ACCESS_LOG_RESP");
  }
  // The queue is drained, and the destinations are still remembered, so a second call sends
  // nothing.
  EXPECT_EQ(SendQueuedAccessLogs(&queue, tls->ssl()), 0u);
  EXPECT_FALSE(sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG", std::chrono::milliseconds(200)));
}

TEST_F(ControlExchange, AccessLogMemoryForgetsTheOldestAfter256) {
  AccessLogRing = AccessLogRingRecord{};
  AccessLogQueue queue;
  SSL* ssl = tls->ssl();
  auto address = [](int i) { return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  auto record = [&](int i) {
    RecordResourceAccess(address(i).c_str(), kProtocolTcp, 22, &queue);
    SendQueuedAccessLogs(&queue, ssl);
  };
  for (int i = 0; i < 257; ++i) record(i);
  // The ring holds 256 entries. The 257th, index 256, wraps to slot 0 and replaces address 0.
  EXPECT_STREQ(AccessLogRing.entries[0].address, address(256).c_str());
  // Address 1 still sits in slot 1, so nothing is sent for it. Address 0 was overwritten, so it is
  // sent again, for 257 + 1 = 258 requests.
  record(1);  // still remembered
  record(0);  // forgotten: sent again
  int sent = 0;
  std::string last;
  // Each request may take up to 5 s until 258 have come. After that, a 300 ms wait shows that no
  // extra request follows.
  while (Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG",
                                         std::chrono::milliseconds(sent < 258 ? 5000 : 300))) {
    ++sent;
    last = JsonText(request.get(), "body");
  }
  EXPECT_EQ(sent, 258);
  EXPECT_EQ(last, address(0) + "-22-6");
}

// The queue takes what the send thread finds without ever waiting: when it is full the
// access is left unreported, and a later packet to the same place reports it.
TEST_F(ControlExchange, AnAccessTheFullQueueRefusesIsReportedByALaterPacket) {
  AccessLogRing = AccessLogRingRecord{};
  AccessLogQueue queue;
  // 256 distinct accesses fill the queue, and nothing is sent in between.
  for (int i = 0; i < 256; ++i) RecordResourceAccess(("10.4.0." + std::to_string(i)).c_str(), kProtocolUdp, 53, &queue);
  const uint64_t refused = accessLogsNotQueued;
  // The 257th access is refused without waiting and is counted in accessLogsNotQueued.
  RecordResourceAccess("10.4.1.1", kProtocolTcp, 8080, &queue);
  EXPECT_EQ(accessLogsNotQueued - refused, 1u);
  EXPECT_EQ(SendQueuedAccessLogs(&queue, tls->ssl()), 256u);
  // The refused destination was not remembered, so recording it again queues it. That makes 257
  // requests, this one last.
  RecordResourceAccess("10.4.1.1", kProtocolTcp, 8080, &queue);
  EXPECT_EQ(SendQueuedAccessLogs(&queue, tls->ssl()), 1u);
  std::string last;
  for (int i = 0; i < 257; ++i) {
    Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG");
    ASSERT_TRUE(request) << i;
    last = JsonText(request.get(), "body");
  }
  EXPECT_EQ(last, "10.4.1.1-8080-6");
}

// A control connection that breaks with accesses queued: they stay queued (and
// remembered, so the packets that go on to the same places queue nothing more), and
// the next session's connection reports each of them, once.
TEST_F(ControlExchange, AccessesQueuedWhenTheConnectionBrokeAreReportedByTheNextSession) {
  AccessLogRing = AccessLogRingRecord{};
  AccessLogQueue queue;
  const std::string destinations[] = {"10.5.0.1", "10.5.0.2", "10.5.0.3"};
  for (const std::string& d : destinations) RecordResourceAccess(d.c_str(), kProtocolTcp, 443, &queue);
  // The gateway stops reading: a write that waits for room in vain breaks the connection.
  const uint32_t savedLimit = controlStallLimitMs;
  // The stall limit is cut to 300 ms so the blocked write gives up quickly. It is restored just
  // after.
  controlStallLimitMs = 300;
  ASSERT_TRUE(sim->Command(R"({"cmd": "freeze"})"));
  // 16 MiB to a frozen gateway is more than the socket buffers take, so the write has to wait for
  // room until the stall limit ends it.
  const std::vector<char> flood(16 << 20, 'x');
  int error = 0;
  EXPECT_LE(ChannelWrite(tls->ssl(), flood.data(), static_cast<int>(flood.size()), &error), 0);
  controlStallLimitMs = savedLimit;
  ASSERT_TRUE(ChannelBroken(tls->ssl()));
  // A broken channel sends nothing and leaves all three accesses in the queue.
  EXPECT_EQ(SendQueuedAccessLogs(&queue, tls->ssl()), 0u);
  // These destinations are still remembered, so recording them again adds nothing. The next
  // session sends 3, not 6.
  for (const std::string& d : destinations) RecordResourceAccess(d.c_str(), kProtocolTcp, 443, &queue);

  // A second connection with the same session cookie stands for the next session.
  std::unique_ptr<testsupport::TlsClient> next = testsupport::ConnectClientToSimulator(*sim, kSession);
  ASSERT_TRUE(next);
  EXPECT_EQ(SendQueuedAccessLogs(&queue, next->ssl()), 3u);
  for (const std::string& d : destinations) {
    Json request = sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG");
    ASSERT_TRUE(request);
    EXPECT_EQ(JsonText(request.get(), "body"), d + "-443-6");
  }
  EXPECT_EQ(SendQueuedAccessLogs(&queue, next->ssl()), 0u);
  EXPECT_FALSE(sim->WaitRequest("/sslvpn/SSLVPN_IP_RES_ACCESS_LOG", std::chrono::milliseconds(200)));
}

// Accesses found on another thread go out on this one, between its own messages: the
// two threads never write on the connection together.
TEST_F(ControlExchange, AccessesFoundOnAnotherThreadGoOutBetweenTheKeepAlivesOfThisOne) {
  AccessLogRing = AccessLogRingRecord{};
  AccessLogQueue queue;
  SSL* ssl = tls->ssl();
  // This thread only records into the queue. Every write on the connection is made by the test
  // thread, keep-alives and logs in turn.
  std::thread sender([&queue] {
    for (int i = 0; i < 100; ++i)
      RecordResourceAccess(("10.3.0." + std::to_string(i)).c_str(), kProtocolTcp, 80, &queue);
  });
  uint32_t logs = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(SendKeepAlive(ssl), 1);
    logs += SendQueuedAccessLogs(&queue, ssl);
  }
  sender.join();
  // A last drain after the join picks up accesses queued after the final loop turn, so all 100 are
  // sent.
  logs += SendQueuedAccessLogs(&queue, ssl);
  EXPECT_EQ(logs, 100u);
  int keepAlives = 0, logRequests = 0;
  // Requests are counted until both totals reach 100, or until 2 s pass with no event.
  while (Json request = sim->WaitEvent("request", std::chrono::milliseconds(2000))) {
    std::string target = JsonText(request.get(), "target");
    if (target == kKeepAlivePath) ++keepAlives;
    if (target == "/sslvpn/SSLVPN_IP_RES_ACCESS_LOG") ++logRequests;
    if (keepAlives == 100 && logRequests == 100) break;
  }
  EXPECT_EQ(keepAlives, 100);
  EXPECT_EQ(logRequests, 100);
  // Writes that overlapped would reach the simulator as a request it cannot parse. That would show
  // up as a bad_request event.
  EXPECT_FALSE(sim->WaitEvent("bad_request", std::chrono::milliseconds(100)));
}

class ControlExchangeSilentGateway : public ControlExchange {
  // Only the TunnelInfo reply is replaced, with a body whose Result is -2.
  std::string Config() override {
    return R"({"replies": {"action/TunnelInfo": {"name": "SSLVPN_IP_TUNNEL_INFO",
               "json": {"Result": -2}}}})";
  }
};

TEST_F(ControlExchangeSilentGateway, ConfiguredResultReachesTheCaller) {
  ASSERT_EQ(Request_alloaction(tls->ssl(), reply.data(), kControlReplyBufferSize,
                               "action/TunnelInfo"),
            0);
  // Result -2 in the TunnelInfo reply reaches the caller as kReplyPoolUsedUp.
  EXPECT_EQ(Parse_response_data(reply.data(), REPLY_TUNNEL_INFO, 1, nullptr), kReplyPoolUsedUp);
}

TEST(ControlExchangeFailure, WriteAndReadFailuresAreReported) {
  GatewaySimulator sim;
  ASSERT_TRUE(sim.ready());
  testsupport::TlsClient tls(testsupport::ConnectLoopback(sim.port()));
  ASSERT_TRUE(tls.Handshake());
  ASSERT_TRUE(sim.WaitEvent("connected"));
  ASSERT_TRUE(sim.Command(R"({"cmd": "close"})"));
  std::vector<char> reply(kControlReplyBufferSize);
  int32_t total = 0;
  // The simulator has closed the connection, so the read returns 0.
  EXPECT_EQ(ReadPacket(tls.ssl(), reply.data(), kControlReplyBufferSize, &total, nullptr), 0);
  const uint64_t before = TunnelInfo.txMessages;
  // The first write after the peer left may still be accepted by the kernel.
  for (int i = 0; i < 3; ++i) SendExitMsg(tls.ssl());
  // By the fourth exit message the write must fail and return 0.
  EXPECT_EQ(SendExitMsg(tls.ssl()), 0);
  // Sends that fail are not counted, so fewer than four of the four messages count.
  EXPECT_LT(TunnelInfo.txMessages - before, 4u);
  // The request's write fails, so the request returns -1 without reading a reply.
  EXPECT_EQ(Request_alloaction(tls.ssl(), reply.data(), kControlReplyBufferSize, "action/SAInfo"), -1);
}

TEST_F(ControlExchange, AReplyThatStopsHalfWayFailsTheReadAfterTheStallLimit) {
  const uint32_t saved = controlStallLimitMs;
  controlStallLimitMs = 300;
  // The header declares a 100-byte body, but only 5 bytes follow, and then the gateway sends
  // nothing more.
  const std::string partial = "HTTP/1.1 200 SSLVPN_IP_TUNNEL_INFO\r\nContent-Length: 100\r\n\r\n{\"Res";
  ASSERT_TRUE(sim->Command(R"({"cmd": "send_raw", "chunks": [")" + ToHex(partial.data(), partial.size()) +
                           R"("]})"));
  // After 300 ms with no progress the read fails, instead of waiting for the other 95 bytes.
  EXPECT_EQ(NextName(), "<failed>");
  controlStallLimitMs = saved;
}

}  // namespace
