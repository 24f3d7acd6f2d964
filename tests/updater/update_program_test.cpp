// The Update program as a whole, run the way the client runs it, against the gateway
// simulator: it fetches the description, downloads and checks the modules, installs
// them into its Program Files folder and starts the client again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/http/elevated_process.h"
#include "updater/file_version.h"
#include "updater/update_test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::GatewaySimulator;
using testsupport::ReadFileBytes;
using updatetest::FullSession;
using updatetest::ModuleJson;
using updatetest::UpdateConfig;

const std::string kBuild = std::string(CORVANE_BINARY_DIR);

// Rewrites the version note of a copied program, found by its header bytes; written
// apart from the updater's own reader so that the two cannot agree on a mistake.
void SetVersionNote(const std::string& path, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  std::string bytes = ReadFileBytes(path);
  const std::string header("\x08\0\0\0\x08\0\0\0\x01\0\0\0Corvane\0", 20);
  const size_t at = bytes.find(header);
  ASSERT_NE(at, std::string::npos) << path;
  const uint16_t numbers[] = {a, b, c, d};
  for (int i = 0; i < 4; ++i) {
    bytes[at + 20 + 2 * i] = static_cast<char>(numbers[i] & 0xFF);
    bytes[at + 21 + 2 * i] = static_cast<char>(numbers[i] >> 8);
  }
  testsupport::WriteFileBytes(path, bytes);
  ::chmod(path.c_str(), 0755);
}

class UpdateProgram : public updatetest::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    installedUpdater_ = programFiles_ + "Veyrolink/Update/Update";
    installedClient_ = programFiles_ + "Veyrolink/SSLVPN Client/corvane";
    Put(installedUpdater_, ReadFileBytes(kBuild + "/client/Update"));
    ::chmod(installedUpdater_.c_str(), 0755);
    Put(installedClient_, ReadFileBytes(kBuild + "/tests/update_client_stub"));
    ::chmod(installedClient_.c_str(), 0755);
    SetVersionNote(installedClient_, 1, 0, 0, 0);
    SetVersionNote(installedUpdater_, 1, 0, 0, 0);
    record_ = tree_.File("client-runs");
    boxes_ = tree_.File("boxes");
    setenv("CORVANE_PROGRAM_FILES", programFiles_.c_str(), 1);
    setenv("CORVANE_TEMP_DIR", temp_.c_str(), 1);
    setenv("CORVANE_DESKTOP_DIR", desktop_.c_str(), 1);
    setenv("CORVANE_STATE_ROOT", pki_->dir().c_str(), 1);
    setenv("CORVANE_MESSAGE_BOXES", boxes_.c_str(), 1);
    setenv("CORVANE_STUB_RECORD", record_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    for (const char* name : {"CORVANE_PROGRAM_FILES", "CORVANE_TEMP_DIR", "CORVANE_DESKTOP_DIR", "CORVANE_STATE_ROOT",
                             "CORVANE_MESSAGE_BOXES", "CORVANE_STUB_RECORD"}) {
      unsetenv(name);
    }
    UpdateTest::TearDown();
  }

  // A copy of a built program with the given version, signed by the maker.
  std::string Release(const std::string& built, const std::string& name, uint16_t tweak) {
    const std::string plain = tree_.File("served/" + name + ".plain");
    Put(plain, ReadFileBytes(built));
    SetVersionNote(plain, 1, 0, 0, tweak);
    const std::string signedFile = tree_.File("served/" + name);
    EXPECT_TRUE(pki_->Sign("maker", plain, signedFile));
    return signedFile;
  }

  // Runs the installed updater with the client's parameters; its exit code.
  uint32_t RunUpdater(const std::string& parameters) {
    uint32_t code = 12345;
    EXPECT_EQ(RunProcessElevated(installedUpdater_, parameters.c_str(), true, &code), 1);
    return code;
  }

  // The client's runs recorded by the stub, waiting up to 60 s for the first.
  std::string ClientRuns(bool expectOne) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expectOne ? 60 : 1);
    while (!FileExists(record_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return FileExists(record_) ? ReadFileBytes(record_) : std::string();
  }

  std::string Version(const std::string& path) {
    std::string v;
    return GetFileProductVersion(path, &v) == 0 ? v : "none";
  }

  std::string installedUpdater_, installedClient_, record_, boxes_;
};

