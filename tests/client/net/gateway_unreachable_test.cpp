// A connect to the gateway that tells the terminal: one line for each failed connect, a
// notice while a silent gateway is still waited for, nothing for a connect the stop
// request cut short, and the reason the windows show following each outcome.
#include "client/net/gateway_unreachable.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/unique_fd.h"
#include "support/loopback_socket.h"
#include "support/silent_listener.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

namespace {

// The socket whose connect, asked again, answers that it is connected already.
std::atomic<int> connectedWhenAskedAgain{-1};
std::atomic<int> connectsOfIt{0};

}  // namespace

// This program's connect. Linux answers a repeated connect of a connection that came up
// meanwhile with 0 (EISCONN only the time after), other stacks with EISCONN at once;
// for the one socket a case names it answers so, and passes every other call on.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (fd == connectedWhenAskedAgain.load() && connectsOfIt++ > 0) {
    errno = EISCONN;
    return -1;
  }
  return next(fd, address, length);
}

namespace {

enum class Peer { kListening, kRefusing, kSilent };

// The reason an earlier attempt left, which a connect the stop cut short keeps.
const GatewayUnreachable kEarlier{"198.51.100.9:443", "No route to host"};

TEST(GatewayUnreachable, EachConnectTellsItsOutcomeAndLeavesTheReasonItHad) {
  struct Case {
    const char* name;
    Peer peer;
    uint32_t limitMs;
    bool stopped;
    // Not 0: the stop comes this long after the start instead, once the limit passed.
    uint32_t lateStopMs;
    // The connect, asked again after the notice, answers that it is connected already.
    bool connectedWhenAskedAgain;
    int error;
    // The terminal's lines, "%s" standing for the gateway's "host:port".
    std::vector<std::string> lines;
    // The reason afterwards: none, the earlier one, or this connect's.
    enum { kNone, kKept, kThis } reason;
  };
  const uint32_t longLimitMs = kGatewaySilenceNoticeMs + 700;
  const std::string longLimitText = std::to_string((longLimitMs + 500) / 1000);
  const std::string notice = "the gateway %s does not answer yet; waiting up to " + longLimitText + " s";
  const Case cases[] = {
      {"connected", Peer::kListening, 1000, false, 0, false, 0, {}, Case::kNone},
      {"refused", Peer::kRefusing, 1000, false, 0, false, ECONNREFUSED,
       {"cannot reach the gateway %s: Connection refused"}, Case::kThis},
      {"silent within a short limit", Peer::kSilent, 300, false, 0, false, ETIMEDOUT,
       {"cannot reach the gateway %s: Connection timed out"}, Case::kThis},
      // The wait after the notice is what is left of the limit: it is over before a stop
      // that comes halfway through another notice's wait.
      {"silent past the notice", Peer::kSilent, longLimitMs, false, longLimitMs + kGatewaySilenceNoticeMs / 2,
       false, ETIMEDOUT, {notice, "cannot reach the gateway %s: Connection timed out"}, Case::kThis},
      {"stopped", Peer::kSilent, longLimitMs, true, 0, false, ECANCELED, {}, Case::kKept},
      {"connected as the notice was told", Peer::kSilent, longLimitMs, false, 0, true, 0, {notice}, Case::kNone},
  };
  testsupport::TempTree tree;
  testsupport::LoopbackListener listening;
  testsupport::SilentListener silent;
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(silent.ok());
  for (const Case& c : cases) {
    const uint16_t port = c.peer == Peer::kListening ? listening.port()
                          : c.peer == Peer::kSilent  ? silent.port()
                                                     : testsupport::UnusedLoopbackPort(SOCK_STREAM);
    ASSERT_NE(port, 0) << c.name;
    const std::string where = GatewayPlace("127.0.0.1", port);
    {
      testsupport::StandardErrorTo earlier(tree.File("earlier.txt"));
      ReportGatewayUnreachable(ReachStep::kConnect, kEarlier.where, kEarlier.why);
    }
    platform::Event stop(true, c.stopped);
    platform::WaitableTimer lateStop;
    if (c.lateStopMs != 0) {
      ASSERT_TRUE(lateStop.SetTimer(c.lateStopMs, 0)) << c.name;
    }
    const platform::Waitable* stopping = c.lateStopMs != 0 ? static_cast<const platform::Waitable*>(&lateStop) : &stop;
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    connectsOfIt = 0;
    connectedWhenAskedAgain = c.connectedWhenAskedAgain ? fd.get() : -1;
    const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", port);
    const std::string terminal = tree.File("terminal.txt");
    int error;
    const auto started = std::chrono::steady_clock::now();
    {
      testsupport::StandardErrorTo to(terminal);
      error = ConnectTellingTheTerminal(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                        c.limitMs, stopping, where);
    }
    connectedWhenAskedAgain = -1;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error, c.error) << c.name;
    std::vector<std::string> expected;
    for (std::string line : c.lines) expected.push_back(line.replace(line.find("%s"), 2, where));
    EXPECT_EQ(testsupport::TerminalTexts(terminal), expected) << c.name;
    const std::optional<GatewayUnreachable> reason = LastGatewayUnreachable();
    switch (c.reason) {
      case Case::kNone:
        EXPECT_FALSE(reason.has_value()) << c.name;
        break;
      case Case::kKept:
        ASSERT_TRUE(reason.has_value()) << c.name;
        EXPECT_EQ(reason->where, kEarlier.where) << c.name;
        break;
      case Case::kThis:
        ASSERT_TRUE(reason.has_value()) << c.name;
        EXPECT_EQ(reason->where, where) << c.name;
        EXPECT_EQ("cannot reach the gateway %s: " + reason->why, c.lines.back()) << c.name;
        break;
    }
    // The notice does not end the wait: the same connect goes on to its whole limit.
    if (c.error == ETIMEDOUT) {
      EXPECT_GE(took, std::chrono::milliseconds(c.limitMs)) << c.name;
    }
  }
  ClearGatewayUnreachable();
}

TEST(GatewayUnreachable, AnIpv6LiteralGetsItsBracketsBeforeThePort) {
  EXPECT_EQ(GatewayPlace("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(GatewayPlace("[2001:db8::1]", 443), "[2001:db8::1]:443");
  EXPECT_EQ(GatewayPlace("vpn.example.test", 4433), "vpn.example.test:4433");
}

}  // namespace
