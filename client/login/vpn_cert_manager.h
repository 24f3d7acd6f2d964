#pragma once
// The user certificates a certificate or USB-key login may offer: those of the user's
// certificate folder whose issuer is the issuer of the gateway's own certificate. The
// gateway's certificate is read from a TLS connection made for that alone.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/client_certificate.h"

constexpr uint32_t kMaxUserCertificates = 512;

// Slots 0 to count-1 hold certificates in the folder's order; later slots are empty.
// A slot index names a certificate in the login pages' lists.
struct UserCertListRecord {
  uint32_t filled = 0;  // 1 once a fill has completed
  std::array<ClientCertificate, kMaxUserCertificates> certs;
  uint32_t count = 0;
};

class VpnCertManager {
 public:
  virtual ~VpnCertManager() = default;

  // Refills the list from scratch. 0 on success; -1 when the gateway's certificate
  // cannot be read (unreachable, no handshake, no certificate), the list then left as
  // it was. Runs on the pre-login thread and on the supervisor's.
  int32_t InitCertContext();
  // Frees every certificate; count and filled become 0.
  void Release();

  // Copies for the readers on other threads.
  uint32_t Count() const;
  bool Certificate(uint32_t slot, ClientCertificate* out) const;
  std::vector<ClientCertificate> Certificates() const;
  // The gateway's certificate (DER) the last successful fill read.
  std::string GatewayCertificate() const;

 private:
  mutable std::mutex lock_;
  UserCertListRecord UserCertList;
  std::string gatewayCertificate_;
};

// The one manager of the program.
extern VpnCertManager vpnCertManager;

// The name a login page lists for a certificate (its simple display name).
std::string UserCertificateDisplayName(const ClientCertificate& certificate);
