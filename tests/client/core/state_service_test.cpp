// The state query service on its real ports, each test in a network namespace of its
// own: the answers to what local programs send, the port it falls back to, many
// connections at once, a flood of idle connections and peers that never read.
#include "client/core/state_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/connection_state.h"
#include "platform/unique_fd.h"
#include "support/client_log.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/temp_tree.h"

namespace {

using platform::UniqueFd;

// The limit of all the waits of one test together; never an assertion on time. A
// service that answers too little, or never, ends the test's waits, not its time.
constexpr auto kTestWaitLimit = std::chrono::seconds(120);
using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The reader the program itself installs.
const char* CurrentStateName() { return ConnectionStateName(ConnectionState.load()); }

UniqueFd Connect(uint16_t port, int receiveBuffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly n bytes (less when the peer closes or the deadline passes).
std::string ReadBytes(int fd, size_t n, Clock::time_point deadline) {
  std::string got;
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) break;
    char buf[256];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Everything the peer sends until it closes (or the deadline passes).
std::string ReadToEnd(int fd, Clock::time_point deadline) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return got + "<no end>";
    char buf[256];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return got;
    got.append(buf, static_cast<size_t>(r));
  }
}

std::string Answer(const char* name) { return std::string(name) + '\0'; }

// One full query on a connection of its own.
std::string Ask(uint16_t port, std::string_view request, size_t answerLength, Clock::time_point deadline) {
  UniqueFd fd = Connect(port);
  if (!fd.valid() || !SendAll(fd.get(), request)) return "<no connection>";
  return ReadBytes(fd.get(), answerLength, deadline);
}

class StateService : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    ConnectionState.store(STATE_CONNECTED);
    deadline_ = Clock::now() + kTestWaitLimit;
  }
  void TearDown() override {
    StopStateService();
    ConnectionState.store(STATE_INITIAL);
  }
  void Start() { ASSERT_TRUE(StartStateService(CurrentStateName)); }
  // Waits until the service answers on port (its thread binds it after the start).
  bool Answering(uint16_t port) {
    while (MsLeft(deadline_) > 0) {
      if (Ask(port, "state", Answer("Connected").size(), deadline_) == Answer("Connected")) return true;
      ::usleep(10000);
    }
    return false;
  }
  // Every wait of the test ends by then.
  Clock::time_point deadline_;
};

TEST_F(StateService, AnswersEachReceivedChunkThatHoldsTheWord) {
  ConnectionState.store(STATE_CONNECTED);
  Start();
  ASSERT_TRUE(Answering(kStateFirstPort));
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // each one received on its own
    std::string answers;
  } cases[] = {
      {"the word alone", {"state"}, Answer("Connected")},
      {"the word inside a longer text", {"getstate"}, Answer("Connected")},
      {"capitals are another word", {"STATE"}, ""},
      {"a text without it", {"hello"}, ""},
      {"split across two receives", {"sta", "te"}, ""},
      {"twice in one receive", {"statestate"}, Answer("Connected")},
      {"the text ends at a zero byte", {std::string("xx\0state", 8)}, ""},
      {"each chunk is answered", {"state", "a state"}, Answer("Connected") + Answer("Connected")},
  };
  for (const Case& c : cases) {
    UniqueFd fd = Connect(kStateFirstPort);
    ASSERT_TRUE(fd.valid()) << c.name;
    for (const std::string& chunk : c.chunks) {
      ASSERT_TRUE(SendAll(fd.get(), chunk)) << c.name;
      // Another connection's answer comes after the service has read this chunk: a
      // connection that became readable earlier is served no later.
      ASSERT_EQ(Ask(kStateFirstPort, "state", Answer("Connected").size(), deadline_), Answer("Connected")) << c.name;
    }
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd.get(), deadline_), c.answers) << c.name;
  }
}

TEST_F(StateService, AnswerFollowsTheConnectionState) {
  Start();
  ASSERT_TRUE(Answering(kStateFirstPort));
  struct Case {
    int32_t state;
    std::string answer;
  } cases[] = {
      {STATE_INITIAL, Answer("Initial")},       {STATE_DISCONNECTED, Answer("Disconnected")},
      {STATE_CONNECT, Answer("Connect")},       {STATE_SECURITY_AUTH, Answer("SecurityAuth")},
      {STATE_TUN_INIT, Answer("TunInit")},      {9, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    ConnectionState.store(c.state);
    UniqueFd fd = Connect(kStateFirstPort);
    ASSERT_TRUE(SendAll(fd.get(), "state"));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd.get(), deadline_), c.answer) << "state " << c.state;
  }
}

TEST_F(StateService, TakesTheNextPortWhenOneIsTakenAndEndsWhenAllAre) {
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  std::vector<UniqueFd> held;
  for (uint32_t port = kStateFirstPort; port < kStatePortLimit; port += kStatePortStep) {
    StopStateService();
    Start();
    EXPECT_TRUE(Answering(static_cast<uint16_t>(port))) << "port " << port;
    StopStateService();
    // The stopped service's port is free again for the next round to take.
    held.emplace_back(CreateListenSocket(static_cast<uint16_t>(port)));
    ASSERT_TRUE(held.back().valid()) << "port " << port;
  }
  EXPECT_FALSE(log.Contains("create socket err!"));
  Start();
  for (int i = 0; i < 500 && !log.Contains("create socket err!"); ++i) ::usleep(10000);
  EXPECT_TRUE(log.Contains("create socket err!"));
}

