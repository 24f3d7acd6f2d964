/*
 * Tests the DNS relay, which listens on 127.0.1.x and forwards each asker's queries upstream
 * through a session socket of that asker's own, sending the answers back from the relay address. A
 * local UDP server echoes each query with its source port appended, so the port in an answer tells
 * which session socket forwarded it. The fixture picks a free relay port and, after each test,
 * restores ports, idle time and TunnelInfo and closes the log. Cases cover out-of-order answers,
 * session reuse, idle and least-recently-used replacement, port sharing by another user, stop and
 * restart, unusable servers and oversize queries.
 */
#include "client/net/dns_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "support/loopback_socket.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

namespace {

constexpr int kAnswerWaitMs = 5000;

// Owns one descriptor and closes it on destruction; a move leaves the source at -1, so only one
// owner closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd UdpSocket(const char* ip, uint16_t port = 0) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testsupport::Ipv4Address(ip, port);
  // A failed bind returns an empty Fd and the socket closes with fd.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port of 127.0.1.1 that nothing uses at the moment.
uint16_t FreeRelayPort() {
  // Binding port 0 lets the kernel choose a port; the probe closes on return, leaving the port
  // unused.
  Fd probe = UdpSocket("127.0.1.1");
  return LocalPort(probe.get());
}

// The relay thread binds its socket after its start returns: wait until the kernel
// lists a socket bound to the relay's address and port.
bool RelayListening(const char* relayIp) {
  in_addr a{};
  ::inet_pton(AF_INET, relayIp, &a);
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, dnsRelayPort);  // as /proc shows it
  // Up to 500 tries of 10 ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (testsupport::ReadFileBytes("/proc/net/udp").find(local) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A DNS server of the test's own on 127.0.0.1. Each answer is the query followed by
// the port the query came from (so a test sees which session socket asked). In
// batch mode it holds that many queries and answers them in reverse order.
class TestDnsServer {
 public:
  explicit TestDnsServer(size_t batch = 1) : batch_(batch), sock_(UdpSocket("127.0.0.1")) {
    ::pipe(stop_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestDnsServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return LocalPort(sock_.get()); }
  size_t queries() const { return queries_; }

 private:
  struct Held {
    sockaddr_in from;
    std::string data;
  };
  void Run() {
    std::vector<Held> held;
    for (;;) {
      pollfd p[2] = {{sock_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Ends on a poll error or on the stop byte, even if a query is waiting as well.
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      char buf[4096];
      Held h{};
      socklen_t len = sizeof h.from;
      ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&h.from), &len);
      // Empty or failed reads are skipped and not counted.
      if (n <= 0) continue;
      ++queries_;
      h.data.assign(buf, static_cast<size_t>(n));
      const uint16_t port = ntohs(h.from.sin_port);
      h.data += std::to_string(port);
      held.push_back(h);
      // Answers go out only once batch queries are held, newest first.
      if (held.size() < batch_) continue;
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        ::sendto(sock_.get(), it->data.data(), it->data.size(), 0, reinterpret_cast<sockaddr*>(&it->from),
                 sizeof it->from);
      held.clear();
    }
  }
  size_t batch_;
  Fd sock_;
  int stop_[2] = {-1, -1};
  // Atomic because the server thread counts while the test reads.
  std::atomic<size_t> queries_{0};
  std::thread thread_;
};

// A program asking the relay from a port of its own.
class Asker {
 public:
  Asker() : sock_(UdpSocket("127.0.0.1")) {}
  void Send(const char* relayIp, const std::string& query) {
    sockaddr_in to = testsupport::Ipv4Address(relayIp, dnsRelayPort);
    ::sendto(sock_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The answer, and where it came from; empty when none came in time.
  std::string Receive(sockaddr_in* from = nullptr, int waitMs = kAnswerWaitMs) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return {};
    char buf[4096];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (from) *from = src;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::string Ask(const std::string& query, const char* relayIp = "127.0.1.1") {
    Send(relayIp, query);
    return Receive();
  }
  // The upstream port the server saw for a query answered as Ask gives it.
  static std::string UpstreamPort(const std::string& query, const std::string& answer) {
    // Gives the text after the query only when the answer starts with the query and is longer;
    // anything else gives empty, which the tests treat as no forwarded answer.
    return answer.size() > query.size() && answer.compare(0, query.size(), query) == 0
               ? answer.substr(query.size())
               : std::string();
  }

 private:
  Fd sock_;
};

class DnsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenLogFiles(tree.path());
    // Each test gets a free relay port; TearDown sets it back to kDnsPort.
    dnsRelayPort = FreeRelayPort();
    ASSERT_NE(dnsRelayPort, 0);
    dnsSessionIdleSeconds = kDnsSessionIdleSeconds;
  }
  void TearDown() override {
    StopDnsRelays();
    dnsRelayPort = kDnsPort;
    dnsUpstreamPort = kDnsPort;
    dnsSessionIdleSeconds = kDnsSessionIdleSeconds;
    TunnelInfo.dnsCount = 0;
    std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
    CloseLogFiles();
  }
  void Start(TestDnsServer& server) {
    dnsUpstreamPort = server.port();
    ASSERT_TRUE(StartDnsRelay(0, "127.0.0.1"));
    ASSERT_TRUE(RelayListening("127.0.1.1")) << ClientLog();
  }
  // The two DNS servers the gateway granted.
  static void GrantServers(const char* first, const char* second) {
    TunnelInfo.dnsCount = 2;
    std::strcpy(TunnelInfo.dnsServers[0], first);
    std::strcpy(TunnelInfo.dnsServers[1], second);
  }
  // The client log is UTF-16LE and is converted before it is searched.
  std::string ClientLog() { return testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File("client.log"))); }
  testsupport::TempTree tree;
};

