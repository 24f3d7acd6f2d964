#pragma once
// Keeps a test's sessions away from the host's resolver: the system resolver layer
// writes "resolv.conf" under a folder of the test's own and finds no system bus (so no
// systemd-resolved), until the object goes.
#include <optional>
#include <string>

namespace testsupport {

class PrivateSystemResolver {
 public:
  // folder: a temporary folder of the test; "etc" is made in it.
  explicit PrivateSystemResolver(const std::string& folder);
  ~PrivateSystemResolver();
  PrivateSystemResolver(const PrivateSystemResolver&) = delete;
  PrivateSystemResolver& operator=(const PrivateSystemResolver&) = delete;
  std::string ResolvConf() const { return etc_ + "/resolv.conf"; }

 private:
  std::string etc_;
  std::string savedEtc_;
  std::optional<std::string> savedBus_;
};

}  // namespace testsupport
