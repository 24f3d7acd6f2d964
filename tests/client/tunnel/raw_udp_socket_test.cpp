// The raw UDP socket's own pieces: the random source port, the receive that stays
// posted, and a socket that only the gateway's data port reaches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "client/tunnel/control_senders.h"
#include "client/tunnel/gateway_connection.h"
#include "client/tunnel/raw_udp_socket.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/thread.h"
#include "support/loopback_socket.h"
#include "support/narrow_router.h"
#include "support/netns.h"
#include "support/other_user.h"

namespace {

bool Signalled(UdpReceiveEvent& event, uint32_t ms) {
  platform::Waitable* list[1] = {&event};
  return platform::WaitForAny(list, ms) == 0;
}

// Whether fd shows all of the poll events within ms (poll takes nothing off the socket).
bool Shows(int fd, short events, int ms) {
  const uint64_t until = platform::TickCount64() + static_cast<uint64_t>(ms);
  for (;;) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 10) == 1 && (p.revents & events) == events) return true;
    if (platform::TickCount64() >= until) return false;
  }
}

// The gateway's data port: a socket of 127.0.0.1 that the test closes and opens again.
class FakeGatewayPort {
 public:
  FakeGatewayPort() { Open(); }
  bool Open() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (port_ == 0) return (port_ = testsupport::BindLoopback(fd_.get(), AF_INET)) != 0;
    sockaddr_in a = testsupport::Ipv4Address("127.0.0.1", port_);
    return ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() { fd_.reset(); }
  uint16_t port() const { return port_; }
  bool SendTo(uint16_t clientPort, const std::string& text) {
    sockaddr_in to = testsupport::Ipv4Address("127.0.0.1", clientPort);
    return ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  }
  std::string Receive() {
    char buffer[256];
    if (!Shows(fd_.get(), POLLIN, 5000)) return "<nothing>";
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n < 0 ? "<failed>" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
};

class RawUdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = tunnelSettings;
    savedPort = udpDataPort;
    tunnelSettings.udpOpenSettleMs = 0;
    std::strcpy(localAddress, "127.0.0.1");
    ASSERT_NE(gateway.port(), 0);
    udpDataPort = gateway.port();
  }
  void TearDown() override {
    tunnelSettings = saved;
    udpDataPort = savedPort;
  }
  // The tunnel's socket as an open makes it: bound, connected, a receive posted.
  RawUdpSocketPtr OpenTunnelSocket(UdpReceiveEvent* event) {
    RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", event);
    if (!raw || GetRandPort(raw.get()) != 1 || RawUdpBeginRecv(raw.get()) != 1) return nullptr;
    return raw;
  }
  std::string Received(RawUdpSocket* raw) {
    uint8_t buffer[256];
    uint32_t length = 0;
    if (RawUdpRecv(raw, buffer, sizeof buffer, &length) != 1) return "<failed>";
    return std::string(reinterpret_cast<char*>(buffer), length);
  }

  TunnelSettingsRecord saved;
  uint16_t savedPort = 0;
  FakeGatewayPort gateway;
};

