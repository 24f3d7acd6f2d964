/*
 * Runs UpdateThreadProc end to end against a local GatewaySimulator that serves the module files
 * UpdateConfig describes. Each test uses App to build the app in the state CheckUpdate leaves it,
 * runs the worker with a callback that records every posted status pair, and then checks the
 * installed files, the status sequence, the update log and the programs the fixture recorded as
 * started. The fixture's base supplies the temporary tree, programFiles_, desktop_, the signer,
 * runs_, versions_, runResult_ and endedWith_. The fixture lives for the whole test, so loop cases
 * reset the members they read. The last test pins the version rule that picks between the new- and
 * old-style updater package.
 */
#include "updater/update_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/http/file_trust.h"
#include "updater/module_files.h"
#include "updater/update_progress.h"
#include "support/other_user.h"
#include "updater/update_test_support.h"

namespace {

using testsupport::FileExists;
using testsupport::GatewaySimulator;
using testsupport::ReadFileBytes;
using updatetest::FullSession;
using updatetest::ModuleJson;
using updatetest::UpdateConfig;

// Install paths are written with backslashes, as in the module description. Installed maps them
// under programFiles_, and App builds each served path from the part after the last backslash.
constexpr char kClientPath[] = "Veyrolink\\SSLVPN Client\\corvane.exe";
constexpr char kLibraryPath[] = "Veyrolink\\SSLVPN Client\\libmerivel.so";
constexpr char kToolPath[] = "Veyrolink\\SSLVPN Client\\tool";
constexpr char kUpdaterPath[] = "Veyrolink\\Update\\Update.exe";

// Fixture that owns one app at a time and the list of statuses the worker posted for it.
class UpdateWorker : public updatetest::UpdateTest {
 protected:
  // The app as CheckUpdate leaves it: options and the due modules.
  CQuorixUpdateApp& App(GatewaySimulator& sim, const std::string& session,
                        std::vector<std::pair<std::string, std::string>> modules) {
    // Each call replaces app_, so a reference returned by an earlier call no longer refers to a
    // live app.
    app_ = std::make_unique<CQuorixUpdateApp>(Env());
    app_->m_cmdInfo.server = "127.0.0.1";
    app_->m_cmdInfo.port = sim.port();
    app_->m_cmdInfo.session = session;
    // Type 1 comes back as -type 1 or /type 1 on the command line of a handed-over updater.
    app_->m_cmdInfo.type = 1;
    for (const auto& [name, path] : modules) {
      auto m = std::make_unique<CUpdateModule>();
      m->ModuleName = name;
      m->ModulePath = path;
      // Every module claims 1000 bytes whatever its file holds, so two modules announce a download
      // total of 2000.
      m->Size = "1000";
      // Only the updater's entry takes updaterVersion_, which a test sets before calling App so
      // that the promised version matches the case.
      m->Version = name == kUpdaterModuleName ? updaterVersion_ : "1,0,0,1";
      // Only the part after the last backslash is kept, e.g. corvane.exe from kClientPath, before
      // LinuxFileName maps it into the served folder. This path also gives the download its name
      // in the work folder.
      m->ServInstallPath = "/sslvpn/client/" + LinuxFileName(path.substr(path.rfind('\\') + 1));
      // Modules are installed in the order they are pushed here. The refusal tests rely on that
      // order to tell installed modules from skipped ones.
      app_->m_modules.push_back(std::move(m));
    }
    return *app_;
  }

  // Returns the worker's final status and appends each posted (code, value) to posted_ in order.
  int32_t Run(CQuorixUpdateApp& app) {
    return UpdateThreadProc(app, [this](int32_t code, int32_t value) { posted_.push_back({code, value}); });
  }

  std::string Installed(const char* path) { return programFiles_ + PathUnder("", path); }

  // Block statuses are dropped because how many there are depends on how the data arrives; tests
  // sum their values instead.
  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (const auto& [code, value] : posted_) {
      if (code != kStatusBlock) codes.push_back(code);
    }
    return codes;
  }