// Any local user may listen on the first port before the client does: the client
// takes the next one, and its log names the port it took.
TEST_F(StateService, TheLogNamesThePortTakenWhenAnotherUserHoldsTheFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testsupport::TempTree tree;
  testsupport::ClientLog log(tree);
  testsupport::UserProcess theirs(testsupport::kOtherUser,
                                  [] { return CreateListenSocket(kStateFirstPort) >= 0 ? 0 : 1; });
  ASSERT_EQ(theirs.result(), 0) << "the other user's listener";
  Start();
  const uint16_t taken = kStateFirstPort + kStatePortStep;
  ASSERT_TRUE(Answering(taken));
  std::vector<std::string> named;
  for (const testsupport::LogLine& line : log.Lines())
    if (line.message.find(" port is ") != std::string::npos) named.push_back(line.level + " " + line.message);
  EXPECT_EQ(named, std::vector<std::string>{"INFOR State server port is " + std::to_string(taken)});
}

TEST_F(StateService, ServesManyConnectionsAtOnce) {
  Start();
  ASSERT_TRUE(Answering(kStateFirstPort));
  constexpr int kClients = 32;
  constexpr int kQueriesEach = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Half keep one connection for all their queries, half open one per query.
      UniqueFd kept = Connect(kStateFirstPort);
      for (int q = 0; q < kQueriesEach; ++q) {
        const std::string expected = Answer("Connected");
        std::string got;
        if (kept.valid() && q % 2 == 0 && SendAll(kept.get(), "state"))
          got = ReadBytes(kept.get(), expected.size(), deadline_);
        else
          got = Ask(kStateFirstPort, "getstate", expected.size(), deadline_);
        if (got != expected) ++wrong;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StateService, PeersThatNeverReadDoNotHoldUpOthers) {
  Start();
  ASSERT_TRUE(Answering(kStateFirstPort));
  // A few peers send queries without reading one answer, until the service stops
  // taking their queries (its answers to them have nowhere to go).
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(Connect(kStateFirstPort, 2048));
    ASSERT_TRUE(silent.back().valid());
    const int fd = silent.back().get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string queries;
    for (int k = 0; k < 4096 / 5; ++k) queries += "state";
    size_t sent = 0;
    for (;;) {
      ssize_t n = ::send(fd, queries.data(), queries.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        ASSERT_LT(sent, size_t{1} << 30) << "the service never stopped taking queries";
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        // Full for now; the service may still be reading. Full for a while: it stopped.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 500) == 0) break;
        continue;
      }
      FAIL() << "send failed: " << errno;
    }
  }
  EXPECT_EQ(Ask(kStateFirstPort, "state", Answer("Connected").size(), deadline_), Answer("Connected"));
  // The silent peers' answers were kept, not dropped: the first bytes are whole answers.
  const std::string first = ReadBytes(silent[0].get(), 3 * Answer("Connected").size(), deadline_);
  EXPECT_EQ(first, Answer("Connected") + Answer("Connected") + Answer("Connected"));
}

TEST_F(StateService, AFloodOfIdleConnectionsMakesRoomByClosingTheQuietestFirst) {
  Start();
  ASSERT_TRUE(Answering(kStateFirstPort));
  // A query that ends once the service has taken every earlier connection (they are
  // taken in the order they came) and has closed this one again.
  auto served = [this] {
    UniqueFd fd = Connect(kStateFirstPort);
    if (!fd.valid() || !SendAll(fd.get(), "state")) return false;
    ::shutdown(fd.get(), SHUT_WR);
    return ReadToEnd(fd.get(), deadline_) == Answer("Connected");
  };
  const size_t flood = kStateMaxConnections + 100;
  std::vector<UniqueFd> idle;
  for (size_t i = 0; i < flood; ++i) {
    idle.push_back(Connect(kStateFirstPort));
    ASSERT_TRUE(idle.back().valid()) << i;
    // Paced below the listen backlog, so no connection waits for a repeated handshake.
    if (i % 4 == 3) {
      ASSERT_TRUE(served()) << i;
    }
  }
  ASSERT_TRUE(served());
  // Each connection taken at the limit closed the quietest one: the oldest idle ones.
  const size_t closed = flood + 1 - kStateMaxConnections;
  for (size_t i = 0; i < flood; ++i) {
    pollfd p{idle[i].get(), POLLIN, 0};
    const bool ended = ::poll(&p, 1, i < closed ? MsLeft(deadline_) : 0) == 1;
    EXPECT_EQ(ended, i < closed) << "idle connection " << i;
  }
  // The newest of them are still served.
  ASSERT_TRUE(SendAll(idle.back().get(), "state"));
  EXPECT_EQ(ReadBytes(idle.back().get(), Answer("Connected").size(), deadline_), Answer("Connected"));
}

TEST_F(StateService, StopClosesThePortAndEveryConnection) {
  Start();
  ASSERT_TRUE(Answering(kStateFirstPort));
  UniqueFd open = Connect(kStateFirstPort);
  ASSERT_TRUE(open.valid());
  ASSERT_TRUE(SendAll(open.get(), "state"));
  ASSERT_EQ(ReadBytes(open.get(), Answer("Connected").size(), deadline_), Answer("Connected"));
  StopStateService();
  EXPECT_EQ(ReadToEnd(open.get(), deadline_), "");
  EXPECT_FALSE(Connect(kStateFirstPort).valid());
  // A new start takes the port again.
  Start();
  EXPECT_TRUE(Answering(kStateFirstPort));
}

}  // namespace
