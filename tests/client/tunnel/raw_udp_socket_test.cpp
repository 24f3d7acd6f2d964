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

// An error-queue message is read only as far as its control bytes arrived: a control
// message that claims more than is left is not read, whatever it claims.
TEST(NotePathReports, ReadsOnlyTheControlBytesThatArrived) {
  sock_extended_err tooBig{};
  tooBig.ee_errno = EMSGSIZE;
  tooBig.ee_origin = SO_EE_ORIGIN_ICMP;
  tooBig.ee_type = 3;
  tooBig.ee_code = 4;
  tooBig.ee_info = 1400;
  const size_t whole = CMSG_LEN(sizeof tooBig);
  struct Case {
    const char* name;
    size_t arrived;  // bytes of control that arrived (the buffer holds no more)
    uint32_t pathMtu;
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
    NotePathReports(message, &reports);
    EXPECT_EQ(reports.Take(), c.pathMtu);
  }
}

// A router beyond the first link, with a narrower link behind it: the socket's first
// large datagram goes out whole and comes back as a report, which is noted without
// waking the receive; the next one the kernel refuses itself instead of fragmenting
// it, and that is noted too.
TEST(RawUdpSocketOnANarrowPath, TheRoutersReportAndTheRefusedSendAreNotedAndNoReceiveWakes) {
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
    std::strcpy(localAddress, c.local);
    PathMtuReports reports;
    UdpReceiveEvent event(&reports);
    RawUdpSocketPtr raw = RawUdpOpen(c.gateway, &event);
    ASSERT_TRUE(raw);
    ASSERT_EQ(GetRandPort(raw.get()), 1);
    ASSERT_EQ(DisableUdpConnReset(raw.get()), 1);
    ASSERT_EQ(RawUdpBeginRecv(raw.get()), 1);
    const std::vector<uint8_t> large(1450, 0x61);
    ASSERT_EQ(RawUdpSend(raw.get(), large.data(), static_cast<uint32_t>(large.size())), 1);
    platform::Waitable* list[2] = {&event, &reports.noted()};
    EXPECT_EQ(platform::WaitForAny(list, 5000), 1) << "the report woke the receive, or never came";
    EXPECT_EQ(reports.Take(), 1400u);
    EXPECT_EQ(RawUdpSend(raw.get(), large.data(), static_cast<uint32_t>(large.size())), 0)
        << "the kernel sent a datagram larger than the path it knows";
    EXPECT_EQ(reports.Take(), 1400u);
    // The refused send is reported on the error queue as well; no report wakes the
    // receive.
    int woke = 1;
    for (int i = 0; i < 10 && woke == 1; ++i) {
      woke = platform::WaitForAny(list, 200);
      if (woke == 1) {
        EXPECT_EQ(reports.Take(), 1400u);
      }
    }
    EXPECT_EQ(woke, platform::kWaitTimeout) << "the receive woke for a report";
  }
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
    EXPECT_EQ(RawUdpSendFragmentable(raw.get(), large.data(), static_cast<uint32_t>(large.size())), 1);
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