  // New style by default, per the version table in the last test.
  std::string updaterVersion_ = "9,0,0,0";
  std::unique_ptr<CQuorixUpdateApp> app_;
  // Kept across loop cases, so each case clears it.
  std::vector<std::pair<int32_t, int32_t>> posted_;
};

TEST_F(UpdateWorker, ModulesAreDownloadedCheckedInstalledAndTheClientStartsAgain) {
  // Files far larger than the described 1000 bytes show that the announced total comes from the
  // description, not from the files.
  const std::string client = Module("corvane", std::string(30000, 'c'));
  const std::string library = Module("libmerivel.so", std::string(5000, 'l'));
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client),
                                     ModuleJson("RouteModule", kLibraryPath, "1,0,0,1", "/sslvpn/client/libmerivel.so",
                                                library)}));
  ASSERT_TRUE(sim.ready());
  Put(Installed(kClientPath), "old client");  // replaced whole
  auto& app = App(sim, FullSession(), {{"ClientModule", kClientPath}, {"RouteModule", kLibraryPath}});
  EXPECT_EQ(Run(app), kStatusDone);

  EXPECT_EQ(ReadFileBytes(Installed(kClientPath)), ReadFileBytes(client));
  EXPECT_EQ(ReadFileBytes(Installed(kLibraryPath)), ReadFileBytes(library));
  // One position per download, then the total, the install step count, four install positions for
  // the two modules, and the final status.
  EXPECT_EQ(Codes(), (std::vector<int32_t>{kStatusRange, kStatusPosition, kStatusPosition, kStatusDownloadTotal,
                                           kStatusInstallSteps, kStatusInstallPosition, kStatusInstallPosition,
                                           kStatusInstallPosition, kStatusInstallPosition, kStatusDone}));
  EXPECT_EQ(posted_[3], std::make_pair(kStatusDownloadTotal, 2000)) << "the sizes the description gave";
  int64_t blocks = 0;
  // The values of all block statuses must add up to the bytes of both served files.
  for (const auto& [code, value] : posted_) blocks += code == kStatusBlock ? value : 0;
  EXPECT_EQ(blocks, static_cast<int64_t>(ReadFileBytes(client).size() + ReadFileBytes(library).size()))
      << "every received block was reported";
  // Installed modules are removed from the app's list.
  EXPECT_TRUE(app.m_modules.empty());

  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].program, Installed(kClientPath));
  // Server, port, a dash, the type and a fixed value, separated and ended by spaces. A whole
  // session is passed through the environment instead.
  EXPECT_EQ(runs_[0].parameters, "127.0.0.1 " + std::to_string(sim.port()) + " - 1 4294967295 ");
  EXPECT_EQ(runs_[0].session, FullSession()) << "in the client's environment, not on its command line";
  EXPECT_FALSE(runs_[0].wait);

  // Module requests carry the session as the cookie; the updater's own request, checked in a later
  // test, carries none.
  auto request = sim.WaitRequest("/sslvpn/client/corvane");
  ASSERT_TRUE(request);
  EXPECT_EQ(testsupport::RequestHeader(request.get(), "Cookie"), "Quorix_SSLID=" + FullSession());
}

TEST_F(UpdateWorker, TheClientStartsWithServerAndPortOnlyWithoutAWholeSession) {
  const std::string client = Module("corvane", "client");
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client)}));
  ASSERT_TRUE(sim.ready());
  // Dropping the first character makes the session incomplete, so the client gets only server and
  // port and no session at all.
  auto& app = App(sim, FullSession().substr(1), {{"ClientModule", kClientPath}});
  EXPECT_EQ(Run(app), kStatusDone);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].parameters, "127.0.0.1 " + std::to_string(sim.port()) + " ");
  EXPECT_EQ(runs_[0].session, "");
}

