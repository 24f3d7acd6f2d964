#pragma once
// The gateway simulator with its HTTPS login side and the test certificate authority,
// for tests of the login steps: ClientSettings points at it while the object lives.
#include <memory>
#include <string>
#include <vector>

#include "support/gateway_simulator.h"
#include "support/test_ca.h"

namespace testsupport {

class LoginGateway {
 public:
  // loginJson: the simulator's "login" section; extraJson: more top-level items of its
  // configuration ("" for none); tlsItems: more items of its "tls" section. Users
  // "alice" and "bob" are issued by the gateway's authority, "mallory" by another one.
  explicit LoginGateway(const std::string& loginJson = "{}", const std::string& extraJson = "",
                        const std::string& tlsItems = "");
  ~LoginGateway();
  LoginGateway(const LoginGateway&) = delete;
  LoginGateway& operator=(const LoginGateway&) = delete;

  bool ok() const { return ca_.ok() && sim_ && sim_->ready(); }
  GatewaySimulator& sim() { return *sim_; }
  const TestCertificateAuthority& ca() const { return ca_; }
  int port() const { return sim_->port(); }

  // Scripts replies of one endpoint (a JSON array of reply objects).
  void Script(const std::string& path, const std::string& repliesJson);
  // Drops the scripted replies not yet used and the requests received so far, so that
  // a test case starts from the gateway's defaults. False when the gateway did not answer.
  bool ForgetScriptsAndRequests();
  // The body (its bytes) of the next login request to path that the gateway received.
  std::string NextRequestBody(const std::string& path);
  // Session ids the gateway knows.
  std::vector<std::string> Sessions();

 private:
  TestCertificateAuthority ca_;
  std::unique_ptr<GatewaySimulator> sim_;
};

}  // namespace testsupport
