#pragma once
// The HTTP client tests' own HTTPS server (tests/common/http/https_test_server.py), run
// as a child process on 127.0.0.1 for as long as this object lives.
#include <sys/types.h>

#include <string>

#include "support/temp_tree.h"

namespace testsupport {

class HttpsTestServer {
 public:
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // False with the reason when the server did not come up.
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }

  // The port that asks for a client certificate but does without one, and the port
  // that insists on one.
  int port() const { return port_; }
  int requiredCertPort() const { return requiredPort_; }
  // "https://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path) const;
  std::string RequiredCertUrl(const std::string& path) const;
  // The same on the port that never asks for a client certificate.
  std::string NoCertUrl(const std::string& path) const;
  // client.pem (certificate and key) and client.p12 (password "secret").
  std::string ClientPemPath() const { return dir_.File("client.pem"); }
  std::string ClientP12Path() const { return dir_.File("client.p12"); }

 private:
  TempTree dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  int requiredPort_ = 0;
  int noCertPort_ = 0;
  std::string error_;
};

}  // namespace testsupport