TEST_F(RawUdpSocketTest, SourcePortsAreDrawnFromTheirRangeOnTheLocalAddress) {
  for (int i = 0; i < 20; ++i) {
    RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", nullptr);
    ASSERT_TRUE(raw);
    ASSERT_EQ(GetRandPort(raw.get()), 1);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(raw->socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    EXPECT_EQ(ntohs(bound.sin_port), udpSourcePort);
    EXPECT_GE(udpSourcePort, 10000);
    EXPECT_LE(udpSourcePort, 32767);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  }
}

TEST_F(RawUdpSocketTest, BindThatNeverWorksGivesUp) {
  std::strcpy(localAddress, "198.51.100.9");
  RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", nullptr);
  ASSERT_TRUE(raw);
  EXPECT_EQ(GetRandPort(raw.get()), 0);
}

TEST_F(RawUdpSocketTest, NonNumericGatewayAddressMakesNoSocket) {
  EXPECT_FALSE(RawUdpOpen("gateway.example", nullptr));
  EXPECT_FALSE(RawUdpOpen("", nullptr));
}

TEST_F(RawUdpSocketTest, ReceiveEventFollowsTheSocketOnlyWhileAReceiveIsPosted) {
  UdpReceiveEvent event;
  RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", &event);
  ASSERT_TRUE(raw);
  ASSERT_EQ(GetRandPort(raw.get()), 1);
  ASSERT_TRUE(gateway.SendTo(udpSourcePort, "hello"));
  EXPECT_FALSE(Signalled(event, 50)) << "no receive posted yet";
  ASSERT_EQ(RawUdpBeginRecv(raw.get()), 1);
  ASSERT_TRUE(Signalled(event, 1000));
  uint8_t buffer[kRawUdpBufferSize];
  uint32_t length = 0;
  ASSERT_EQ(RawUdpRecv(raw.get(), buffer, sizeof buffer, &length), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "hello");
  EXPECT_TRUE(event.Armed()) << "the next receive is posted";
  EXPECT_FALSE(Signalled(event, 50));
  // Nothing there: the completion fails, and still leaves a receive posted.
  EXPECT_EQ(RawUdpRecv(raw.get(), buffer, sizeof buffer, &length), 0);
  EXPECT_TRUE(event.Armed());
  ASSERT_TRUE(gateway.SendTo(udpSourcePort, "hel"));
  ASSERT_TRUE(Signalled(event, 1000));
  ASSERT_EQ(RawUdpRecv(raw.get(), buffer, sizeof buffer, &length), 1);
  EXPECT_EQ(length, 3u);
  raw.reset();
  EXPECT_FALSE(event.Armed()) << "a freed socket leaves the event idle";
}

TEST_F(RawUdpSocketTest, AnotherUsersProgramNeitherSharesTheTunnelsPortNorReachesTheTunnel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  UdpReceiveEvent event;
  RawUdpSocketPtr raw = OpenTunnelSocket(&event);
  ASSERT_TRUE(raw);
  const uint16_t port = udpSourcePort;
  struct Case {
    const char* where;
    const char* address;
  } cases[] = {{"on the tunnel's own address", "127.0.0.1"}, {"on every address", "0.0.0.0"}};
  for (const Case& c : cases) {
    // The other user's program binds the tunnel's port every way that shares a port,
    // sends a datagram of its own to the tunnel, and keeps its socket meanwhile.
    testsupport::UserProcess other(testsupport::kOtherUser, [&] {
      static platform::UniqueFd sharer;
      sharer.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      ::setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in at = testsupport::Ipv4Address(c.address, port);
      const bool shared = ::bind(sharer.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      platform::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in to = testsupport::Ipv4Address("127.0.0.1", port);
      ::sendto(sender.get(), "intruder", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return shared ? 1 : 0;
    });
    EXPECT_EQ(other.result(), 0) << c.where << ": the other user's program shares the tunnel's port";
    ASSERT_TRUE(gateway.SendTo(port, "from the gateway"));
    ASSERT_TRUE(Signalled(event, 5000)) << c.where;
    EXPECT_EQ(Received(raw.get()), "from the gateway") << c.where;
  }
}

TEST_F(RawUdpSocketTest, APortUnreachableFromTheGatewaysPortFailsNoReceiveAndNoSend) {
  enum class Then { kWaitGoesOn, kWaitingDatagramArrives, kSendGoesOut };
  struct Case {
    const char* what;
    Then then;
  } cases[] = {
      {"the wait for the next datagram goes on", Then::kWaitGoesOn},
      {"a datagram that waits already is received", Then::kWaitingDatagramArrives},
      {"the next send goes out", Then::kSendGoesOut},
  };
  for (const Case& c : cases) {
    UdpReceiveEvent event;
    RawUdpSocketPtr raw = OpenTunnelSocket(&event);
    ASSERT_TRUE(raw) << c.what;
    // The gateway's port is closed for a moment: a datagram sent then comes back as a
    // port-unreachable, which the socket holds as an error.
    gateway.Close();
    ASSERT_EQ(RawUdpSend(raw.get(), reinterpret_cast<const uint8_t*>("lost"), 4), 1) << c.what;
    ASSERT_TRUE(Shows(raw->socket.get(), POLLERR, 5000)) << c.what << ": no port-unreachable came";
    ASSERT_TRUE(gateway.Open()) << c.what;
    switch (c.then) {
      case Then::kWaitGoesOn: {
        platform::Waitable* list[1] = {&event};
        EXPECT_EQ(platform::WaitForAny(list, 100), platform::kWaitTimeout) << c.what;
        ASSERT_TRUE(gateway.SendTo(udpSourcePort, "after"));
        ASSERT_TRUE(Signalled(event, 5000)) << c.what;
        EXPECT_EQ(Received(raw.get()), "after") << c.what;
        break;
      }
      case Then::kWaitingDatagramArrives:
        ASSERT_TRUE(gateway.SendTo(udpSourcePort, "waiting"));
        ASSERT_TRUE(Shows(raw->socket.get(), POLLIN, 5000)) << c.what;
        EXPECT_EQ(Received(raw.get()), "waiting") << c.what;
        break;
      case Then::kSendGoesOut:
        EXPECT_EQ(RawUdpSend(raw.get(), reinterpret_cast<const uint8_t*>("next"), 4), 1) << c.what;
        EXPECT_EQ(gateway.Receive(), "next") << c.what;
        break;
    }
  }
}

TEST(PathMtuOfReport, OnlyATooLargeReportGivesAPathMtuNeverBelowTheKernelsOwnFloor) {
  struct Case {
    const char* name;
    int level, type;
    uint8_t origin, icmpType, icmpCode;
    uint32_t error, info;
    uint32_t pathMtu;
  } cases[] = {
      {"fragmentation needed", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, 3, 4, EMSGSIZE, 1400, 1400},
      {"packet too big", SOL_IPV6, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, 2, 0, EMSGSIZE, 1400, 1400},
      {"a send refused for its size", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_LOCAL, 0, 0, EMSGSIZE, 1380, 1380},
      {"a port unreachable", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, 3, 3, ECONNREFUSED, 0, 0},
      {"an IPv6 port unreachable", SOL_IPV6, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, 1, 4, ECONNREFUSED, 0, 0},
      {"a host unreachable with a number", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, 3, 1, EHOSTUNREACH, 1400, 0},
      {"a local failure of another kind", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_LOCAL, 0, 0, ENOBUFS, 1400, 0},
      {"another control message", SOL_SOCKET, SO_TIMESTAMPING, SO_EE_ORIGIN_ICMP, 3, 4, EMSGSIZE, 1400, 0},
      {"an old router's zero", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, 3, 4, EMSGSIZE, 0, 0},
      {"a forged tiny IPv4 size", SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, 3, 4, EMSGSIZE, 68, 552},
      {"a forged tiny IPv6 size", SOL_IPV6, IPV6_RECVERR, SO_EE_ORIGIN_ICMP6, 2, 0, EMSGSIZE, 576, 1280},
  };
  for (const Case& c : cases) {
    sock_extended_err report{};
    report.ee_errno = c.error;
    report.ee_origin = c.origin;
    report.ee_type = c.icmpType;
    report.ee_code = c.icmpCode;
    report.ee_info = c.info;
    EXPECT_EQ(PathMtuOfReport(c.level, c.type, report), c.pathMtu) << c.name;
  }
}

// One error-queue message as the kernel gives it: a report (origin, ICMP type and code,
// size) about a datagram to `to`, whose payload's start is quoted.
struct QueuedReport {
  sock_extended_err report{};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(sock_extended_err))] = {};
  sockaddr_storage to{};
  msghdr message{};

  QueuedReport(uint8_t origin, uint32_t info, const sockaddr_storage& destination, bool named = true)
      : to(destination) {
    const bool ipv6 = to.ss_family == AF_INET6;
    report.ee_errno = EMSGSIZE;
    report.ee_origin = origin;
    report.ee_type = origin == SO_EE_ORIGIN_ICMP ? 3 : origin == SO_EE_ORIGIN_ICMP6 ? 2 : 0;
    report.ee_code = origin == SO_EE_ORIGIN_ICMP ? 4 : 0;
    report.ee_info = info;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_len = CMSG_LEN(sizeof report);
    c->cmsg_level = ipv6 ? SOL_IPV6 : SOL_IP;
    c->cmsg_type = ipv6 ? IPV6_RECVERR : IP_RECVERR;
    std::memcpy(CMSG_DATA(c), &report, sizeof report);
    if (named) {
      message.msg_name = &to;
      message.msg_namelen = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }
  }
};

sockaddr_storage Peer(const char* address, uint16_t port) {
  sockaddr_storage peer{};
  if (std::strchr(address, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    return peer;
  }
  const sockaddr_in a = testsupport::Ipv4Address(address, port);
  std::memcpy(&peer, &a, sizeof a);
  return peer;
}

// The tunnel's header as a report quotes it: SPI, then the sequence number.
std::vector<uint8_t> Quote(uint32_t spi, uint32_t sequence, size_t length = 16) {
  std::vector<uint8_t> q(length, 0x5A);
  for (size_t i = 0; i < 4 && i < length; ++i) q[i] = static_cast<uint8_t>(spi >> (24 - 8 * i));
  for (size_t i = 0; i < 4 && i + 4 < length; ++i) q[i + 4] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
  return q;
}

constexpr uint32_t kOwnSpi = 0x11223344;
constexpr uint8_t kOwnSpiBytes[4] = {0x11, 0x22, 0x33, 0x44};

// A report of the path counts only when it is about a datagram the tunnel sent: to the
// gateway's address and port, with the tunnel's SPI and a sequence number sent lately.
// The kernel's refusal of a send counts as it stands.
TEST(NotePathReports, AnIcmpReportCountsOnlyWhenItQuotesADatagramTheTunnelSentLately) {
  struct Case {
    const char* name;
    uint8_t origin;
    const char* to;
    uint16_t port;
    bool named;
    std::vector<uint8_t> quoted;
    bool spiKnown;
    uint32_t path, link;  // noted
  } cases[] = {
      {"the last datagram sent", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 299), true, 1400, 0},
      {"one of the span before", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 100), true, 1400, 0},
      {"the header alone", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 299, 8), true, 1400, 0},
      {"a sequence not sent yet", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 300), true, 0, 0},
      {"a sequence long past", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 99), true, 0, 0},
      {"an SPI never sent", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(0x0BADC0DE, 299), true, 0, 0},
      {"a quote cut inside the header", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 299, 7),
       true, 0, 0},
      {"an old router's quote: nothing past the UDP header", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, {},
       true, 0, 0},
      {"to another port", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4501, true, Quote(kOwnSpi, 299), true, 0, 0},
      {"to another address", SO_EE_ORIGIN_ICMP, "198.51.100.8", 4500, true, Quote(kOwnSpi, 299), true, 0, 0},
      {"naming no destination", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, false, Quote(kOwnSpi, 299), true, 0, 0},
      {"before the tunnel's keys are known", SO_EE_ORIGIN_ICMP, "198.51.100.7", 4500, true, Quote(kOwnSpi, 299),
       false, 0, 0},
      {"a send the kernel refused", SO_EE_ORIGIN_LOCAL, "198.51.100.7", 4500, true, {}, false, 0, 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathMtuReports reports;
    if (c.spiKnown) reports.FollowAssociation(kOwnSpiBytes);
    // Sent so far: 0..99 in the first span, 100..199 in the second, 200..299 in the
    // third; the first is no longer kept.
    reports.sent().Note(100, 1000);
    reports.sent().Note(200, 1000 + kSentSequenceSpanMs);
    reports.sent().Note(300, 1000 + 2 * kSentSequenceSpanMs);
    QueuedReport queued(c.origin, 1400, Peer(c.to, c.port), c.named);
    NotePathReports(queued.message, c.quoted, Peer("198.51.100.7", 4500), &reports);
    const PathMtuReports::Noted noted = reports.Take();
    EXPECT_EQ(noted.path, c.path);
    EXPECT_EQ(noted.link, c.link);
    EXPECT_EQ(reports.ignored(), c.path == 0 && c.link == 0 ? 1u : 0u);
  }
}

