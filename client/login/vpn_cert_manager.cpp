#include "client/login/vpn_cert_manager.h"

#include <netinet/in.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/core/gateway_certificate_pin.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_tls.h"
#include "client/net/gateway_unreachable.h"
#include "client/net/tcp_handshake_race.h"
#include "common/http/certificate_store.h"
#include "common/http/internet_http_client.h"
#include "platform/name_lookup.h"
#include "platform/terminal_line.h"
#include "platform/text.h"
#include "platform/thread.h"

VpnCertManager vpnCertManager;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

void SetPort(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  else if (address->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
}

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
// Only the handshake is made: nothing is sent, and no shutdown either. The name is looked
// up once; the connections of the read dial its first address, and the next only when
// no connection to the one before was answered. While the gateway's answer does not
// come, connections with smaller segments are tried beside the one that waits
// (tcp_handshake_race.h), within the same limits.
std::unique_ptr<X509, X509Free> ReadGatewayCertificate() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const LoginRequestLimits limits = CurrentLoginRequestLimits();
  TlsWaiter waiter(limits);
  const std::string host(platform::FieldText(ClientSettings.host));
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  platform::AddrInfoList found;
  // The stop event of the login's limits is a manual-reset one: the lookup's wait on it
  // takes nothing from it.
  auto* stop = const_cast<platform::Event*>(waiter.stop());
  const int looked = platform::LookUpHost(name, &hints, stop, &found);
  if (looked != 0) {
    // The session's own lookup tells the terminal; the log says why the read found nothing.
    const std::string why = looked == EAI_SYSTEM ? platform::ErrorText(errno) : ::gai_strerror(looked);
    if (looked != EAI_CANCELED)
      LogError("The certificate read cannot look up %s: %s", LogSafeText(name, sizeof ClientSettings.host).c_str(),
               why.c_str());
    return nullptr;
  }
  const uint32_t connectTimeoutMs = limits.connectTimeoutMs ? limits.connectTimeoutMs : kDefaultConnectTimeoutMs;
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // The connect's limit ends at the read's deadline; none at all is left once that
    // passed (a limit of 0 would wait for ever).
    const uint32_t connectLimitMs = std::min(connectTimeoutMs, waiter.LeftMs());
    if (connectLimitMs == 0) break;
    HandshakeTarget target;
    std::memcpy(&target.address, a->ai_addr, a->ai_addrlen);
    target.length = static_cast<socklen_t>(a->ai_addrlen);
    SetPort(&target.address, ClientSettings.port);
    target.where = GatewayPlace(host.c_str(), ClientSettings.port);
    const TcpGatewayKey key = TcpGatewayKeyOf(a->ai_addr);
    HandshakeLegs legs(ctx.get());
    HandshakeRaceLimits raceLimits;
    raceLimits.stop = waiter.stop();
    raceLimits.connectLimitMs = connectLimitMs;
    raceLimits.deadlineMs = platform::TickCount64() + waiter.LeftMs();
    raceLimits.name = "the certificate read";
    HandshakeRaceResult race =
        RaceTlsHandshakes(target, LearntTcpStep(key, platform::TickCount64()), &legs, raceLimits, "learnt");
    if (race.winner >= 0) {
      NoteTcpStep(key, race.kept, platform::TickCount64(), std::move(race.witness));
      return std::unique_ptr<X509, X509Free>(SSL_get1_peer_certificate(legs.ssl(race.winner)));
    }
    // A stop, or a gateway that answered and then failed the handshake, ends the read.
    if (race.connected) {
      // A race that ran out of time said so itself.
      const bool stopped = stop != nullptr && stop->IsSet();
      if (!stopped && waiter.LeftMs() > 0)
        LogError("The certificate read's handshake with %s failed: TLS error %d",
                 LogSafeText(target.where, sizeof ClientSettings.host).c_str(), race.sslError);
      break;
    }
    if (race.connectError == ECANCELED) break;
  }
  return nullptr;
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
