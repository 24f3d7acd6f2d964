// Resolving and connecting to the gateway, and the addresses recorded on the way.
#include "client/tunnel/gateway_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/net/route_library.h"
#include "client/tunnel/control_channel.h"
#include "platform/event.h"
#include "platform/unique_fd.h"
#include "support/loopback_socket.h"
#include "support/silent_listener.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

namespace {

using testsupport::LoopbackListener;
using testsupport::TempTree;

// Writes the host into both gatewayConnection and ClientSettings, because legacy mode reads the
// settings copy. The memset and strncpy with size minus one keep a NUL at the end even for an
// overlong host.
void SetHost(const char* host, uint16_t port) {
  std::memset(gatewayConnection.host, 0, sizeof gatewayConnection.host);
  std::strncpy(gatewayConnection.host, host, sizeof gatewayConnection.host - 1);
  gatewayConnection.port = port;
  std::memset(ClientSettings.host, 0, sizeof ClientSettings.host);
  std::strncpy(ClientSettings.host, host, sizeof ClientSettings.host - 1);
  ClientSettings.port = port;
}

class GatewayConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // ConnectToServer records the gateway's and the local address in these globals, and clearing
    // them first means each test's checks see only its own connect.
    std::memset(ClientSettings.gatewayAddress, 0, sizeof ClientSettings.gatewayAddress);
    std::memset(localAddress, 0, sizeof localAddress);
  }
  // legacyMode is a global, so it is reset here and cannot change the tests after the legacy one.
  void TearDown() override { legacyMode = 0; }
  // The socket ConnectToServer makes for the host set, owned by the test.
  static platform::UniqueFd Connect() {
    int socket = kInvalidSocket;
    // ConnectToServer reports the socket through the out parameter, and on failure it writes
    // kInvalidSocket there. UniqueFd then owns whatever came back.
    gatewayConnection.ConnectToServer(&socket);
    return platform::UniqueFd(socket);
  }
  std::string ClientLog() const { return log.Text(); }
  std::string UserLog() const { return log.UserText(); }
  TempTree tree;
  testsupport::ClientLog log{tree};
};

TEST_F(GatewayConnection, NumericIpv4HostConnectsAndRecordsBothAddresses) {
  LoopbackListener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  SetHost("127.0.0.1", listener.port());
  ASSERT_TRUE(Connect().valid());
  EXPECT_STREQ(ClientSettings.gatewayAddress, "127.0.0.1");
  EXPECT_STREQ(localAddress, "127.0.0.1");
  // The local address is also written to the client log.
  EXPECT_NE(ClientLog().find("client_ip: 127.0.0.1"), std::string::npos);
}

TEST_F(GatewayConnection, BracketedIpv6LiteralIsResolvedWithoutItsBrackets) {
  LoopbackListener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  SetHost("[::1]", listener.port());
  ASSERT_TRUE(Connect().valid());
  // The brackets are stripped before resolving, and the recorded gateway address carries none.
  EXPECT_STREQ(ClientSettings.gatewayAddress, "::1");
  EXPECT_STREQ(localAddress, "::1");
  EXPECT_EQ(gatewayConnection.serverAddress.base.sa_family, AF_INET6);
}

TEST_F(GatewayConnection, RefusedConnectionIsReportedWithTheSocketsCode) {
  const uint16_t port = testsupport::UnusedLoopbackPort(SOCK_STREAM);
  ASSERT_NE(port, 0);
  SetHost("127.0.0.1", port);
  // 12345 is a sentinel that the failure must overwrite with kInvalidSocket.
  int socket = 12345;
  gatewayConnection.ConnectToServer(&socket);
  EXPECT_EQ(socket, kInvalidSocket);
  // The same error code goes to both the client log and the user's log.
  EXPECT_NE(ClientLog().find("ConnectServer: Failed to connect to server: 10061"), std::string::npos);
  EXPECT_NE(UserLog().find("Connection to the server failed: 10061"), std::string::npos) << UserLog();
}

