// The race of TLS handshakes with the gateway, against a loopback TLS server whose
// every accepted connection follows a script: answered late or never, a few bytes and
// then nothing, the accepting given up (later connects refused, or their SYNs dropped).
#include "client/net/tcp_handshake_race.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/net/gateway_unreachable.h"
#include "client/net/tcp_handshake_steps.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "support/client_log.h"
#include "support/loopback_socket.h"
#include "support/silent_listener.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// The race's target: 127.0.0.1 at port.
HandshakeTarget LoopbackTarget(uint16_t port) {
  HandshakeTarget target;
  const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", port);
  std::memcpy(&target.address, &address, sizeof address);
  target.length = sizeof address;
  target.where = "127.0.0.1:" + std::to_string(port);
  return target;
}

// What the server does with one accepted connection.
struct Script {
  // Its handshake is answered this long after the accept; -1: never.
  int lateMs = 0;
  // Three bytes of a handshake record come at once, then nothing more.
  bool partial = false;
  // After this connection, later connects are refused (the listener is closed), or
  // their SYNs dropped (its one place in the accept queue is taken for good).
  bool refuseLater = false;
  bool dropLater = false;
  // Once it answered, the server waits this long for the client's next flight and
  // then gives the connection up, as a gateway's own handshake limit does.
  int giveUpMs = 5000;
};

// A TLS 1.2 server on loopback: connection n follows scripts[n] (the last script for
// every later one).
class ScriptedTlsServer {
 public:
  explicit ScriptedTlsServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!key_ || !cert_ || !context_ || !stop_.valid()) return;
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    port_ = testsupport::BindLoopback(listener_.get(), AF_INET);
    // Room for one connection in the accept queue: taken, it drops further SYNs.
    if (port_ == 0 || ::listen(listener_.get(), 0) != 0) return;
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    X509_set_pubkey(cert_.get(), key_.get());
    SSL_CTX_set_max_proto_version(context_.get(), TLS1_2_VERSION);
    ok_ = X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0 &&
          SSL_CTX_use_certificate(context_.get(), cert_.get()) == 1 &&
          SSL_CTX_use_PrivateKey(context_.get(), key_.get()) == 1;
    if (ok_) accepting_ = std::thread([this] { Accept(); });
  }
  ~ScriptedTlsServer() {
    const uint64_t one = 1;
    if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
    if (accepting_.joinable()) accepting_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (std::thread& t : serving_) t.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  HandshakeTarget Target() const { return LoopbackTarget(port_); }

 private:
  // False once the server is stopping.
  bool Sleep(int ms) const {
    pollfd p{stop_.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
      platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) continue;
      const int n = accepted_++;
      const Script script = scripts_[std::min<size_t>(static_cast<size_t>(n), scripts_.size() - 1)];
      {
        std::lock_guard<std::mutex> guard(lock_);
        serving_.emplace_back([this, script, raw = fd.release()] { Serve(script, platform::UniqueFd(raw)); });
      }
      if (script.refuseLater) {
        listener_.reset();
        Sleep(-1);
        return;
      }
      if (script.dropLater) {
        filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", port_);
        (void)!::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        Sleep(-1);
        return;
      }
    }
  }

  void Serve(const Script& script, platform::UniqueFd fd) const {
    if (script.partial) {
      const unsigned char start[3] = {0x16, 0x03, 0x03};
      (void)!::send(fd.get(), start, sizeof start, MSG_NOSIGNAL);
    }
    if (script.partial || script.lateMs < 0 || !Sleep(script.lateMs)) {
      Sleep(-1);
      return;
    }
    timeval limit{script.giveUpMs / 1000, (script.giveUpMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return;
    if (SSL_accept(ssl.get()) != 1) return;
    Sleep(-1);
  }

  std::vector<Script> scripts_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  SslCtxPtr context_;
  platform::UniqueFd listener_;
  platform::UniqueFd filler_;
  platform::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

const TcpGatewayKey kLoopback = TcpGatewayKeyOfText("127.0.0.1");

class TcpHandshakeRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's writes to a connection the race dropped must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    saved = tcpStepTimings;
    tcpStepTimings.openStallMs = 400;
    tcpStepTimings.lookMs = 300;
    Forget();
    ClearGatewayUnreachable();
  }
  void TearDown() override {
    Forget();
    tcpStepTimings = saved;
  }
  static void Forget() {
    ForgetSlowGateways();
    NoteTcpStep(kLoopback, 0, platform::TickCount64());
  }

  // One race to server, its connects limited to connectLimitMs, what the terminal was
  // told in *lines.
  HandshakeRaceResult Race(const ScriptedTlsServer& server, uint32_t connectLimitMs,
                           std::vector<std::string>* lines = nullptr, uint64_t deadlineMs = 0) {
    std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
    HandshakeLegs legs(context.get());
    HandshakeRaceLimits limits;
    limits.connectLimitMs = connectLimitMs;
    limits.idleLimitMs = 20000;
    limits.deadlineMs = deadlineMs;
    limits.name = "test";
    HandshakeRaceResult race;
    {
      testsupport::StandardErrorTo terminal(tree.File("terminal.txt"));
      race = RaceTlsHandshakes(server.Target(), 0, &legs, limits, "learnt");
    }
    if (lines != nullptr) *lines = testsupport::TerminalTexts(tree.File("terminal.txt"));
    return race;
  }

  TcpStepTimingsRecord saved;
  testsupport::TempTree tree;
  testsupport::ClientLog log{tree};
};

