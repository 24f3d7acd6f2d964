/*
 * Runs the Python signing tool. The constructor has it build the PKI in a temporary folder, and
 * Sign runs it once per file. The fixture points the state root at that folder for each test and
 * resets it to "" afterwards.
 */
#include "support/code_signing.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace testsupport {

namespace {
constexpr char kPython[] = "/usr/bin/python3";
}  // namespace

std::string CodeSigningPki::ToolPath() {
  return std::string(CORVANE_SOURCE_DIR) + "/tests/support/codesign.py";
}

CodeSigningPki::CodeSigningPki() {
  auto r = platform::StartProcess(kPython, {ToolPath(), "pki", dir_.path()}, true);
  if (!r.started || r.exitCode != 0) {
    // error_ is the only failure signal; ok() reads it as empty or not.
    error_ = "codesign.py pki failed with exit code " + std::to_string(r.exitCode);
  }
}

bool CodeSigningPki::Sign(const std::string& signer, const std::string& source,
                          const std::string& destination) const {
  auto r = platform::StartProcess(kPython, {ToolPath(), "sign", dir_.path(), signer, source, destination},
                                  true);
  return r.started && r.exitCode == 0;
}

void CodeSigningTest::SetUp() {
  // When the shared PKI was not made, each test in the suite stops here with the tool's error.
  ASSERT_TRUE(pki_->ok()) << pki_->error();
  platform::SetStateRoot(pki_->dir());
}

void CodeSigningTest::TearDown() { platform::SetStateRoot(""); }

}  // namespace testsupport