// The gateway's address and port and the tunnel's SPI are compared whole: a report about
// a datagram that differs from the tunnel's in any one byte of them is passed over.
TEST(NotePathReports, EveryByteOfTheGatewaysAddressAndPortAndOfTheSpiIsCompared) {
  struct Family {
    const char* gateway;
    uint8_t origin;
  } families[] = {{"198.51.100.7", SO_EE_ORIGIN_ICMP}, {"2001:db8:99::7", SO_EE_ORIGIN_ICMP6}};
  for (const Family& f : families) {
    SCOPED_TRACE(f.gateway);
    const sockaddr_storage peer = Peer(f.gateway, 4500);
    const bool ipv6 = peer.ss_family == AF_INET6;
    // Where the address and the port lie in the socket address.
    const size_t addressAt = ipv6 ? offsetof(sockaddr_in6, sin6_addr) : offsetof(sockaddr_in, sin_addr);
    const size_t addressBytes = ipv6 ? 16 : 4;
    const size_t portAt = ipv6 ? offsetof(sockaddr_in6, sin6_port) : offsetof(sockaddr_in, sin_port);
    // Whether a report about a datagram to `to` quoting `quoted` counts.
    auto counts = [&](const sockaddr_storage& to, const std::vector<uint8_t>& quoted) {
      PathMtuReports reports;
      reports.FollowAssociation(kOwnSpiBytes);
      reports.sent().Note(10, 1000);
      QueuedReport queued(f.origin, 1400, to);
      NotePathReports(queued.message, quoted, peer, &reports);
      return reports.Take().path != 0;
    };
    ASSERT_TRUE(counts(peer, Quote(kOwnSpi, 9))) << "the tunnel's own datagram";
    auto changed = [&](size_t at) {
      sockaddr_storage to = peer;
      reinterpret_cast<uint8_t*>(&to)[at] ^= 0x01;
      return to;
    };
    for (size_t i = 0; i < addressBytes; ++i)
      EXPECT_FALSE(counts(changed(addressAt + i), Quote(kOwnSpi, 9))) << "address byte " << i;
    for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(counts(changed(portAt + i), Quote(kOwnSpi, 9))) << "port byte " << i;
    for (size_t i = 0; i < PathMtuReports::kSpiBytes; ++i)
      EXPECT_FALSE(counts(peer, Quote(kOwnSpi ^ (0x01000000u >> (8 * i)), 9))) << "SPI byte " << i;
  }
}