TEST_F(GatewayConnection, TheSocketIsNonBlockingForItsWholeLife) {
  LoopbackListener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  SetHost("127.0.0.1", listener.port());
  const platform::UniqueFd socket = Connect();
  ASSERT_TRUE(socket.valid());
  // O_NONBLOCK is still set after the connect has completed.
  EXPECT_NE(::fcntl(socket.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The gateway may close the control connection while a thread still writes on it (an
// access log line, a keep-alive): that write fails, and the client lives on.
TEST_F(GatewayConnection, AWriteAfterTheGatewayClosedTheConnectionFailsInsteadOfEndingTheClient) {
  ::signal(SIGPIPE, SIG_DFL);
  // With SIGPIPE at its default, a flagless send that raised it would end the whole test process,
  // so the checks below are reached only if this socket keeps the signal from being raised.
  LoopbackListener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  SetHost("127.0.0.1", listener.port());
  const platform::UniqueFd socket = Connect();
  ASSERT_TRUE(socket.valid());
  ::close(::accept(listener.fd(), nullptr, nullptr));
  const char line[] = "a line after the close";
  ssize_t sent = 0;
  // The first sends can still land in the socket buffer before the peer's reset arrives, so up to
  // 100 tries are made, 10 ms apart, until one fails.
  for (int i = 0; i < 100 && sent >= 0; ++i) {
    sent = ::send(socket.get(), line, sizeof line, 0);
    if (sent >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(sent, 0) << "the closed connection kept taking data";
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
}

// A gateway whose SYNs go unanswered: the connect ends at the stall limit, or at once
// when the session is told to stop, each reported as a failed connect.
TEST_F(GatewayConnection, AConnectThatIsNeverAnsweredEndsAtTheLimitOrOnTheStopEvent) {
  struct Case {
    const char* name;
    uint32_t limitMs;
    bool stop;
    const char* code;
  };
  // The first case ends at a 300 ms limit with no stop. The second keeps the full limit, so only
  // the stop event, set after 100 ms, can end it early, and each case logs its own code.
  const Case cases[] = {
      {"stall limit", 300, false, "10060"},
      {"stop event", kControlStallLimitMs, true, "10004"},
  };
  testsupport::SilentListener gateway;
  ASSERT_TRUE(gateway.ok());
  SetHost("127.0.0.1", gateway.port());
  const uint32_t savedLimit = controlStallLimitMs;
  for (const Case& c : cases) {
    controlStallLimitMs = c.limitMs;
    platform::Event stop(true, false);
    // The connect runs on its own thread so that this thread can set the stop event while the
    // connect waits. The socket starts as a sentinel that must be replaced.
    std::future<int> connected = std::async(std::launch::async, [&stop] {
      int socket = 12345;
      gatewayConnection.ConnectToServer(&socket, &stop);
      return socket;
    });
    if (c.stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.Set();
    }
    // The ten-second bound keeps a connect that never returns from hanging the test.
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << c.name << ": the connect still waits";
    EXPECT_EQ(connected.get(), kInvalidSocket) << c.name;
    EXPECT_NE(ClientLog().find(std::string("ConnectServer: Failed to connect to server: ") + c.code),
              std::string::npos)
        << c.name;
  }
  // Puts the global limit back for later tests.
  controlStallLimitMs = savedLimit;
}

TEST_F(GatewayConnection, UnresolvableHostGivesNoSocketAndKeepsTheOldAddress) {
  std::strcpy(ClientSettings.gatewayAddress, "192.0.2.7");
  SetHost("no-such-host.invalid", 443);
  int socket = 0;
  gatewayConnection.ConnectToServer(&socket);
  EXPECT_EQ(socket, kInvalidSocket);
  // A failed lookup leaves the earlier gateway address untouched.
  EXPECT_STREQ(ClientSettings.gatewayAddress, "192.0.2.7");
  EXPECT_NE(ClientLog().find("Maybe the IP: no-such-host.invalid is not valid"), std::string::npos);
  EXPECT_NE(ClientLog().find("ConnectToServer: GetSslvpnAddr failed"), std::string::npos);
}

TEST_F(GatewayConnection, LegacyModeConnectsOverIpv4FromTheSettings) {
  legacyMode = 1;
  LoopbackListener listener(AF_INET);
  ASSERT_TRUE(listener.ok());
  SetHost("127.0.0.1", listener.port());
  // Only gatewayConnection's host is overwritten, with a name that cannot resolve. The connect
  // still succeeds, which shows that legacy mode takes the host from ClientSettings.
  std::strcpy(gatewayConnection.host, "host.that.is.not.read.invalid");
  ASSERT_TRUE(Connect().valid());
  EXPECT_STREQ(ClientSettings.gatewayAddress, "127.0.0.1");
  EXPECT_STREQ(localAddress, "127.0.0.1");

  // An IPv6 gateway cannot be reached in legacy mode, and that says nothing in the log.
  const std::string before = ClientLog();
  SetHost("[::1]", listener.port());
  EXPECT_FALSE(Connect().valid());
  // The log is compared whole to show that the failed IPv6 attempt appended nothing.
  EXPECT_EQ(ClientLog(), before);
}

TEST(SockaddrText, WritesBothFamiliesAndLeavesOthersAlone) {
  char text[kAddressTextBytes];
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.20.30.40", &a4.sin_addr);
  SockaddrToString(reinterpret_cast<sockaddr*>(&a4), text);
  EXPECT_STREQ(text, "10.20.30.40");
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8:0:0:1:0:0:1", &a6.sin6_addr);
  SockaddrToString(reinterpret_cast<sockaddr*>(&a6), text);
  // Of the two equal runs of zero groups, only the first is shortened to "::".
  EXPECT_STREQ(text, "2001:db8::1:0:0:1");
  std::strcpy(text, "unchanged");
  sockaddr other{};
  other.sa_family = AF_UNIX;
  // For an AF_UNIX address, and below for a null pointer, the buffer keeps its earlier contents.
  SockaddrToString(&other, text);
  EXPECT_STREQ(text, "unchanged");
  SockaddrToString(nullptr, text);
  EXPECT_STREQ(text, "unchanged");
}

// Runs body in a child with its own mount namespace whose /etc/hosts holds `hosts`.
// The child's exit code is body's result (0 good). Skips without the rights.
int WithHostsFile(const std::string& hosts, int (*body)()) {
  TempTree tree;
  std::string path = tree.File("hosts");
  testsupport::WriteFileBytes(path, hosts);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) _exit(77);
    // Making every mount private first keeps the bind below from propagating out of the child's
    // namespace onto the real /etc/hosts.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(77);
    // body runs in the forked child, so anything it sets in globals stays there.
    _exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, such as one killed by a signal, gives 99, which fails the
  // check for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Which family the gateway's name resolves to decides the connection: IPv4 first.
struct ResolutionCase {
  const char* hosts;
  const char* name;
  int family;
  const char* address;
};
// body is a plain function pointer, so the lambdas cannot capture; the current case reaches them
// through this global, which was set before the fork.
const ResolutionCase* resolutionCase = nullptr;

TEST(GatewayResolution, HostWithBothFamiliesIsReachedOverIpv4AndAnIpv6OnlyHostOverIpv6) {
  const ResolutionCase cases[] = {
      {"::1 dual.gateway.test\n127.0.0.1 dual.gateway.test\n", "dual.gateway.test", AF_INET, "127.0.0.1"},
      {"::1 v6.gateway.test\n", "v6.gateway.test", AF_INET6, "::1"},
  };
  for (const ResolutionCase& c : cases) {
    resolutionCase = &c;
    int r = WithHostsFile(c.hosts, [] {
      SetHost(resolutionCase->name, 443);
      GatewaySockaddr found{};
      // The return codes 1, 2 and 3 tell which check failed: the lookup, the family or the address
      // text.
      if (!gatewayConnection.LookUp(nullptr, &found)) return 1;
      if (found.base.sa_family != resolutionCase->family) return 2;
      char text[kAddressTextBytes] = {};
      SockaddrToString(&found.base, text);
      return std::strcmp(text, resolutionCase->address) == 0 ? 0 : 3;
    });
    // 77 is the child's exit code when unshare or a mount is refused.
    if (r == 77) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(r, 0) << c.name;
  }
}

}  // namespace
