#pragma once
// A throw-away code-signing PKI for one test suite (tests/support/codesign.py): a
// trusted root with a code-signing CA and signers, and an untrusted root with a signer
// of the maker's name. Files are signed the way downloads must be.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/temp_tree.h"

namespace testsupport {

class CodeSigningPki {
 public:
  CodeSigningPki();
  CodeSigningPki(const CodeSigningPki&) = delete;
  CodeSigningPki& operator=(const CodeSigningPki&) = delete;

  // False with the reason when the PKI could not be made.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The folder holding <signer>.pem/.key; its "trust/" subfolder is a trust store with
  // the trusted root only, so it can serve as a state root.
  const std::string& dir() const { return dir_.path(); }

  // Writes source, signed by signer ("maker", "other", "lowercase", "trailing",
  // "serverauth", "expired", "rogue"), to destination (may be the same file).
  bool Sign(const std::string& signer, const std::string& source,
            const std::string& destination) const;

  // The signing tool's path, for programs that sign files themselves.
  static std::string ToolPath();

 private:
  TempTree dir_;
  std::string error_;
};

// A test whose suite shares one PKI (making it runs the signing tool) and whose trust
// store is the state root while the test runs. A fixture that adds its own SetUp calls
// this one first, under ASSERT_NO_FATAL_FAILURE.
class CodeSigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<CodeSigningPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override;
  void TearDown() override;

  inline static std::unique_ptr<CodeSigningPki> pki_;
};

}  // namespace testsupport
