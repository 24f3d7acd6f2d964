#include "client/login/vpn_cert_manager.h"

#include <openssl/x509.h>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_tls.h"
#include "client/net/tcp_handshake_race.h"
#include "common/http/certificate_store.h"
#include "common/http/internet_http_client.h"
#include "platform/text.h"
#include "platform/thread.h"

VpnCertManager vpnCertManager;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The DER encoding of a name: issuers are compared byte for byte.
std::string NameDer(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int length = i2d_X509_NAME(name, &out);
  if (length <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return der;
}

// The certificate read's tries: each its own socket and TLS object until the race
// names the one whose certificate is read.
class CertificateReadLegs : public HandshakeLegMaker {
 public:
  CertificateReadLegs(SSL_CTX* context, const std::string& host, const TlsWaiter& waiter, uint32_t connectTimeoutMs)
      : context_(context), host_(host), waiter_(waiter), connectTimeoutMs_(connectTimeoutMs) {}

  bool Make(int leg, int step, HandshakeLeg* made) override {
    sockets_[leg] = ConnectToGateway(host_, ClientSettings.port, waiter_, connectTimeoutMs_, step);
    if (!sockets_[leg].valid()) return false;
    ssls_[leg].reset(SSL_new(context_));
    if (!ssls_[leg] || SSL_set_fd(ssls_[leg].get(), sockets_[leg].get()) != 1) {
      Drop(leg);
      return false;
    }
    made->fd = sockets_[leg].get();
    made->ssl = ssls_[leg].get();
    return true;
  }

  void Drop(int leg) override {
    ssls_[leg].reset();
    sockets_[leg].reset();
  }

  SSL* ssl(int leg) const { return ssls_[leg].get(); }

 private:
  SSL_CTX* context_;
  const std::string& host_;
  const TlsWaiter& waiter_;
  uint32_t connectTimeoutMs_;
  // The TLS objects go before their sockets.
  platform::UniqueFd sockets_[TcpHandshakeSteps::kMaxLegs];
  SslPtr ssls_[TcpHandshakeSteps::kMaxLegs];
};

// The certificate the gateway of ClientSettings presents; null when it cannot be had.
// Only the handshake is made: nothing is sent, and no shutdown either. While the
// gateway's answer does not come, connections with smaller segments are tried beside
// the one that waits (tcp_handshake_race.h), within the same limits.
std::unique_ptr<X509, X509Free> ReadGatewayCertificate() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const LoginRequestLimits limits = CurrentLoginRequestLimits();
  TlsWaiter waiter(limits);
  const std::string host(platform::FieldText(ClientSettings.host));
  CertificateReadLegs legs(ctx.get(), host, waiter,
                           limits.connectTimeoutMs ? limits.connectTimeoutMs : kDefaultConnectTimeoutMs);
  TcpHandshakeSteps steps(LearntTcpStep(platform::TickCount64()));
  HandshakeRaceLimits raceLimits;
  raceLimits.stop = waiter.stop();
  raceLimits.deadlineMs = platform::TickCount64() + waiter.LeftMs();
  raceLimits.name = "the certificate read";
  raceLimits.gateway = host.c_str();
  const HandshakeRaceResult race = RaceTlsHandshakes(&steps, &legs, raceLimits, "learnt");
  if (race.winner < 0) return nullptr;
  NoteTcpStep(race.kept, platform::TickCount64());
  return std::unique_ptr<X509, X509Free>(SSL_get1_peer_certificate(legs.ssl(race.winner)));
}

}  // namespace

int32_t VpnCertManager::InitCertContext() {
  LogInfo("Init cert context.");
  auto gateway = ReadGatewayCertificate();
  if (!gateway) return -1;
  // The whole certificate, however large: a cut encoding would fail every later step.
  const std::string gatewayDer = CertificateDer(gateway.get());
  const std::string issuer = NameDer(X509_get_issuer_name(gateway.get()));
  if (gatewayDer.empty() || issuer.empty()) {
    std::lock_guard g(lock_);
    return UserCertList.filled == 1 ? 0 : -1;
  }

  std::vector<ClientCertificate> matching;
  for (ClientCertificate& c : ReadCertificateFolder(UserCertificateFolder())) {
    if (matching.size() >= kMaxUserCertificates) break;
    if (NameDer(X509_get_issuer_name(c.cert())) == issuer) matching.push_back(std::move(c));
  }

  std::lock_guard g(lock_);
  for (uint32_t i = 0; i < UserCertList.count; ++i) UserCertList.certs[i] = ClientCertificate();
  UserCertList.count = 0;
  for (ClientCertificate& c : matching) UserCertList.certs[UserCertList.count++] = std::move(c);
  gatewayCertificate_ = gatewayDer;
  LogInfo("Init cert context ok, find %d user cert.", static_cast<int>(UserCertList.count));
  UserCertList.filled = 1;
  return 0;
}

void VpnCertManager::Release() {
  std::lock_guard g(lock_);
  for (uint32_t i = 0; i < UserCertList.count; ++i) UserCertList.certs[i] = ClientCertificate();
  UserCertList.count = 0;
  UserCertList.filled = 0;
}

uint32_t VpnCertManager::Count() const {
  std::lock_guard g(lock_);
  return UserCertList.count;
}

bool VpnCertManager::Certificate(uint32_t slot, ClientCertificate* out) const {
  std::lock_guard g(lock_);
  if (slot >= UserCertList.count) return false;
  *out = UserCertList.certs[slot];
  return true;
}

std::vector<ClientCertificate> VpnCertManager::Certificates() const {
  std::lock_guard g(lock_);
  return std::vector<ClientCertificate>(UserCertList.certs.begin(), UserCertList.certs.begin() + UserCertList.count);
}

std::string VpnCertManager::GatewayCertificate() const {
  std::lock_guard g(lock_);
  return gatewayCertificate_;
}

std::string UserCertificateDisplayName(const ClientCertificate& certificate) {
  return CertificateSimpleName(certificate.cert());
}
