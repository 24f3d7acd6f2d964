#pragma once
// What the updater tests share: a temporary Program Files, temporary and desktop
// folder, a code-signing PKI whose root the state root trusts, the gateway simulator
// serving modules, and an environment that records the programs the updater starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/code_signing.h"
#include "support/gateway_simulator.h"
#include "support/temp_tree.h"
#include "updater/update_app.h"
#include "updater/update_log.h"

namespace updatetest {

struct RunCall {
  std::string program;
  std::string parameters;
  std::string session;  // handed over in the environment
  bool wait = false;
};

inline std::string FullSession() { return "0123456789abcdef0123456789abcdef"; }

class UpdateTest : public testsupport::CodeSigningTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodeSigningTest::SetUp());
    programFiles_ = tree_.File("pf/");
    temp_ = tree_.File("tmp/");
    desktop_ = tree_.File("desktop/");
    for (const std::string& d : {programFiles_, temp_, desktop_}) std::filesystem::create_directories(d);
    UpdateLogOpen(tree_.File("update.log"));
  }
  void TearDown() override {
    UpdateLogClose();
    CodeSigningTest::TearDown();
  }

  // The environment of a test: the folders above, versions from versions_, starts
  // recorded in runs_ (answered with runResult_), the process end recorded.
  UpdateEnvironment Env(const std::string& selfName = "Update") {
    UpdateEnvironment env;
    env.programFiles = programFiles_;
    env.tempFolder = temp_;
    env.desktopFolder = desktop_;
    env.selfPath = tree_.File("bin/" + selfName);
    env.run = [this](const std::string& program, const std::string& parameters, const std::string& session,
                     bool wait, uint32_t* code) {
      runs_.push_back({program, parameters, session, wait});
      if (code) *code = 0;
      return runResult_(program);
    };
    env.productVersion = [this](const std::string& path, std::string* version) {
      auto it = versions_.find(path);
      if (it == versions_.end()) return -1;
      *version = it->second;
      return 0;
    };
    env.endProcess = [this](int code) { endedWith_ = code; };
    return env;
  }

  // A file with these bytes, signed by signer (none: unsigned), under the test's tree.
  std::string Module(const std::string& name, const std::string& bytes, const std::string& signer = "maker") {
    const std::string plain = tree_.File("served/" + name + ".plain");
    std::filesystem::create_directories(tree_.File("served"));
    testsupport::WriteFileBytes(plain, bytes);
    if (signer.empty()) return plain;
    const std::string signedFile = tree_.File("served/" + name);
    EXPECT_TRUE(pki_->Sign(signer, plain, signedFile));
    return signedFile;
  }

  // Writes a file, making its folders.
  static void Put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFileBytes(path, bytes);
  }

  // The log the fixture opened, or another one (the program opens its own beside it).
  std::string UpdateLogText(const std::string& name = "update.log") {
    const std::string bytes = testsupport::ReadFileBytes(tree_.File(name));
    return bytes.size() < 2 ? std::string() : testsupport::FromUtf16LeBytes(bytes.substr(2));
  }

  testsupport::TempTree tree_;
  std::string programFiles_, temp_, desktop_;
  std::map<std::string, std::string> versions_;
  std::vector<RunCall> runs_;
  std::function<bool(const std::string&)> runResult_ = [](const std::string&) { return true; };
  int endedWith_ = -100;
};

// One module of the simulator's configuration.
inline std::string ModuleJson(const std::string& name, const std::string& path, const std::string& version,
                              const std::string& url, const std::string& file, const std::string& extra = "") {
  auto quote = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  return "{\"name\": " + quote(name) + ", \"path\": " + quote(path) + ", \"version\": " + quote(version) +
         ", \"url\": " + quote(url) + ", \"file\": " + quote(file) + extra + "}";
}

inline std::string UpdateConfig(const std::vector<std::string>& modules, const std::string& extra = "") {
  std::string list;
  for (const std::string& m : modules) list += (list.empty() ? "" : ", ") + m;
  return "{\"update\": {\"modules\": [" + list + "]" + extra + "}}";
}

}  // namespace updatetest