// Sequence numbers wrap: the last ones before the wrap and the first after it are both
// recent.
TEST(SentSequences, StayRecentAcrossTheWrapOfTheirNumbers) {
  SentSequences sent;
  sent.Note(0x7FFFFFF0u, 0);
  sent.Note(0xFFFFFFE0u, kSentSequenceSpanMs);
  sent.Note(0x10, 2 * kSentSequenceSpanMs);
  sent.Note(0x20, 3 * kSentSequenceSpanMs);
  EXPECT_TRUE(sent.Recent(0xFFFFFFF5u));
  EXPECT_TRUE(sent.Recent(0x1F));
  EXPECT_FALSE(sent.Recent(0x20));
  EXPECT_FALSE(sent.Recent(0xFFFFFF00u));
  // A note behind the last one takes nothing back.
  sent.Note(0x18, 3 * kSentSequenceSpanMs + 1);
  EXPECT_TRUE(sent.Recent(0x1F));
  EXPECT_FALSE(sent.Recent(0x20));
}

// A reconnect brings a new association whose sequence numbers start again at 0, however
// long the old one sent: its first datagram counts at once, the old one's no longer.
TEST(PathMtuReports, ANewAssociationStartsTheRecordOfSequencesSentAfresh) {
  PathMtuReports reports;
  reports.FollowAssociation(kOwnSpiBytes);
  // The old tunnel sent a long while, 100000 datagrams a span.
  for (uint32_t span = 1; span <= 10; ++span) reports.sent().Note(span * 100000, span * kSentSequenceSpanMs);
  ASSERT_TRUE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 999999)));
  // The same keys again, as a gateway may give them: only the sequence numbers tell.
  reports.FollowAssociation(kOwnSpiBytes);
  EXPECT_FALSE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 0))) << "nothing sent since the reconnect";
  EXPECT_FALSE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 999999))) << "the old tunnel's datagram";
  const uint64_t reconnected = 11 * kSentSequenceSpanMs;
  reports.sent().Note(1, reconnected);
  EXPECT_TRUE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 0))) << "the new tunnel's first datagram";
  EXPECT_FALSE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 1)));
  EXPECT_FALSE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 999999)));
  // Its record goes on as any tunnel's: spans later, its first datagrams are old.
  reports.sent().Note(50, reconnected + kSentSequenceSpanMs);
  reports.sent().Note(60, reconnected + 2 * kSentSequenceSpanMs);
  EXPECT_TRUE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 59)));
  EXPECT_FALSE(reports.QuotesOwnDatagram(Quote(kOwnSpi, 0)));
}