TEST_F(UpdateWorker, AClientThatCannotStartEndsWithUpdateFailed) {
  const std::string client = Module("corvane", "client");
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client)}));
  ASSERT_TRUE(sim.ready());
  // Every program the fixture is asked to start fails to start.
  runResult_ = [](const std::string&) { return false; };
  EXPECT_EQ(Run(App(sim, "", {{"ClientModule", kClientPath}})), kStatusClientNotStarted);
  EXPECT_EQ(posted_.back(), std::make_pair(kStatusClientNotStarted, 0));
}

TEST_F(UpdateWorker, ARefusedModuleStopsTheInstallWhereItIs) {
  // In each case the second of three modules is served so that its check fails.
  struct Case {
    const char* name;
    std::string tool;        // the second module's served file
    const char* extra;       // its simulator settings
    bool leftover;           // a valid earlier download of the same name lies in the temporary folder
    const char* logged;
  } cases[] = {
      {"signed by another publisher", "other", "", false, "[lStatus: 0x0][dwResult: 0x80094001]"},
      {"tampered on the way", "maker", ", \"tamper\": true", false, "[lStatus: 0x80096010][dwResult: 0x0]"},
      {"unsigned", "", "", false, "[lStatus: 0x800b0100][dwResult: 0x0]"},
      {"from an untrusted root", "rogue", "", false, "[lStatus: 0x800b010a][dwResult: 0x0]"},
      {"a failed download beside an older valid file", "maker", ", \"status\": 404", true,
       "[lStatus: 0x80070002][dwResult: 0x0]"},
  };
  // Runs and statuses are cleared per case because the fixture lives for the whole loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    posted_.clear();
    const std::string client = Module("corvane", "new client");
    const std::string tool = Module("tool", "new tool", c.tool);
    const std::string library = Module("libmerivel.so", "new library");
    GatewaySimulator sim(UpdateConfig(
        {ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client),
         ModuleJson("ToolModule", kToolPath, "1,0,0,1", "/sslvpn/client/tool", tool, c.extra),
         ModuleJson("RouteModule", kLibraryPath, "1,0,0,1", "/sslvpn/client/libmerivel.so", library)}));
    ASSERT_TRUE(sim.ready());
    // Old contents in the second and third module's places show which of them were replaced.
    Put(Installed(kToolPath), "old tool");
    Put(Installed(kLibraryPath), "old library");
    // A correctly signed tool at the shared temporary name must not stand in for the failed
    // download. The check looks in the run's own work folder and fails there.
    if (c.leftover) {
      ASSERT_TRUE(pki_->Sign("maker", tree_.File("served/tool.plain"), temp_ + "tool"));
    }
    // A sibling's uninstaller is present, yet a refused run must not start it.
    Put(programFiles_ + "Quorix/Pellmoor/uninstall", "sibling");

    auto& app = App(sim, "", {{"ClientModule", kClientPath}, {"ToolModule", kToolPath}, {"RouteModule", kLibraryPath}});
    EXPECT_EQ(Run(app), kStatusBadSignature);
    EXPECT_EQ(ReadFileBytes(Installed(kClientPath)), ReadFileBytes(client)) << "the first was installed";
    EXPECT_EQ(ReadFileBytes(Installed(kToolPath)), "old tool");
    EXPECT_EQ(ReadFileBytes(Installed(kLibraryPath)), "old library") << "the third is not installed";
    EXPECT_TRUE(runs_.empty()) << "neither the sibling's uninstaller nor the client ran";
    EXPECT_EQ(posted_.back(), std::make_pair(kStatusBadSignature, 0));
    const std::string log = UpdateLogText();
    ASSERT_TRUE(app.WorkFolder());
    // The log names the checked file inside the run's work folder, followed by the status pair the
    // case gives.
    EXPECT_NE(log.find("VerifyCert failed. ERROR:[FilePath: " + app.WorkFolder()->File("tool") + "]" + c.logged),
              std::string::npos)
        << log;
  }
}

