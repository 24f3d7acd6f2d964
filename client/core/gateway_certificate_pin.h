#pragma once
// The gateway's certificate pinned for the run. The gateway's certificate is never
// checked against an authority (gateways commonly use their own), so without this any
// machine on the path could take over a control or data connection once the user has
// logged in. The certificate the gateway showed at login is kept; from then on every
// TLS connection to that gateway (host and port) must show the same one. A run started
// with a session id has seen no login: its first connection's certificate is kept.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

// The program switches the check on; without it every certificate is accepted, as the
// parts below the program have always done (their tests run that way).
void EnableGatewayCertificatePinning(bool on);
bool GatewayCertificatePinningEnabled();

// Keeps the certificate (DER) as the one the gateway host:port must show from now on.
void PinGatewayCertificate(std::string_view host, uint16_t port, std::string_view der);

// After a handshake with the gateway host:port: true when pinning is off, when the
// peer shows the pinned certificate, or when none is pinned yet (then the peer's is
// kept). False, with a log line, when the peer shows another certificate or none.
bool AcceptGatewayCertificate(std::string_view host, uint16_t port, SSL* ssl);

// The DER bytes of a certificate, whatever its size ("" for none).
std::string CertificateDer(X509* certificate);

// Forgets every pinned certificate.
void ForgetPinnedGatewayCertificates();