// The gateway answers the first connection late and then waits only a while for the
// client's next flight, while the connect of the connection made beside the first is
// never answered (its SYNs dropped): the answer is read at once, not after that connect
// gave up, and the handshake finishes. The side connect says nothing on the terminal.
TEST_F(TcpHandshakeRaceTest, AnAnswerIsReadWhileTheConnectBesideItWaits) {
  Script first;
  first.lateMs = 700;
  first.giveUpMs = 500;
  first.dropLater = true;
  ScriptedTlsServer server({first});
  ASSERT_TRUE(server.ok());
  std::vector<std::string> lines;
  const HandshakeRaceResult race = Race(server, 3000, &lines);
  EXPECT_EQ(race.winner, 0) << "SSL error " << race.sslError << "\n" << log.Text();
  EXPECT_EQ(race.legs, 2) << "no connection was tried beside the one that waited";
  EXPECT_EQ(race.kept, 0);
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_FALSE(LastGatewayUnreachable().has_value());
}

// What the connections before a smaller winner show decides what is learnt, and
// whether the gateway is taken for slow: a connection that heard from the gateway,
// whether it was dropped for the next one or still waits, shows it slow, not a path
// that loses the larger size; only a larger connection still silent well after the
// winner's whole handshake does. One that is answered soon after the winner's finish
// was slow too.
TEST_F(TcpHandshakeRaceTest, ASmallerSizeIsLearntOnlyWhileTheLargerConnectionsHeardNothing) {
  Script silent;
  silent.lateMs = -1;
  Script partial;
  partial.partial = true;
  Script atOnce;
  Script soonAfter;
  soonAfter.lateMs = 800;
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    int winner;
    int kept;
    bool witness;
    bool slow;
  };
  const Case cases[] = {
      {"the one before heard and was dropped", {silent, partial, atOnce}, 2, 0, false, true},
      {"the first heard and still waits", {partial, atOnce}, 1, 0, false, true},
      {"the first still silent well after", {silent, atOnce}, 1, 1, true, false},
      {"the first answered soon after the winner", {soonAfter, atOnce}, 1, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    ScriptedTlsServer server(c.scripts);
    ASSERT_TRUE(server.ok());
    const HandshakeRaceResult race = Race(server, 3000);
    EXPECT_EQ(race.winner, c.winner) << log.Text();
    EXPECT_EQ(race.kept, c.kept);
    EXPECT_EQ(race.witness.fd.valid(), c.witness);
    EXPECT_EQ(SlowGatewayWaitMs(kLoopback) > 0, c.slow);
  }
}

