#pragma once
// What the updater tests share: a temporary Program Files, temporary and desktop
// folder, a code-signing PKI whose root the state root trusts, the gateway simulator
// serving modules, and an environment that records the programs the updater starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/code_signing.h"
#include "support/gateway_simulator.h"
#include "support/other_user.h"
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

// How the desktop user has laid out their Desktop folder before the updater deletes a
// shortcut in it; root's folder beside their home holds root's file of the same name.
enum class DesktopLayout {
  kOwnShortcut,     // their folder with their shortcut in it
  kLinkedFolder,    // Desktop is a link to root's folder
  kLinkedShortcut,  // the shortcut's name is a link to root's file
};

struct DesktopCase {
  const char* name;
  DesktopLayout layout;
  bool theirsGoes;  // the entry at the shortcut's name in their Desktop goes
};
inline constexpr DesktopCase kDesktopCases[] = {
    {"their own shortcut", DesktopLayout::kOwnShortcut, true},
    {"their Desktop is a link to root's folder", DesktopLayout::kLinkedFolder, false},
    {"their shortcut is a link to root's file", DesktopLayout::kLinkedShortcut, true},
};

// The client as pkexec starts it for the desktop user, whose Desktop that user has laid
// out with a shortcut of this name, while the object lives.
class UsersDesktop {
 public:
  UsersDesktop(DesktopLayout layout, const std::string& shortcut)
      : start_(tree_.path()), shortcut_(shortcut), desktop_(start_.home() + "Desktop/") {
    const std::string rootFolder = tree_.File("root-only/");
    rootShortcut_ = rootFolder + shortcut;
    if (!start_.ok() || ::mkdir(rootFolder.c_str(), 0755) != 0) return;
    testsupport::WriteFileBytes(rootShortcut_, "root's own");
    const std::string folder = desktop_.substr(0, desktop_.size() - 1);
    ok_ = ::chmod(rootShortcut_.c_str(), 0644) == 0 &&
          testsupport::RunAsUser(testsupport::kDesktopUser, [&] {
            if (layout == DesktopLayout::kLinkedFolder)
              return ::symlink(rootFolder.c_str(), folder.c_str()) == 0 ? 0 : 1;
            if (::mkdir(folder.c_str(), 0700) != 0) return 1;
            if (layout == DesktopLayout::kLinkedShortcut)
              return ::symlink(rootShortcut_.c_str(), (desktop_ + shortcut).c_str()) == 0 ? 0 : 1;
            testsupport::WriteFileBytes(desktop_ + shortcut, "their shortcut");
            return testsupport::FileExists(desktop_ + shortcut) ? 0 : 1;
          }) == 0;
  }
  bool ok() const { return ok_; }
  // Their Desktop folder, with a trailing '/'.
  const std::string& folder() const { return desktop_; }
  // Root's file is as it was; the entry at the shortcut's name went or stayed.
  void ExpectOnlyTheirs(bool theirsGoes) const {
    EXPECT_EQ(testsupport::ReadFileBytes(rootShortcut_), "root's own");
    struct stat st {};
    EXPECT_EQ(::lstat((desktop_ + shortcut_).c_str(), &st) == 0, !theirsGoes);
  }

 private:
  testsupport::TempTree tree_;
  testsupport::DesktopUserStart start_;
  std::string shortcut_, desktop_, rootShortcut_;
  bool ok_ = false;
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