// Two reports before the session takes them: the smaller of each kind is what waits,
// whatever their order, and only a note that lowers it wakes the session.
TEST(PathMtuReports, TwoNotesBeforeATakeLeaveTheSmallerOfEachKind) {
  for (bool smallerFirst : {true, false}) {
    SCOPED_TRACE(smallerFirst ? "smaller first" : "larger first");
    PathMtuReports reports;
    reports.NotePath(smallerFirst ? 1300 : 1400);
    EXPECT_TRUE(reports.noted().Wait(0));
    reports.NotePath(smallerFirst ? 1400 : 1300);
    EXPECT_EQ(reports.noted().Wait(0), !smallerFirst) << "woke for a note that lowered nothing, or slept";
    reports.NoteLink(1480);
    reports.NoteLink(1450);
    const PathMtuReports::Noted noted = reports.Take();
    EXPECT_EQ(noted.path, 1300u);
    EXPECT_EQ(noted.link, 1450u);
    const PathMtuReports::Noted again = reports.Take();
    EXPECT_EQ(again.path, 0u);
    EXPECT_EQ(again.link, 0u);
  }
}

// An error-queue message is read only as far as its control bytes arrived: a control
// message that claims more than is left is not read, whatever it claims.
TEST(NotePathReports, ReadsOnlyTheControlBytesThatArrived) {
  sock_extended_err tooBig{};
  tooBig.ee_errno = EMSGSIZE;
  tooBig.ee_origin = SO_EE_ORIGIN_LOCAL;
  tooBig.ee_info = 1400;
  const size_t whole = CMSG_LEN(sizeof tooBig);
  struct Case {
    const char* name;
    size_t arrived;  // bytes of control that arrived (the buffer holds no more)
    uint32_t linkMtu;
  } cases[] = {
      {"a whole report", whole, 1400},
      {"a report cut inside its data", whole - 4, 0},
      {"only the header of a report", sizeof(cmsghdr), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as large as what arrived: a read past it is a read past the buffer.
    std::vector<uint8_t> control(c.arrived);
    cmsghdr header{};
    header.cmsg_len = whole;
    header.cmsg_level = SOL_IP;
    header.cmsg_type = IP_RECVERR;
    std::memcpy(control.data(), &header, sizeof header);
    std::memcpy(control.data() + sizeof header, &tooBig, std::min(sizeof tooBig, c.arrived - sizeof header));
    msghdr message{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    PathMtuReports reports;
    NotePathReports(message, {}, Peer("198.51.100.7", 4500), &reports);
    EXPECT_EQ(reports.Take().link, c.linkMtu);
  }
}

// An ICMP "fragmentation needed" with nextHopMtu about a UDP datagram from `from` to
// `to` (DF, 1500 bytes long), quoting its UDP header and then `quoted`: the ICMP
// message, for a raw socket to send.
std::vector<uint8_t> FragmentationNeeded(const sockaddr_in& from, const sockaddr_in& to, uint16_t nextHopMtu,
                                         const std::vector<uint8_t>& quoted) {
  std::vector<uint8_t> m = {3, 4, 0, 0, 0, 0, static_cast<uint8_t>(nextHopMtu >> 8), static_cast<uint8_t>(nextHopMtu)};
  const uint8_t inner[20] = {0x45, 0, 0x05, 0xDC, 0, 1, 0x40, 0, 64, IPPROTO_UDP};
  m.insert(m.end(), inner, inner + 20);
  std::memcpy(&m[8 + 12], &from.sin_addr, 4);
  std::memcpy(&m[8 + 16], &to.sin_addr, 4);
  uint8_t udp[8] = {0, 0, 0, 0, 0x05, 0xC8, 0, 0};
  std::memcpy(udp, &from.sin_port, 2);
  std::memcpy(udp + 2, &to.sin_port, 2);
  m.insert(m.end(), udp, udp + 8);
  m.insert(m.end(), quoted.begin(), quoted.end());
  uint32_t sum = 0;
  for (size_t i = 0; i < m.size(); i += 2) sum += (m[i] << 8) | (i + 1 < m.size() ? m[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  m[2] = static_cast<uint8_t>(~sum >> 8);
  m[3] = static_cast<uint8_t>(~sum);
  return m;
}

// Reports as the kernel queues them for the tunnel's socket, each checked against what
// it quotes itself: one that quotes nothing past the UDP header (an old router's) after
// one that quoted the tunnel's datagram is passed over, not taken for its neighbour.
TEST(DrainSocketReports, EachReportIsCheckedAgainstTheBytesItQuotesItself) {
  REQUIRE_NETWORK_NAMESPACE();
  const uint16_t savedPort = udpDataPort;
  const TunnelSettingsRecord saved = tunnelSettings;
  tunnelSettings.udpOpenSettleMs = 0;
  platform::UniqueFd gateway(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  udpDataPort = testsupport::BindLoopback(gateway.get(), AF_INET);
  ASSERT_NE(udpDataPort, 0);
  std::strcpy(localAddress, "127.0.0.1");
  RawUdpSocketPtr raw = RawUdpOpen("127.0.0.1", nullptr);
  ASSERT_TRUE(raw);
  ASSERT_EQ(GetRandPort(raw.get()), 1);
  const sockaddr_in client = testsupport::Ipv4Address("127.0.0.1", udpSourcePort);
  const sockaddr_in toGateway = testsupport::Ipv4Address("127.0.0.1", udpDataPort);
  // Reports come from an address of their own, as a router's would.
  ASSERT_EQ(testsupport::RunIp("addr add 192.0.2.1/32 dev lo"), 0);
  platform::UniqueFd router(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  ASSERT_TRUE(router.valid());
  const sockaddr_in routerAddress = testsupport::Ipv4Address("192.0.2.1", 0);
  ASSERT_EQ(::bind(router.get(), reinterpret_cast<const sockaddr*>(&routerAddress), sizeof routerAddress), 0);
  const std::vector<uint8_t> reports[] = {FragmentationNeeded(client, toGateway, 1400, Quote(kOwnSpi, 5)),
                                          FragmentationNeeded(client, toGateway, 1300, {})};
  for (const std::vector<uint8_t>& m : reports)
    ASSERT_EQ(::sendto(router.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client),
              static_cast<ssize_t>(m.size()));
  PathMtuReports noted;
  noted.FollowAssociation(kOwnSpiBytes);
  noted.sent().Note(10, 1000);
  // Both reports wait on the error queue for one drain (loopback delivers them as they
  // are sent; the pause only lets a slow machine catch up).
  ASSERT_TRUE(Shows(raw->socket.get(), POLLERR, 5000)) << "no report reached the socket";
  platform::SleepMs(100);
  int read = DrainSocketReports(raw->socket.get(), &noted);
  for (uint64_t until = platform::TickCount64() + 5000; read < 2 && platform::TickCount64() < until;)
    if (Shows(raw->socket.get(), POLLERR, 100)) read += DrainSocketReports(raw->socket.get(), &noted);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(noted.Take().path, 1400u) << "the report that quotes nothing counted";
  EXPECT_EQ(noted.ignored(), 1u);
  udpDataPort = savedPort;
  tunnelSettings = saved;
}

// A router beyond the first link, with a narrower link behind it, as the kernel meets
// it: each large datagram goes out whole (what the kernel learnt of the path limits
// nothing) and comes back as a report, noted as the path's when it is about one of the
// tunnel's datagrams and passed over when not, without waking the receive; a datagram
// larger than the first link is refused, and the link's MTU noted.
TEST(RawUdpSocketOnANarrowPath, ReportsOfTheTunnelsOwnDatagramsAreNotedOthersPassedOverAndNoReceiveWakes) {
  REQUIRE_NETWORK_NAMESPACE();
  ASSERT_TRUE(testsupport::AddPhysicalNetwork(true));
  testsupport::NarrowRouter router(1400, true);
  ASSERT_TRUE(router.ok());
  const uint16_t savedPort = udpDataPort;
  const TunnelSettingsRecord saved = tunnelSettings;
  tunnelSettings.udpOpenSettleMs = 0;
  udpDataPort = 4500;
  struct Case {
    const char* gateway;
    const char* local;
  } cases[] = {{"198.51.100.7", "192.0.2.10"}, {"2001:db8:99::7", "2001:db8:1::10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway);
    ASSERT_EQ(testsupport::RunIp("link set phys mtu 1500"), 0);
    std::strcpy(localAddress, c.local);
    PathMtuReports reports;
    reports.FollowAssociation(kOwnSpiBytes);
    UdpReceiveEvent event(&reports);
    RawUdpSocketPtr raw = RawUdpOpen(c.gateway, &event);
    ASSERT_TRUE(raw);
    ASSERT_EQ(GetRandPort(raw.get()), 1);
    ASSERT_EQ(DisableUdpConnReset(raw.get()), 1);
    ASSERT_EQ(RawUdpBeginRecv(raw.get()), 1);
    platform::Waitable* list[2] = {&event, &reports.noted()};
    // Waits for reports up to ms; whether the receive woke meanwhile.
    auto receiveWoke = [&](uint32_t ms) {
      const uint64_t until = platform::TickCount64() + ms;
      for (uint64_t now; (now = platform::TickCount64()) < until;) {
        const int woke = platform::WaitForAny(list, static_cast<uint32_t>(until - now));
        if (woke == 0) return true;
        if (woke != 1) break;
      }
      return false;
    };
    for (uint32_t sequence = 1; sequence <= 2; ++sequence) {
      SCOPED_TRACE(sequence);
      std::vector<uint8_t> large = Quote(kOwnSpi, sequence, 1450);
      reports.sent().Note(sequence + 1, platform::TickCount64());
      ASSERT_EQ(RawUdpSend(raw.get(), large.data(), static_cast<uint32_t>(large.size())), 1)
          << "the kernel's learnt path MTU stopped the send";
      EXPECT_FALSE(receiveWoke(500)) << "the report woke the receive";
      EXPECT_EQ(reports.Take().path, 1400u);
    }
    std::vector<uint8_t> stranger = Quote(0x0BADC0DE, 2, 1450);
    ASSERT_EQ(RawUdpSend(raw.get(), stranger.data(), static_cast<uint32_t>(stranger.size())), 1);
    EXPECT_FALSE(receiveWoke(500));
    EXPECT_EQ(reports.Take().path, 0u) << "a report of another's datagram counted";
    EXPECT_EQ(reports.ignored(), 1u);
    // A first link narrower than the datagram: the kernel refuses it itself.
    ASSERT_EQ(testsupport::RunIp("link set phys mtu 1300"), 0);
    std::vector<uint8_t> tooLarge = Quote(kOwnSpi, 3, 1450);
    EXPECT_EQ(RawUdpSend(raw.get(), tooLarge.data(), static_cast<uint32_t>(tooLarge.size())), 0);
    EXPECT_FALSE(receiveWoke(500));
    EXPECT_EQ(reports.Take().link, 1300u);
  }
  ASSERT_EQ(testsupport::RunIp("link set phys mtu 1500"), 0);
  udpDataPort = savedPort;
  tunnelSettings = saved;
}

// The one datagram the kernel may fragment, over a path narrower than it (the loopback
// at 1280): where a plain send is refused, it goes out in fragments and arrives whole;
// the socket's own modes come back after it, so the next plain send is refused again.
TEST(RawUdpSocketFragmentable, ADatagramTooLargeForThePathArrivesWholeAndTheSocketKeepsDf) {
  REQUIRE_NETWORK_NAMESPACE();
  ASSERT_EQ(testsupport::RunIp("link set lo mtu 1280"), 0);
  const uint16_t savedPort = udpDataPort;
  const TunnelSettingsRecord saved = tunnelSettings;
  tunnelSettings.udpOpenSettleMs = 0;
  struct Case {
    int family;
    const char* address;
    int level, option;
    const char* fragmentsCreated;
  } cases[] = {{AF_INET, "127.0.0.1", IPPROTO_IP, IP_MTU_DISCOVER, "FragCreates"},
               {AF_INET6, "::1", IPPROTO_IPV6, IPV6_MTU_DISCOVER, "Ip6FragCreates"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    platform::UniqueFd gateway(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    udpDataPort = testsupport::BindLoopback(gateway.get(), c.family);
    ASSERT_NE(udpDataPort, 0);
    std::strcpy(localAddress, c.address);
    RawUdpSocketPtr raw = RawUdpOpen(c.address, nullptr);
    ASSERT_TRUE(raw);
    ASSERT_EQ(GetRandPort(raw.get()), 1);
    ASSERT_EQ(RawUdpBeginRecv(raw.get()), 1);
    int before = -1;
    socklen_t size = sizeof before;
    ASSERT_EQ(::getsockopt(raw->socket.get(), c.level, c.option, &before, &size), 0);
    std::vector<uint8_t> large(1400);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13);

    ASSERT_EQ(RawUdpSend(raw.get(), large.data(), static_cast<uint32_t>(large.size())), 0)
        << "the kernel sent a datagram larger than the path";
    const uint64_t created = testsupport::IpStatistic(c.fragmentsCreated);
    const std::span<const uint8_t> one[1] = {large};
    bool sent = false;
    EXPECT_EQ(RawUdpSendFragmentable(raw.get(), one, &sent), 1u);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(Shows(gateway.get(), POLLIN, 5000));
    std::vector<uint8_t> received(2048);
    received.resize(static_cast<size_t>(std::max<ssize_t>(::recv(gateway.get(), received.data(), received.size(), 0), 0)));
    EXPECT_EQ(received, large);
    EXPECT_GE(testsupport::IpStatistic(c.fragmentsCreated), created + 2) << "it was not fragmented";

    int after = -1;
    ASSERT_EQ(::getsockopt(raw->socket.get(), c.level, c.option, &after, &size), 0);
    EXPECT_EQ(after, before);
    EXPECT_EQ(RawUdpSend(raw.get(), large.data(), static_cast<uint32_t>(large.size())), 0)
        << "the socket was left fragmenting";
  }
  udpDataPort = savedPort;
  tunnelSettings = saved;
}

}  // namespace
