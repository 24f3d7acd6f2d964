#include "client/login/vpn_cert_manager.h"

#include <openssl/x509.h>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_tls.h"
#include "client/tunnel/tcp_handshake_steps.h"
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

// The certificate the gateway of ClientSettings presents; null when it cannot be had.
// Only the handshake is made: nothing is sent, and no shutdown either. A handshake that
// stalls on the gateway's full-size answer is tried again with smaller segments, within
// the same limits.
std::unique_ptr<X509, X509Free> ReadGatewayCertificate() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const LoginRequestLimits limits = CurrentLoginRequestLimits();
  TlsWaiter waiter(limits);
  const std::string host(platform::FieldText(ClientSettings.host));
  TcpHandshakeSteps steps(platform::TickCount64());
  for (;;) {
    waiter.LookForStalls(nullptr, nullptr, 0);
    platform::UniqueFd fd = ConnectToGateway(
        host, ClientSettings.port, waiter, limits.connectTimeoutMs ? limits.connectTimeoutMs : kDefaultConnectTimeoutMs,
        steps.step());
    if (!fd.valid()) return nullptr;
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return nullptr;
    SSL* s = ssl.get();
    steps.Connected(fd.get(), platform::TickCount64());
    waiter.LookForStalls(HandshakeStallsNow, &steps, TcpHandshakeSteps::LookMs());
    if (TlsCall(s, fd.get(), waiter, [&] { return SSL_connect(s); }) > 0) {
      steps.Done(platform::TickCount64());
      return std::unique_ptr<X509, X509Free>(SSL_get1_peer_certificate(s));
    }
    if ((limits.stop != nullptr && limits.stop->IsSet()) || !steps.StepDown()) return nullptr;
    LogTcpSegmentSize(steps.step(), steps.ipv6(), "the certificate read", host.c_str(), "open");
  }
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