// A gateway that answered the first connection only after it had stalled is slow: the
// next handshakes of the session attempt wait that long before a connection beside the
// first, so a slow gateway costs one extra connection per attempt, not per handshake.
TEST_F(TcpHandshakeRaceTest, AGatewaySeenSlowIsGivenItsTimeByTheNextHandshakes) {
  Script late;
  late.lateMs = 900;
  ScriptedTlsServer server({late});
  ASSERT_TRUE(server.ok());
  struct Step {
    const char* name;
    bool forget;
    int legs;
  };
  const Step steps[] = {
      {"first handshake", false, 2},
      {"the next, in the same attempt", false, 1},
      {"another, in the same attempt", false, 1},
      {"the first of a new attempt", true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.forget) ForgetSlowGateways();
    const HandshakeRaceResult race = Race(server, 3000);
    EXPECT_EQ(race.winner, 0) << log.Text();
    EXPECT_EQ(race.legs, s.legs);
    EXPECT_EQ(race.kept, 0);
  }
}

// The terminal names a failure to reach the gateway only while no connection of the
// race was answered: the first connection refused is told; a connection beside an
// answered one that is refused is a log line.
TEST_F(TcpHandshakeRaceTest, OnlyAFailureBeforeAnyAnswerReachesTheTerminal) {
  {
    const uint16_t port = testsupport::UnusedLoopbackPort(SOCK_STREAM);
    std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
    HandshakeLegs legs(context.get());
    const HandshakeTarget target = LoopbackTarget(port);
    HandshakeRaceLimits limits;
    limits.connectLimitMs = 3000;
    {
      testsupport::StandardErrorTo terminal(tree.File("refused.txt"));
      const HandshakeRaceResult race = RaceTlsHandshakes(target, 0, &legs, limits, nullptr);
      EXPECT_EQ(race.winner, -1);
      EXPECT_FALSE(race.connected);
      EXPECT_EQ(race.firstFailure, HandshakeLegFailure::kConnect);
    }
    EXPECT_EQ(testsupport::TerminalTexts(tree.File("refused.txt")),
              std::vector<std::string>{"cannot reach the gateway " + target.where + ": Connection refused"});
  }
  Script first;
  first.lateMs = 900;
  first.refuseLater = true;
  ScriptedTlsServer server({first});
  ASSERT_TRUE(server.ok());
  ClearGatewayUnreachable();
  std::vector<std::string> lines;
  const HandshakeRaceResult race = Race(server, 3000, &lines);
  EXPECT_EQ(race.winner, 0) << log.Text();
  EXPECT_EQ(race.legs, 2);
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_FALSE(LastGatewayUnreachable().has_value());
  EXPECT_TRUE(log.Contains("A connection beside the one that waits for 127.0.0.1 failed to connect: Connection refused"))
      << log.Text();
}

// A connect that is never answered, with the connect's limit as long as the race's idle
// one (the control connection's): it fails as a connect, told on the terminal, and the
// log says nothing of a handshake given up, which never began.
TEST_F(TcpHandshakeRaceTest, AConnectThatTimesOutIsNoHandshakeGivenUp) {
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
  HandshakeLegs legs(context.get());
  const HandshakeTarget target = LoopbackTarget(silent.port());
  HandshakeRaceLimits limits;
  limits.connectLimitMs = 300;
  limits.idleLimitMs = 300;
  limits.name = "test";
  HandshakeRaceResult race;
  {
    testsupport::StandardErrorTo terminal(tree.File("silent.txt"));
    race = RaceTlsHandshakes(target, 0, &legs, limits, nullptr);
  }
  EXPECT_EQ(race.winner, -1);
  EXPECT_FALSE(race.connected);
  EXPECT_EQ(race.firstFailure, HandshakeLegFailure::kConnect);
  EXPECT_EQ(race.connectError, ETIMEDOUT);
  EXPECT_EQ(testsupport::TerminalTexts(tree.File("silent.txt")),
            std::vector<std::string>{"cannot reach the gateway " + target.where + ": Connection timed out"});
  EXPECT_FALSE(log.Contains("is given up")) << log.Text();
}

// A race that runs out of time says so in the log.
TEST_F(TcpHandshakeRaceTest, ARaceThatGivesUpAtItsDeadlineSaysWhy) {
  Script silent;
  silent.lateMs = -1;
  ScriptedTlsServer server({silent});
  ASSERT_TRUE(server.ok());
  const HandshakeRaceResult race = Race(server, 3000, nullptr, platform::TickCount64() + 700);
  EXPECT_EQ(race.winner, -1);
  EXPECT_TRUE(race.connected);
  EXPECT_TRUE(log.Contains("The handshake of test with 127.0.0.1 is given up: its time ran out")) << log.Text();
}

}  // namespace
