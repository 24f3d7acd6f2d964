/*
 * Makes the test certificate authority by running a Python script from the source tree as a child
 * and waiting for it. Success sets ok_; failure leaves a reason in error_.
 */
#include "support/test_ca.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testsupport {

TestCertificateAuthority::TestCertificateAuthority(const std::vector<std::string>& users,
                                                   const std::vector<std::string>& foreignUsers) {
  // The script gets the folder, then "--user name" for each user and "--foreign-user name" for
  // each foreign user.
  std::vector<std::string> args = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/gateway/make_test_ca.py",
                                   dir_.path()};
  for (const auto& u : users) {
    args.push_back("--user");
    args.push_back(u);
  }
  for (const auto& u : foreignUsers) {
    args.push_back("--foreign-user");
    args.push_back(u);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    error_ = "cannot start " + args[1];
    return;
  }
  int status = 0;
  // A failed wait, an end by signal or a non-zero exit all count as failure.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "the test authority could not be made";
    return;
  }
  ok_ = true;
}

std::string TestCertificateAuthority::TlsConfigItem(const std::string& moreItems) const {
  return "\"tls\": {\"ca_dir\": \"" + Folder() + "\"" + (moreItems.empty() ? "" : ", " + moreItems) + "}";
}

}  // namespace testsupport