TEST_F(DnsRelayTest, QueryIsForwardedAndTheAnswerComesBackFromTheRelayAddress) {
  TestDnsServer server;
  Start(server);
  Asker asker;
  asker.Send("127.0.1.1", "query-a");
  sockaddr_in from{};
  const std::string answer = asker.Receive(&from);
  ASSERT_FALSE(Asker::UpstreamPort("query-a", answer).empty()) << answer;
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  // The answer's source must be the relay's address and port, not the session socket's.
  EXPECT_STREQ(ip, "127.0.1.1");
  EXPECT_EQ(ntohs(from.sin_port), dnsRelayPort);
}

TEST_F(DnsRelayTest, AskersGetTheirOwnAnswersWhenTheServerAnswersOutOfOrder) {
  constexpr size_t kAskers = 5;
  TestDnsServer server(kAskers);  // holds all five queries, answers the last one first
  Start(server);
  std::vector<Asker> askers(kAskers);
  for (size_t i = 0; i < kAskers; ++i) askers[i].Send("127.0.1.1", "asker-" + std::to_string(i) + "?");
  std::set<std::string> upstreamPorts;
  for (size_t i = 0; i < kAskers; ++i) {
    const std::string query = "asker-" + std::to_string(i) + "?";
    const std::string answer = askers[i].Receive();
    const std::string port = Asker::UpstreamPort(query, answer);
    EXPECT_FALSE(port.empty()) << "asker " << i << " got '" << answer << "'";
    upstreamPorts.insert(port);
  }
  // Every asker was forwarded from a socket of its own.
  EXPECT_EQ(upstreamPorts.size(), kAskers);
}

TEST_F(DnsRelayTest, SecondQueryWhileTheFirstIsOutstandingGetsBothAnswers) {
  TestDnsServer server(2);  // answers the second query first
  Start(server);
  Asker asker;
  asker.Send("127.0.1.1", "first");
  asker.Send("127.0.1.1", "second");
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    const std::string answer = asker.Receive();
    for (const char* query : {"first", "second"})
      if (!Asker::UpstreamPort(query, answer).empty()) answered.insert(query);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"first", "second"}));
}