TEST_F(UpdateWorker, AModuleThatCannotBeInstalledFailsTheUpdate) {
  const std::string client = Module("corvane", "new client");
  const std::string tool = Module("tool", "new tool");
  const std::string library = Module("libmerivel.so", "new library");
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client),
                                     ModuleJson("ToolModule", kToolPath, "1,0,0,1", "/sslvpn/client/tool", tool),
                                     ModuleJson("RouteModule", kLibraryPath, "1,0,0,1", "/sslvpn/client/libmerivel.so",
                                                library)}));
  ASSERT_TRUE(sim.ready());
  Put(Installed(kLibraryPath), "old library");
  // The tool's place is taken by a folder: no file can be renamed over it.
  std::filesystem::create_directories(Installed(kToolPath) + "/in-the-way");
  auto& app = App(sim, FullSession(), {{"ClientModule", kClientPath}, {"ToolModule", kToolPath}, {"RouteModule", kLibraryPath}});
  // An install that cannot rename over its target reports the same status as a refused signature
  // and stops there.
  EXPECT_EQ(Run(app), kStatusBadSignature) << "as for a module that failed its check";
  EXPECT_EQ(ReadFileBytes(Installed(kClientPath)), ReadFileBytes(client));
  EXPECT_EQ(ReadFileBytes(Installed(kLibraryPath)), "old library") << "what follows is not installed";
  EXPECT_TRUE(runs_.empty()) << "the client is not started";
  EXPECT_EQ(posted_.back(), std::make_pair(kStatusBadSignature, 0));
  EXPECT_NE(UpdateLogText().find("Install failed: " + Installed(kToolPath)), std::string::npos);
}

TEST_F(UpdateWorker, WhatIsInstalledIsWhatWasDownloadedAndChecked) {
  struct Case {
    const char* name;
    // Whether another user fills the temporary folder before the run.
    bool sharedTemporaryFolder;
  } cases[] = {{"root replaces the download at its name before the check", false},
               {"another user lays traps at the names in the shared temporary folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    posted_.clear();
    if (c.sharedTemporaryFolder) {
      // Switching users needs root, so the shared-folder case is skipped otherwise.
      if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
      temp_ = testsupport::MakeSharedTempFolder(tree_.path());
      // An older file the maker really signed, a FIFO and a folder, at the names the
      // updater used to use.
      ASSERT_TRUE(pki_->Sign("maker", tree_.File("served/tool.plain"), tree_.File("older-tool")));
      const std::string older = ReadFileBytes(tree_.File("older-tool"));
      // The other user's actions return 0 only if the file, the FIFO and the folder were all
      // created.
      ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                       [&] {
                                         testsupport::WriteFileBytes(temp_ + "corvane", older);
                                         return ::mkfifo((temp_ + "tool").c_str(), 0666) == 0 &&
                                                        ::mkdir((temp_ + "libmerivel.so").c_str(), 0777) == 0
                                                    ? 0
                                                    : 1;
                                       }),
                0);
    }
    const std::string client = Module("corvane", "new client");
    const std::string tool = Module("tool", "new tool");
    const std::string library = Module("libmerivel.so", "new library");
    GatewaySimulator sim(UpdateConfig(
        {ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client),
         ModuleJson("ToolModule", kToolPath, "1,0,0,1", "/sslvpn/client/tool", tool),
         ModuleJson("RouteModule", kLibraryPath, "1,0,0,1", "/sslvpn/client/libmerivel.so", library)}));
    ASSERT_TRUE(sim.ready());
    auto& app = App(sim, "", {{"ClientModule", kClientPath}, {"ToolModule", kToolPath}, {"RouteModule", kLibraryPath}});
    // Set once the callback has seen the install-steps status, which shows that the tampering
    // below actually ran.
    bool tried = false;
    // Between the downloads and their checks.
    const int32_t result = UpdateThreadProc(app, [&](int32_t code, int32_t value) {
      posted_.push_back({code, value});
      // Only the install-steps status triggers tampering; all other statuses are just recorded.
      if (code != kStatusInstallSteps) return;
      tried = true;
      const std::string download = app.WorkFolder()->File("tool");
      // As root, the test swaps the tool's download for the client's file under the same name. The
      // update must still install the served tool, so the installed bytes cannot come from
      // reopening that name.
      if (!c.sharedTemporaryFolder) {
        ::unlink(download.c_str());
        testsupport::WriteFileBytes(download, ReadFileBytes(client));
        return;
      }
      // Codes 1, 2 and 3 tell whether open, unlink or listing the folder succeeded for the other
      // user; 0 means all three were denied.
      EXPECT_EQ(testsupport::RunAsUser(testsupport::kOtherUser,
                                       [&] {
                                         if (::open(download.c_str(), O_RDWR) >= 0) return 1;
                                         if (::unlink(download.c_str()) == 0) return 2;
                                         if (::opendir(app.WorkFolder()->path().c_str()) != nullptr) return 3;
                                         return 0;
                                       }),
                0)
          << "the run's downloads are out of other users' reach";
    });
    EXPECT_TRUE(tried);
    // Despite the swapped file or the traps, all three modules come out exactly as served.
    EXPECT_EQ(result, kStatusDone);
    EXPECT_EQ(ReadFileBytes(Installed(kClientPath)), ReadFileBytes(client));
    EXPECT_EQ(ReadFileBytes(Installed(kToolPath)), ReadFileBytes(tool));
    EXPECT_EQ(ReadFileBytes(Installed(kLibraryPath)), ReadFileBytes(library));
  }
}

