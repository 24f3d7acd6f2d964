// The race of TLS handshakes with the gateway, its connections made by the test: the
// first to a loopback TLS server that answers late, the ones beside it as the test
// says.
#include "client/net/tcp_handshake_race.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "client/net/gateway_unreachable.h"
#include "platform/unique_fd.h"
#include "support/loopback_socket.h"

namespace {

using std::chrono::milliseconds;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A TLS server on loopback that takes one connection and answers its hello only after
// lateMs.
class LateTlsServer {
 public:
  explicit LateTlsServer(milliseconds late) : late_(late) {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!key_ || !cert_ || !context_ || !listener_.ok()) return;
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    X509_set_pubkey(cert_.get(), key_.get());
    ok_ = X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0 &&
          SSL_CTX_use_certificate(context_.get(), cert_.get()) == 1 &&
          SSL_CTX_use_PrivateKey(context_.get(), key_.get()) == 1;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~LateTlsServer() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return listener_.port(); }

 private:
  void Serve() {
    platform::UniqueFd fd(::accept(listener_.fd(), nullptr, nullptr));
    if (!fd.valid()) return;
    std::this_thread::sleep_for(late_);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return;
    SSL_accept(ssl.get());
  }

  milliseconds late_;
  testsupport::LoopbackListener listener_{AF_INET, 4};
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
  bool ok_ = false;
  std::thread thread_;
};

// The first connection goes to the server; each later one's connect takes connectMs
// and fails, as one to a gateway that does not take new connections.
class Legs : public HandshakeLegMaker {
 public:
  Legs(uint16_t port, milliseconds connect) : port_(port), connect_(connect) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
  }

  bool Make(int leg, int /*step*/, HandshakeLeg* made) override {
    ++made_;
    if (leg > 0) {
      std::this_thread::sleep_for(connect_);
      // As the connect helpers tell a failed connect.
      ReportGatewayUnreachable(ReachStep::kConnect, "127.0.0.1:1", "Connection timed out");
      return false;
    }
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = testsupport::Ipv4Address("127.0.0.1", port_);
    if (!fd_.valid() || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return false;
    if (::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK) != 0) return false;
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) return false;
    made->fd = fd_.get();
    made->ssl = ssl_.get();
    return true;
  }
  void Drop(int /*leg*/) override {
    ssl_.reset();
    fd_.reset();
  }
  int made() const { return made_; }

 private:
  uint16_t port_;
  milliseconds connect_;
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
  platform::UniqueFd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int made_ = 0;
};

// The gateway answers the first connection while the connect of the one made beside it
// runs past the idle limit and fails: the answer waits in the first connection's socket,
// and its handshake finishes; the time of a connect the race made itself is no silence,
// and the failed connect is no reason to show once the gateway answered.
TEST(TcpHandshakeRaceTest, AnAnswerThatCameDuringAConnectBesideItIsRead) {
  // The server's writes to a connection the race dropped must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const TcpStepTimingsRecord saved = tcpStepTimings;
  tcpStepTimings.openStallMs = 200;
  tcpStepTimings.lookMs = 50;
  constexpr uint32_t kIdleLimitMs = 1000;
  LateTlsServer server(milliseconds(500));
  ASSERT_TRUE(server.ok());
  Legs legs(server.port(), milliseconds(kIdleLimitMs + 500));
  TcpHandshakeSteps steps(0);
  HandshakeRaceLimits limits;
  limits.idleLimitMs = kIdleLimitMs;
  limits.name = "test";
  limits.gateway = "127.0.0.1";
  const HandshakeRaceResult race = RaceTlsHandshakes(&steps, &legs, limits, "learnt");
  tcpStepTimings = saved;
  EXPECT_EQ(legs.made(), 2) << "no connection was tried beside the one that waited";
  EXPECT_EQ(race.winner, 0) << "SSL error " << race.sslError;
  EXPECT_EQ(race.kept, 0);
  EXPECT_FALSE(LastGatewayUnreachable().has_value())
      << "the failed connect beside the winner is still shown as the reason the gateway cannot be reached";
}

}  // namespace