TEST_F(DnsRelayTest, OneAskerKeepsItsSessionSocketWhileItIsInUse) {
  TestDnsServer server;
  Start(server);
  Asker asker;
  // Two asks in turn from one socket must go out through the same upstream port.
  const std::string first = Asker::UpstreamPort("q1", asker.Ask("q1"));
  const std::string second = Asker::UpstreamPort("q2", asker.Ask("q2"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST_F(DnsRelayTest, AnotherUserCannotShareTheSocketThatForwardsAQuery) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TestDnsServer server;
  Start(server);
  Asker asker;
  const std::string port = Asker::UpstreamPort("q1", asker.Ask("q1"));
  ASSERT_FALSE(port.empty());
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    // The other user's program binds the session socket's port every way that shares a
    // port, connected to the server as the session socket is, and keeps it meanwhile.
    testsupport::UserProcess other(testsupport::kOtherUser, [&] {
      // static, so the lambda's return does not close the socket.
      static Fd sharer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int on = 1;
      ::setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(sharer.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in at = testsupport::Ipv4Address(address, static_cast<uint16_t>(std::stoi(port)));
      sockaddr_in dns = testsupport::Ipv4Address("127.0.0.1", server.port());
      return ::bind(sharer.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                     ::connect(sharer.get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns) == 0
                 ? 1
                 : 0;
    });
    // The bind-and-connect must fail at both addresses, and the session must keep its port
    // afterwards.
    EXPECT_EQ(other.result(), 0) << address << ": the other user shares port " << port;
    EXPECT_EQ(Asker::UpstreamPort("q2", asker.Ask("q2")), port) << address;
  }
}

TEST_F(DnsRelayTest, IdleSessionIsReplacedAfterAWakeUpFoundItAged) {
  // One-second idle limit; the wait below is more than two seconds.
  dnsSessionIdleSeconds = 1;
  TestDnsServer server;
  Start(server);
  Asker idle, other;
  const std::string before = Asker::UpstreamPort("q1", idle.Ask("q1"));
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // more than one whole second idle
  ASSERT_FALSE(other.Ask("wake").empty());                       // a wake-up ages the idle session out
  const std::string after = Asker::UpstreamPort("q2", idle.Ask("q2"));
  ASSERT_FALSE(after.empty());
  EXPECT_NE(before, after);
}

TEST_F(DnsRelayTest, SixtyThirdAskerReplacesTheLeastRecentlyUsedSession) {
  TestDnsServer server;
  Start(server);
  // One more asker than the session limit; asks go one at a time, so order of use equals index
  // order.
  constexpr size_t kAskers = kDnsMaxSessions + 1;
  std::vector<Asker> askers(kAskers);
  std::vector<std::string> ports(kAskers);
  for (size_t i = 0; i < kAskers; ++i) {
    const std::string query = "n" + std::to_string(i);
    ports[i] = Asker::UpstreamPort(query, askers[i].Ask(query));
    ASSERT_FALSE(ports[i].empty()) << "asker " << i;
  }
  // The newest asker still has its session; the least recently used one lost it.
  EXPECT_EQ(Asker::UpstreamPort("again", askers[kAskers - 1].Ask("again")), ports[kAskers - 1]);
  // Asker 0 is the least recently used, so its session was dropped for the last asker and it now
  // gets a new port.
  const std::string oldest = Asker::UpstreamPort("again", askers[0].Ask("again"));
  ASSERT_FALSE(oldest.empty());
  EXPECT_NE(oldest, ports[0]);
}

TEST_F(DnsRelayTest, StopEndsTheRelayThreadsAndRelaysCanStartAgain) {
  TestDnsServer server;
  dnsUpstreamPort = server.port();
  GrantServers("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(StartDnsRelays());
  ASSERT_TRUE(RelayListening("127.0.1.1"));
  ASSERT_TRUE(RelayListening("127.0.1.2"));
  Asker asker;
  ASSERT_FALSE(asker.Ask("one", "127.0.1.1").empty());
  ASSERT_FALSE(asker.Ask("two", "127.0.1.2").empty());
  StopDnsRelays();
  EXPECT_FALSE(DnsRelayRunning(0));
  EXPECT_FALSE(DnsRelayRunning(1));
  EXPECT_NE(ClientLog().find("DNS Listening Thread EXIT"), std::string::npos);
  asker.Send("127.0.1.1", "three");
  // After the stop, no answer comes within 300 ms.
  EXPECT_TRUE(asker.Receive(nullptr, 300).empty());

  // A stopped relay can start again under the same index.
  ASSERT_TRUE(StartDnsRelay(0, "127.0.0.1"));
  ASSERT_TRUE(RelayListening("127.0.1.1"));
  EXPECT_FALSE(asker.Ask("four", "127.0.1.1").empty());
}

TEST_F(DnsRelayTest, FirstServerUnsetOnlyTheSecondRelayRuns) {
  TestDnsServer server;
  dnsUpstreamPort = server.port();
  GrantServers("0.0.0.0", "127.0.0.1");
  ASSERT_TRUE(StartDnsRelays());
  EXPECT_FALSE(DnsRelayRunning(0));
  EXPECT_TRUE(DnsRelayRunning(1));
  ASSERT_TRUE(RelayListening("127.0.1.2"));
  Asker asker;
  EXPECT_FALSE(asker.Ask("second", "127.0.1.2").empty());
}

TEST_F(DnsRelayTest, ServersThatAreNotIpv4StartNoRelay) {
  // Neither server is an IPv4 address, so no relay starts and the call returns false.
  GrantServers("fd00::53", "not an address");
  EXPECT_FALSE(StartDnsRelays());
  EXPECT_FALSE(DnsRelayRunning(0));
  EXPECT_FALSE(DnsRelayRunning(1));
}

// A relay that cannot listen does not end on its own: its thread waits for its stop
// event, as every relay thread does, and ends on it.
TEST_F(DnsRelayTest, RelayWhoseListenPortIsTakenWaitsForItsStopEvent) {
  Fd blocker = UdpSocket("127.0.1.1", dnsRelayPort);  // no address reuse: the relay's bind fails
  ASSERT_GE(blocker.get(), 0);
  TestDnsServer server;
  dnsUpstreamPort = server.port();
  ASSERT_TRUE(StartDnsRelay(0, "127.0.0.1"));
  // Waits about five seconds at most for the bind failure to reach the log.
  for (int i = 0; i < 500 && ClientLog().find("bind() failed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(ClientLog().find("bind() failed"), std::string::npos) << ClientLog();
  // Join(300) returning false means the thread was still running after 300 ms.
  EXPECT_FALSE(dnsRelays[0].thread->Join(300)) << "the thread ended without its stop event";
  EXPECT_TRUE(DnsRelayRunning(0));
  EXPECT_EQ(ClientLog().find("DNS Listening Thread EXIT"), std::string::npos);
  StopDnsRelay(0);
  EXPECT_FALSE(DnsRelayRunning(0));
  EXPECT_NE(ClientLog().find("DNS Listening Thread EXIT"), std::string::npos) << ClientLog();
}

TEST_F(DnsRelayTest, QueriesTooBigForTheBufferAreDropped) {
  TestDnsServer server;
  Start(server);
  Asker asker;
  // One byte over the buffer; afterwards the small query must still be answered.
  asker.Send("127.0.1.1", std::string(kDnsBufferSize + 1, 'x'));
  EXPECT_FALSE(Asker::UpstreamPort("small", asker.Ask("small")).empty());
  // The server saw one query, so the oversize one never reached it.
  EXPECT_EQ(server.queries(), 1u);
}

}  // namespace
