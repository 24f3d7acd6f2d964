#pragma once
// The test certificate authority (tests/gateway/gatewaysim/ca.py), made at test time in
// a temporary folder: the authority that issues the simulator's gateway certificate,
// the users it issued, and users of another authority the gateway does not trust.
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace testsupport {

class TestCertificateAuthority {
 public:
  TestCertificateAuthority(const std::vector<std::string>& users, const std::vector<std::string>& foreignUsers = {});
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The folder to give the simulator as {"tls": {"ca_dir": ...}}.
  std::string Folder() const { return dir_.path(); }
  // A user's certificate and key (PEM), and the same as PKCS#12 without a password.
  std::string UserPem(const std::string& name) const { return dir_.File("users/" + name + ".pem"); }
  std::string UserP12(const std::string& name) const { return dir_.File("users/" + name + ".p12"); }
  std::string ForeignPem(const std::string& name) const { return dir_.File("foreign/" + name + ".pem"); }
  // The item "tls": {"ca_dir": "<folder>"} of the simulator's configuration, with more
  // items of it ("\"extra_names\": 100") when given.
  std::string TlsConfigItem(const std::string& moreItems = "") const;

 private:
  TempTree dir_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace testsupport