TEST_F(UpdateProgram, ASignedNewerClientIsInstalledAndStartedAtItsNewVersion) {
  const std::string client = Release(kBuild + "/tests/update_client_stub", "corvane", 1);
  GatewaySimulator sim(UpdateConfig(
      {ModuleJson("ClientModule", "Veyrolink\\SSLVPN Client\\corvane.exe", "1,0,0,1", "/sslvpn/client/corvane", client)}));
  ASSERT_TRUE(sim.ready());
  const std::string port = std::to_string(sim.port());
  EXPECT_EQ(RunUpdater("-server 127.0.0.1 -port " + port + " -session " + FullSession() + " -type 0 "), 0u);
  EXPECT_EQ(ReadFileBytes(installedClient_), ReadFileBytes(client));
  EXPECT_EQ(Version(installedClient_), "1,0,0,1");
  EXPECT_EQ(ClientRuns(true), "1,0,0,1|127.0.0.1|" + port + "|" + FullSession() + "|0|4294967295\n");
  EXPECT_FALSE(FileExists(boxes_)) << ReadFileBytes(boxes_);

  // The next run finds everything up to date and, without a session, starts nothing.
  std::filesystem::remove(record_);
  EXPECT_EQ(RunUpdater("-server 127.0.0.1 -port " + port + " -type 1 "), 0u);
  EXPECT_EQ(ClientRuns(false), "");
}

TEST_F(UpdateProgram, ATamperedModuleChangesNothing) {
  const std::string client = Release(kBuild + "/tests/update_client_stub", "corvane", 1);
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", "Veyrolink\\SSLVPN Client\\corvane.exe", "1,0,0,1",
                                                "/sslvpn/client/corvane", client, ", \"tamper\": 4096")}));
  ASSERT_TRUE(sim.ready());
  const std::string before = ReadFileBytes(installedClient_);
  const uint32_t code = RunUpdater("-server 127.0.0.1 -port " + std::to_string(sim.port()) + " -type 0 ");
  EXPECT_EQ(static_cast<int8_t>(code), kExitBadSignature);
  EXPECT_EQ(ReadFileBytes(installedClient_), before);
  EXPECT_EQ(ClientRuns(false), "");
  EXPECT_EQ(ReadFileBytes(boxes_),
            "Update\t0\tSSL VPN setup signature information is illegal, please contact the administrator\n");
  const std::string log = UpdateLogText("pf/Veyrolink/Update/update.log");
  EXPECT_NE(log.find("VerifyCert failed. ERROR:[FilePath: " + temp_ + "corvane][lStatus: 0x80096010]"), std::string::npos)
      << log;
}

TEST_F(UpdateProgram, TheUpdaterUpdatesItselfThroughItsCopyAndTheNewOneCarriesOn) {
  const std::string updater = Release(kBuild + "/client/Update", "Update", 1);
  const std::string client = Release(kBuild + "/tests/update_client_stub", "corvane", 1);
  GatewaySimulator sim(UpdateConfig(
      {ModuleJson("ClientModule", "Veyrolink\\SSLVPN Client\\corvane.exe", "1,0,0,1", "/sslvpn/client/corvane", client),
       ModuleJson(kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1,0,0,1", "/sslvpn/client/Update", updater)}));
  ASSERT_TRUE(sim.ready());
  const std::string port = std::to_string(sim.port());
  // Exit code 1: the client ends and leaves the rest to the copy.
  EXPECT_EQ(RunUpdater("-server 127.0.0.1 -port " + port + " -type 0 "), 1u);
  // The copy installs the new updater, which installs the client and starts it with
  // server and port (there was no session).
  EXPECT_EQ(ClientRuns(true), "1,0,0,1|127.0.0.1|" + port + "\n");
  EXPECT_EQ(ReadFileBytes(installedUpdater_), ReadFileBytes(updater));
  EXPECT_EQ(ReadFileBytes(installedClient_), ReadFileBytes(client));
  EXPECT_TRUE(FileExists(temp_ + "UD"));
  EXPECT_NE(UpdateLogText("tmp/update.log").find("Update to new version"), std::string::npos);
}

}  // namespace