TEST_F(UpdateWorker, ALocalFileNameThatWouldLeaveTheTemporaryFolderIsNeverWritten) {
  const std::string client = Module("corvane", "client");
  // The served path ends in .., so its last part would name the folder above the work folder.
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/..", client)}));
  ASSERT_TRUE(sim.ready());
  auto& app = App(sim, "", {{"ClientModule", kClientPath}});
  // The module entry gets the same path, because App would otherwise derive it from the install
  // path.
  app.m_modules[0]->ServInstallPath = "/sslvpn/client/..";
  // The name is refused like a failed check, and nothing is installed.
  EXPECT_EQ(Run(app), kStatusBadSignature);
  EXPECT_FALSE(FileExists(Installed(kClientPath)));
  EXPECT_TRUE(std::filesystem::is_directory(tree_.path())) << "the folder above the temporary one is intact";
}

TEST_F(UpdateWorker, TheSiblingsUninstallerRunsWhenItIsThere) {
  const std::string client = Module("corvane", "client");
  GatewaySimulator sim(UpdateConfig({ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client)}));
  ASSERT_TRUE(sim.ready());
  Put(programFiles_ + "Quorix/Pellmoor/uninstall", "sibling");
  EXPECT_EQ(Run(App(sim, "", {{"ClientModule", kClientPath}})), kStatusDone);
  // The uninstaller runs first and the client second.
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].program, programFiles_ + "Quorix/Pellmoor/uninstall");
  EXPECT_EQ(runs_[0].parameters, " /S ");
  // The uninstaller is started with /S and waited for, unlike the client.
  EXPECT_TRUE(runs_[0].wait);
}

