/*
 * Keeps one DER certificate per gateway "host:port" in a mutex-guarded map and, once the atomic
 * switch is on, checks each handshake's peer certificate against it. PinGatewayCertificate
 * overwrites the entry for its key. AcceptGatewayCertificate keeps the first certificate seen for
 * a key that has no entry and refuses a different one later. ForgetPinnedGatewayCertificates
 * empties the map.
 */
#include "client/core/gateway_certificate_pin.h"

#include <atomic>
#include <map>
#include <mutex>

#include "client/core/log.h"

namespace {

std::atomic<bool> pinningOn{false};
std::mutex pinLock;
std::map<std::string, std::string> pinned;  // "host:port" -> DER

// An IPv6 literal is the same gateway with or without its brackets.
std::string GatewayKey(std::string_view host, uint16_t port) {
  // For example, "[::1]" with port 443 gives "::1:443", the same key as the bare literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

void EnableGatewayCertificatePinning(bool on) { pinningOn = on; }
bool GatewayCertificatePinningEnabled() { return pinningOn; }

std::string CertificateDer(X509* certificate) {
  if (!certificate) return {};
  // With a null output pointer i2d_X509 only returns the encoded length; the second call writes
  // the bytes and advances out.
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(certificate, &out) != length) return {};
  return der;
}

void PinGatewayCertificate(std::string_view host, uint16_t port, std::string_view der) {
  if (der.empty()) return;
  std::lock_guard g(pinLock);
  pinned[GatewayKey(host, port)] = std::string(der);
}

bool AcceptGatewayCertificate(std::string_view host, uint16_t port, SSL* ssl) {
  if (!pinningOn) return true;
  X509* peer = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  const std::string der = CertificateDer(peer);
  if (der.empty()) {
    LogError("The gateway showed no certificate");
    return false;
  }
  std::lock_guard g(pinLock);
  // emplace leaves an existing entry as it is, so first is true only when nothing was pinned for
  // this key yet.
  auto [it, first] = pinned.emplace(GatewayKey(host, port), der);
  if (first || it->second == der) return true;
  LogError("The gateway's certificate differs from the one it showed at login");
  return false;
}

void ForgetPinnedGatewayCertificates() {
  std::lock_guard g(pinLock);
  pinned.clear();
}
