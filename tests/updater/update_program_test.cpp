// The Update program as a whole, run the way the client runs it, against the gateway
// simulator: it fetches the description, downloads and checks the modules, installs
// them into its Program Files folder and starts the client again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/elevated_process.h"
#include "platform/process.h"
#include "support/other_user.h"
#include "support/process_environment.h"
#include "support/qt_runtime_trap.h"
#include "support/silent_listener.h"
#include "support/standard_error.h"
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
    setenv("CORVANE_RUNTIME_DIR", tree_.File("runtime").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"CORVANE_PROGRAM_FILES", "CORVANE_TEMP_DIR", "CORVANE_DESKTOP_DIR", "CORVANE_STATE_ROOT",
                             "CORVANE_MESSAGE_BOXES", "CORVANE_STUB_RECORD", "CORVANE_RUNTIME_DIR"}) {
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

  // A gateway that offers a newer client and a newer updater, both signed by the maker.
  struct SelfUpdate {
    std::string updater, client;
    std::unique_ptr<GatewaySimulator> sim;
  };
  SelfUpdate OfferSelfUpdate() {
    SelfUpdate offer;
    offer.updater = Release(kBuild + "/client/Update", "Update", 1);
    offer.client = Release(kBuild + "/tests/update_client_stub", "corvane", 1);
    offer.sim = std::make_unique<GatewaySimulator>(UpdateConfig(
        {ModuleJson("ClientModule", "Veyrolink\\SSLVPN Client\\corvane.exe", "1,0,0,1", "/sslvpn/client/corvane",
                    offer.client),
         ModuleJson(kUpdaterModuleName, "Veyrolink\\Update\\Update.exe", "1,0,0,1", "/sslvpn/client/Update",
                    offer.updater)}));
    return offer;
  }

  // Starts the installed updater for a gateway that never answers, so that the run waits
  // for the description, with more options; returns once the program has read its
  // command line (its log has its first line).
  platform::ProcessResult StartWaitingForTheGateway(const testsupport::SilentListener& silent,
                                                    const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-server", "127.0.0.1", "-port", std::to_string(silent.port())};
    args.insert(args.end(), more.begin(), more.end());
    platform::ProcessResult r = platform::StartProcess(installedUpdater_, args, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r.started && UpdateLogText("pf/Veyrolink/Update/update.log").find("GetCommandLine") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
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

  // The run folders left in the temporary folder.
  std::vector<std::string> RunFolders() const {
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(temp_)) {
      if (e.path().filename().string().rfind(kRunFolderPrefix, 0) == 0) folders.push_back(e.path().string() + "/");
    }
    return folders;
  }
  // The folder the updater's copy ran from ("" when none).
  std::string CopyFolder() const {
    for (const std::string& f : RunFolders()) {
      if (FileExists(f + "UD")) return f;
    }
    return {};
  }
  static std::string ReadLog(const std::string& path) {
    const std::string bytes = ReadFileBytes(path);
    return bytes.size() < 2 ? std::string() : testsupport::FromUtf16LeBytes(bytes.substr(2));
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
  EXPECT_EQ(ClientRuns(true), "1,0,0,1|127.0.0.1|" + port + "|-|0|4294967295|env:" + FullSession() + "\n");
  EXPECT_TRUE(RunFolders().empty()) << "a run takes its private folder with it";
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
  EXPECT_NE(log.find("VerifyCert failed. ERROR:[FilePath: " + temp_ + kRunFolderPrefix), std::string::npos) << log;
  EXPECT_NE(log.find("/corvane][lStatus: 0x80096010]"), std::string::npos) << log;
}

TEST_F(UpdateProgram, TheUpdaterUpdatesItselfThroughItsCopyAndTheNewOneCarriesOn) {
  const SelfUpdate offer = OfferSelfUpdate();
  const std::string& updater = offer.updater;
  const std::string& client = offer.client;
  ASSERT_TRUE(offer.sim->ready());
  const std::string port = std::to_string(offer.sim->port());
  // Exit code 1: the client ends and leaves the rest to the copy.
  EXPECT_EQ(RunUpdater("-server 127.0.0.1 -port " + port + " -type 0 "), 1u);
  // The copy installs the new updater, which installs the client and starts it with
  // server and port (there was no session).
  EXPECT_EQ(ClientRuns(true), "1,0,0,1|127.0.0.1|" + port + "\n");
  EXPECT_EQ(ReadFileBytes(installedUpdater_), ReadFileBytes(updater));
  EXPECT_EQ(ReadFileBytes(installedClient_), ReadFileBytes(client));
  const std::string copyFolder = CopyFolder();
  ASSERT_FALSE(copyFolder.empty());
  EXPECT_NE(ReadLog(copyFolder + "update.log").find("Update to new version"), std::string::npos);
}

TEST_F(UpdateProgram, TrapsInASharedTemporaryFolderNeitherBlockNorHijackASelfUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  temp_ = testsupport::MakeSharedTempFolder(tree_.path());
  setenv("CORVANE_TEMP_DIR", temp_.c_str(), 1);
  const SelfUpdate offer = OfferSelfUpdate();
  const std::string& updater = offer.updater;
  const std::string& client = offer.client;
  GatewaySimulator& sim = *offer.sim;
  ASSERT_TRUE(sim.ready());
  // What a local user can leave at every name the updater used in the temporary
  // folder: a "qt.conf" that would make Qt in the root copy load that user's plugins
  // (and, naming a folder without any, end it), FIFOs and folders.
  const std::string theirs = temp_ + "their-plugins";
  ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                   [&] {
                                     testsupport::WriteFileBytes(temp_ + "qt.conf", "[Paths]\nPrefix=" + theirs +
                                                                                       "\nPlugins=" + theirs + "\n");
                                     bool ok = ::mkdir(theirs.c_str(), 0755) == 0;
                                     for (const char* fifo : {"sslvpn_update.xml", "update.log", "corvane"})
                                       ok = ok && ::mkfifo((temp_ + fifo).c_str(), 0666) == 0;
                                     for (const char* folder : {"UD", "Update"})
                                       ok = ok && ::mkdir((temp_ + folder).c_str(), 0777) == 0;
                                     return ok ? 0 : 1;
                                   }),
            0);
  const std::string port = std::to_string(sim.port());
  EXPECT_EQ(RunUpdater("-server 127.0.0.1 -port " + port + " -session " + FullSession() + " -type 0 "), 1u);
  const std::string runs = ClientRuns(true);
  EXPECT_EQ(runs.rfind("1,0,0,1|127.0.0.1|" + port + "|-|0|", 0), 0u) << runs;
  EXPECT_NE(runs.find("|env:" + FullSession() + "\n"), std::string::npos) << runs;
  // (Compared whole, without printing programs' bytes.)
  EXPECT_TRUE(ReadFileBytes(installedUpdater_) == ReadFileBytes(updater)) << "the new updater is in place";
  EXPECT_TRUE(ReadFileBytes(installedClient_) == ReadFileBytes(client)) << "the new client is in place";
  // The new updater fetched the client with the session the copy handed it.
  auto request = sim.WaitRequest("/sslvpn/client/corvane");
  ASSERT_TRUE(request);
  EXPECT_EQ(testsupport::RequestHeader(request.get(), "Cookie"), "Quorix_SSLID=" + FullSession());

  const std::string copyFolder = CopyFolder();
  ASSERT_FALSE(copyFolder.empty());
  struct stat st {};
  ASSERT_EQ(::stat(copyFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string log = ReadLog(copyFolder + "update.log");
  EXPECT_NE(log.find("Update to new version"), std::string::npos) << log;
  EXPECT_EQ(log.find(FullSession()), std::string::npos) << "the session is in no log line: " << log;
  EXPECT_EQ(ReadFileBytes(temp_ + "qt.conf").find(theirs), 0u + std::string("[Paths]\nPrefix=").size())
      << "their file is left as it was";
}

TEST_F(UpdateProgram, QtLooksForPluginsOnlyInItsOwnFolders) {
  // A copy of the program in a folder of its own, with a "qt.conf" beside it, started
  // with the environment naming another user's plugin folder; Qt tells which folders
  // it looks in.
  const std::string theirs = tree_.File("their-plugins");
  std::filesystem::create_directories(theirs + "/platforms");
  const std::string program = tree_.File("copy/UD");
  Put(program, ReadFileBytes(kBuild + "/client/Update"));
  ::chmod(program.c_str(), 0755);
  Put(tree_.File("copy/qt.conf"), "[Paths]\nPrefix=" + theirs + "\nPlugins=" + theirs + "\n");
  const std::string errors = tree_.File("stderr");
  platform::StartExtras extras;
  extras.environment = {"QT_DEBUG_PLUGINS=1", "QT_PLUGIN_PATH=" + theirs,
                        "QT_QPA_PLATFORM_PLUGIN_PATH=" + theirs + "/platforms"};
  platform::ProcessResult r = platform::StartProcess("/bin/sh", {"-c", "exec \"$0\" 2> \"$1\"", program, errors}, true,
                                                     extras);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << "no server: the run ends with its box";
  const std::string lookups = ReadFileBytes(errors);
  EXPECT_NE(lookups.find("checking directory path"), std::string::npos) << "Qt told nothing: " << lookups;
  EXPECT_EQ(lookups.find(theirs), std::string::npos) << lookups;
}

// Run as root with no runtime folder named, Qt would take "runtime-root" in the shared
// temporary folder, where another user has put theirs first.
TEST_F(UpdateProgram, QtKeepsItsRuntimeFilesOutOfTheSharedTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  const std::string shared = testsupport::SharedTempWithTheirRuntimeFolder(tree_.path());
  ASSERT_FALSE(shared.empty());
  const std::string errors = tree_.File("stderr");
  platform::StartExtras extras;
  extras.environment = {"TMPDIR=" + shared};
  platform::ProcessResult r;
  {
    testsupport::ScopedVariables unnamed({{"XDG_RUNTIME_DIR", std::nullopt}});
    r = platform::StartProcess("/bin/sh", {"-c", "exec \"$0\" 2> \"$1\"", installedUpdater_, errors}, true, extras);
  }
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << "no server: the run ends with its box";
  const std::string text = ReadFileBytes(errors);
  EXPECT_EQ(text.find("QStandardPaths"), std::string::npos) << text;
  EXPECT_TRUE(testsupport::IsPrivateFolderOfOurs(tree_.File("runtime")));
}

TEST_F(UpdateProgram, TheSessionLeavesTheCommandLineAndIsHandedOnOutOfSight) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string session = FullSession();
  platform::ProcessResult r = StartWaitingForTheGateway(silent, {"-session", session});
  ASSERT_TRUE(r.started);
  const std::string proc = "/proc/" + std::to_string(r.pid) + "/";
  std::string seen;
  const int read = testsupport::RunAsUser(testsupport::kOtherUser, [&] {
    seen = ReadFileBytes(proc + "cmdline");
    const int fd = ::open((proc + "environ").c_str(), O_RDONLY);
    if (seen.find("-server") == std::string::npos) return 2;
    if (seen.find(session) != std::string::npos) return 3;
    return fd < 0 ? 0 : 1;
  });
  ::kill(r.pid, SIGKILL);
  uint32_t code = 0;
  platform::WaitProcess(r.pid, 10000, &code);
  EXPECT_EQ(read, 0) << "1: its environment is readable; 2: no command line read; 3: the session stands on it";
  EXPECT_EQ(UpdateLogText("pf/Veyrolink/Update/update.log").find(session), std::string::npos);
}

// Run by hand with words that name no gateway, or by another user than root, the
// updater says why on the terminal, once, and ends with the design's code for a run that
// installed nothing (0: the client goes on with its login).
TEST_F(UpdateProgram, ARunByHandThatCannotUpdateSaysWhy) {
  unsetenv("CORVANE_MESSAGE_BOXES");
  const std::string errors = tree_.File("stderr");
  const auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> shell = {"-c", "e=$1; shift; exec \"$0\" \"$@\" 2> \"$e\"", program, errors};
    shell.insert(shell.end(), args.begin(), args.end());
    platform::ProcessResult r = platform::StartProcess("/bin/sh", shell, true);
    EXPECT_TRUE(r.started);
    return r.exitCode;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"-port", "443"}, {"-server", "-port", "443"}}) {
    SCOPED_TRACE(args.empty() ? "no words" : args[0]);
    EXPECT_EQ(run(installedUpdater_, args), 0u);
    // The box, where no one sees it, is the program's second line.
    EXPECT_EQ(testsupport::TerminalTexts(errors), (std::vector<std::string>{kUpdaterUsageLine, "Invalid parameter"}));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string uid = std::to_string(testsupport::kOtherUser.uid);
  EXPECT_EQ(run("/usr/bin/setpriv", {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", kBuild + "/client/Update",
                                     "-server", "127.0.0.1", "-port", "443"}),
            0u);
  EXPECT_EQ(testsupport::TerminalTexts(errors), std::vector<std::string>{kUpdaterMustRunAsRootLine});
}

// A download's connection may be reset: a write there raises SIGPIPE, which must not
// end the updater.
TEST_F(UpdateProgram, BrokenPipesDoNotEndTheUpdater) {
  testsupport::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  platform::ProcessResult r = StartWaitingForTheGateway(silent, {});
  ASSERT_TRUE(r.started);
  ASSERT_EQ(::kill(r.pid, SIGPIPE), 0);
  ASSERT_EQ(::kill(r.pid, SIGKILL), 0);
  uint32_t code = 0;
  ASSERT_TRUE(platform::WaitProcess(r.pid, 10000, &code));
  EXPECT_EQ(code, 128u + SIGKILL) << "ended by signal " << static_cast<int>(code) - 128;
}

}  // namespace