TEST_F(UpdateWorker, TheUpdatersOwnEntryWinsAndHandsOverToTheNewUpdater) {
  // Each row gives the updater's version and session, the log line they lead to, whether the
  // desktop shortcut is removed, and the program started with its parameters. In the parameters,
  // %d takes the simulator's port, and an empty string skips the parameter check.
  struct Case {
    const char* version;
    const char* session;
    const char* logged;
    bool shortcutDeleted;
    std::string program;     // what is started after the install
    std::string parameters;
  } cases[] = {
      {"9,0,0,0", "", "Update to new version", false, "Veyrolink/Update/Update", "-server 127.0.0.1 -port %d -type 1 -openResourcePage 4294967295"},
      {"8,1,4,1", "", "Update to new version", false, "Veyrolink/Update/Update", ""},
      {"7,1,11,1", "", "Update to new version", false, "Veyrolink/Update/Update", ""},
      {"6,0,0,0", "", "Update to new version", false, "Veyrolink/Update/Update", ""},
      {"7,1,11,0", "s", "Update to old version with session", true, "Veyrolink/Update/Update",
       "-server 127.0.0.1 -port %d -type 1 -openResourcePage 4294967295"},
      {"8,0,0,0", "", "Update to old version, without session", true, "Quorix/Update/Update",
       "/server 127.0.0.1 /port %d /type 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    runs_.clear();
    posted_.clear();
    // endedWith_ starts at -100 so that a run which never ends through it can be recognised.
    endedWith_ = -100;
    updaterVersion_ = c.version;
    const std::string updater = Module("Update", "new updater");
    const std::string client = Module("corvane", "new client");
    GatewaySimulator sim(UpdateConfig(
        {ModuleJson("ClientModule", kClientPath, "1,0,0,1", "/sslvpn/client/corvane", client),
         ModuleJson(kUpdaterModuleName, kUpdaterPath, c.version, "/sslvpn/client/Update", updater)}));
    ASSERT_TRUE(sim.ready());
    Put(desktop_ + "SSLVPN Client.desktop", "shortcut");
    // versions_ gives the version the installed updater reports. It must equal the promised
    // version for the handover (see the mismatch test).
    versions_[Installed(kUpdaterPath)] = c.version;  // what the new updater's note says
    auto& app = App(sim, c.session, {{"ClientModule", kClientPath}, {kUpdaterModuleName, kUpdaterPath}});
    // The returned status is not checked, since the run ends by handing over.
    Run(app);

    EXPECT_EQ(endedWith_, 0);
    EXPECT_EQ(ReadFileBytes(Installed(kUpdaterPath)), ReadFileBytes(updater));
    // The updater's entry is handled first even though the client is listed first.
    EXPECT_FALSE(FileExists(Installed(kClientPath))) << "the other modules wait for the new updater";
    // Only the updater is downloaded, and no final status is posted.
    EXPECT_EQ(Codes(), (std::vector<int32_t>{kStatusRange, kStatusPosition})) << "no final status";
    EXPECT_NE(UpdateLogText().find(c.logged), std::string::npos);
    EXPECT_EQ(FileExists(desktop_ + "SSLVPN Client.desktop"), !c.shortcutDeleted);
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].program, programFiles_ + c.program);
    // The old-style program never receives the session.
    EXPECT_EQ(runs_[0].session, c.program == "Quorix/Update/Update" ? "" : c.session);
    if (!c.parameters.empty()) {
      char expected[256];
      // The port is known only at run time, so it is filled into the case's format here.
      std::snprintf(expected, sizeof expected, c.parameters.c_str(), sim.port());
      EXPECT_EQ(runs_[0].parameters, expected);
    }
    auto request = sim.WaitRequest("/sslvpn/client/Update");
    ASSERT_TRUE(request);
    EXPECT_EQ(testsupport::RequestHeader(request.get(), "Cookie"), "") << "the updater is fetched without the session";
  }
}

TEST_F(UpdateWorker, TheNewUpdaterGetsAWholeSessionOfAnyLength) {
  const std::string updater = Module("Update", "new updater");
  GatewaySimulator sim(UpdateConfig({ModuleJson(kUpdaterModuleName, kUpdaterPath, "9,0,0,0", "/sslvpn/client/Update", updater)}));
  ASSERT_TRUE(sim.ready());
  versions_[Installed(kUpdaterPath)] = "9,0,0,0";
  // A session of 3000 characters must reach the new updater unchanged through its environment.
  const std::string session(3000, 's');
  Run(App(sim, session, {{kUpdaterModuleName, kUpdaterPath}}));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].parameters, "-server 127.0.0.1 -port " + std::to_string(sim.port()) +
                                     " -type 1 -openResourcePage 4294967295");
  EXPECT_EQ(runs_[0].session, session);
}

TEST_F(UpdateWorker, ANewUpdaterThatCannotBeInstalledFailsTheUpdate) {
  const std::string updater = Module("Update", "new updater");
  for (const char* version : {"9,0,0,0", "8,0,0,0"}) {
    SCOPED_TRACE(version);
    runs_.clear();
    posted_.clear();
    endedWith_ = -100;
    updaterVersion_ = version;
    GatewaySimulator sim(UpdateConfig({ModuleJson(kUpdaterModuleName, kUpdaterPath, version, "/sslvpn/client/Update", updater)}));
    ASSERT_TRUE(sim.ready());
    versions_[Installed(kUpdaterPath)] = version;
    // A folder in the way makes the install fail for both package styles.
    std::filesystem::create_directories(Installed(kUpdaterPath) + "/in-the-way");
    EXPECT_EQ(Run(App(sim, "", {{kUpdaterModuleName, kUpdaterPath}})), kStatusBadSignature);
    EXPECT_EQ(posted_.back(), std::make_pair(kStatusBadSignature, 0));
    EXPECT_TRUE(runs_.empty()) << "neither the new nor the old-style updater starts";
    // The -100 set above is still there.
    EXPECT_EQ(endedWith_, -100) << "the run ends on its status, with its box";
  }
}

TEST_F(UpdateWorker, ANewUpdaterOfAnotherVersionThanPromisedIsNotStarted) {
  const std::string updater = Module("Update", "new updater");
  GatewaySimulator sim(UpdateConfig({ModuleJson(kUpdaterModuleName, kUpdaterPath, "9,0,0,0", "/sslvpn/client/Update", updater)}));
  ASSERT_TRUE(sim.ready());
  // The installed updater reports a different version from the 9,0,0,0 that was promised.
  versions_[Installed(kUpdaterPath)] = "8,9,9,9";
  Run(App(sim, "", {{kUpdaterModuleName, kUpdaterPath}}));
  EXPECT_TRUE(runs_.empty()) << "it would find itself due again and hand over without end";
  // The run still ends through the handover path with 0.
  EXPECT_EQ(endedWith_, 0);
}

TEST_F(UpdateWorker, ATamperedUpdaterIsRefused) {
  const std::string updater = Module("Update", "new updater");
  GatewaySimulator sim(UpdateConfig(
      {ModuleJson(kUpdaterModuleName, kUpdaterPath, "9,0,0,0", "/sslvpn/client/Update", updater, ", \"tamper\": true")}));
  ASSERT_TRUE(sim.ready());
  Put(Installed(kUpdaterPath), "old updater");
  EXPECT_EQ(Run(App(sim, "", {{kUpdaterModuleName, kUpdaterPath}})), kStatusBadSignature);
  // The refused download leaves the old updater in place.
  EXPECT_EQ(ReadFileBytes(Installed(kUpdaterPath)), "old updater");
  EXPECT_EQ(endedWith_, -100);
  EXPECT_TRUE(runs_.empty());
}

TEST(UpdaterPackage, StyleFollowsTheVersion) {
  // In this table only 7,0,0,0, 7,1,11,0, 8,0,0,0 and 8,1,4,0 are old style: in the 7 line below
  // 7,1,11,1 and in the 8 line below 8,1,4,1. Other majors and the two-part 7,1 are new style.
  struct Case {
    const char* version;
    bool newStyle;
  } cases[] = {{"7,1,11,0", false}, {"7,1,11,1", true}, {"7,0,0,0", false}, {"8,1,4,0", false},
               {"8,1,4,1", true},   {"8,0,0,0", false}, {"6,0,0,0", true},  {"9,0,0,0", true},
               {"1,0,0,0", true},   {"7,1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(IsNewStyleUpdaterPackage(c.version), c.newStyle);
  }
}

}  // namespace
