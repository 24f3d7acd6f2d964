/*
 * Tests the client's pre-login stage. It covers parsing the gateway's two JSON replies into
 * ClientSettings, running the updater (or first installing it from the gateway's signed
 * installer), collecting the gateway certificate and pinning it. The PreLogin fixture builds a
 * temp tree with program, program-files and temp folders and points the client at them through
 * environment variables. It also starts a simulated login gateway with scripted replies, and swaps
 * the end-process hook so an end request is recorded in endedWith instead of exiting. Updaters and
 * installers are shell scripts that write their arguments to a file, so reading that file shows
 * whether and how the updater ran.
 */
#include "client/login/prelogin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "client/core/gateway_certificate_pin.h"
#include "client/login/vpn_cert_manager.h"
#include "common/http/certificate_store.h"
#include "login_test_support.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/client_log.h"
#include "support/code_signing.h"
#include "support/login_gateway.h"
#include "support/other_user.h"
#include "support/tls_client.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// The reply parsers are checked without a gateway. Each row first sets the target field to a known
// start value, so an unchanged field shows the item was ignored. Key matching ignores case,
// leading whitespace is skipped, a value of the wrong JSON type leaves the field as it was, and
// input that is not JSON gives -2.
TEST(PreLoginReplies, OnlyTheirOwnItemOfAJsonReplyIsTaken) {
  const struct {
    const char* ipConfig;
    int32_t result;
    const char16_t* driverUrl;  // after the reply, starting from "old"
  } ipConfigs[] = {
      {R"({"USBKeyDriverUrl": "https://gw/driver.exe", "Other": 1})", 0, u"https://gw/driver.exe"},
      {"\r\n\t {\"usbkeydriverurl\": \"https://gw/d\"}", 0, u"https://gw/d"},  // blanks first, any case
      {R"({"USBKeyDriverUrl": 5})", 0, u"old"},
      {R"({})", 0, u"old"},
      {"<html>not json</html>", -2, u"old"},
      {"", -2, u"old"},
  };
  for (const auto& c : ipConfigs) {
    // Reset before every row so one row's write cannot pass for the next row's result.
    platform::CopyText(ClientSettings.usbKeyDriverUrl, u"old");
    EXPECT_EQ(ParseIpConfigReply(c.ipConfig), c.result) << c.ipConfig;
    EXPECT_EQ(platform::FieldText(ClientSettings.usbKeyDriverUrl), c.driverUrl) << c.ipConfig;
  }
  // The verify item must be a JSON number: the string "1" leaves the start value 9 in place, yet
  // still returns 0.
  const struct {
    const char* loginPage;
    int32_t result;
    int32_t verify;  // starting from 9
  } loginPages[] = {
      {R"({"verify": 1})", 0, 1},
      {R"({"verify": 0})", 0, 0},
      {R"({"Verify": 2})", 0, 2},
      {R"({"other": 1})", 0, 9},
      {R"({"verify": "1"})", 0, 9},
      {"verify=1", -2, 9},
  };
  for (const auto& c : loginPages) {
    ClientSettings.verify = 9;
    EXPECT_EQ(ParseLoginPageReply(c.loginPage), c.result) << c.loginPage;
    EXPECT_EQ(ClientSettings.verify, c.verify) << c.loginPage;
  }
}

// Written only by the replaced end-process hook; -100 is the sentinel for no end requested. It is
// global because the hook lambda captures nothing.
int endedWith = -100;
constexpr char kNoSession[33] = {};

class PreLogin : public testsupport::CodeSigningTest {
 protected:
  // The base signing setup must succeed first. Login state is then reset to the simulator's port,
  // the user certificate folder is recreated holding only alice's certificate, and program-files
  // and temp are redirected into the tree. The certificate manager and pins are cleared so a
  // previous test's certificates cannot satisfy Count or pinning checks.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CodeSigningTest::SetUp());
    ASSERT_TRUE(gateway_.ok());
    logintest::ResetLoginState(gateway_.port());
    fs::remove_all(UserCertificateFolder());
    fs::create_directories(UserCertificateFolder());
    fs::copy_file(gateway_.ca().UserPem("alice"), UserCertificateFolder() + "alice.pem");
    platform::SetProgramFolder(tree_.File("program"));
    fs::create_directories(tree_.File("program"));
    fs::create_directories(tree_.File("programfiles"));
    fs::create_directories(tree_.File("temp"));
    setenv("CORVANE_PROGRAM_FILES", tree_.File("programfiles").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", tree_.File("temp").c_str(), 1);
    endedWith = -100;
    // Keeps the test process alive when pre-login asks the client to end; the code is kept for the
    // expectations.
    preLoginEndProcess = [](int code) { endedWith = code; };
    vpnCertManager.Release();
    ForgetPinnedGatewayCertificates();
  }
  // Undoes each global change SetUp made, so later suites see no redirected folders, collected
  // certificates or pins.
  void TearDown() override {
    unsetenv("CORVANE_PROGRAM_FILES");
    unsetenv("CORVANE_TEMP_DIR");
    platform::SetProgramFolder("");
    vpnCertManager.Release();
    ForgetPinnedGatewayCertificates();
    CodeSigningTest::TearDown();
  }
  // Where pre-login is expected to find the updater under the redirected program-files folder.
  std::string UpdaterFile() const { return tree_.File("programfiles/Veyrolink/Update/Update"); }
  // Empty when no updater ran, since only an updater script writes this file.
  std::string UpdaterArguments() const { return ReadFileBytes(tree_.File("updater-arguments")); }
  // An updater that notes its arguments and ends with exitCode.
  void InstallUpdater(int exitCode) {
    fs::create_directories(fs::path(UpdaterFile()).parent_path());
    // echo "$*" joins the arguments with spaces and adds a newline, the form the argument
    // expectations compare against.
    WriteFileBytes(UpdaterFile(), "#!/bin/sh\necho \"$*\" > '" + tree_.File("updater-arguments") + "'\nexit " +
                                      std::to_string(exitCode) + "\n");
    ::chmod(UpdaterFile().c_str(), 0755);
  }
  // The gateway's installer: run with /S it installs an updater that ends with 0.
  void ServeInstaller(const char* signer) {
    const std::string plain = tree_.File("installer.sh");
    // Any first argument other than /S exits 3 without creating an updater, so a run that omits
    // the flag fails the test.
    WriteFileBytes(plain, "#!/bin/sh\n[ \"$1\" = /S ] || exit 3\nmkdir -p \"$CORVANE_PROGRAM_FILES/Veyrolink/Update\"\n"
                          "printf '#!/bin/sh\\necho \"$*\" > " + tree_.File("updater-arguments") +
                          "\\nexit 0\\n' > \"$CORVANE_PROGRAM_FILES/Veyrolink/Update/Update\"\n"
                          "chmod 755 \"$CORVANE_PROGRAM_FILES/Veyrolink/Update/Update\"\nexit 0\n");
    const std::string served = tree_.File("Halvex.exe");
    // With a signer, the served file is the test PKI's signed form of the script; with null, it is
    // the plain script copied as is, overwriting the previous round's file.
    if (signer)
      ASSERT_TRUE(pki_->Sign(signer, plain, served));
    else
      fs::copy_file(plain, served, fs::copy_options::overwrite_existing);
    // Tells the simulator which file to serve as the installer download.
    gateway_.sim().Command(R"({"cmd": "login_set", "settings": {"installer_file": ")" + served + R"("}})");
  }
  // A fresh control each call, so no stop or cancel state carries over between runs.
  PreLoginOutcome Run() {
    PreLoginControl control;
    return PreLoginReport(control, RunPreLogin(control));
  }

  testsupport::TempTree tree_;
  // These replies supply the driver URL and verify=1 that the first fixture test expects to find
  // in ClientSettings.
  testsupport::LoginGateway gateway_{
      R"({"ip_config": {"USBKeyDriverUrl": "https://gw/usbkey.exe"}, "login_page": {"verify": 1}})"};
};

TEST_F(PreLogin, AnInstalledUpdaterRunsWithTheGatewayAndTheCertificatesAreCollected) {
  InstallUpdater(0);
  ClientSettings.language = kLanguageChinese;
  PreLoginOutcome o = Run();
  EXPECT_EQ(o.result, PRELOGIN_DONE);
  EXPECT_EQ(o.updaterExitCode, 0u);
  // The updater gets the gateway host after -server, its port after -port, then -type 1.
  EXPECT_EQ(UpdaterArguments(), "-server 127.0.0.1 -port " + std::to_string(gateway_.port()) + " -type 1\n");
  EXPECT_EQ(platform::FieldText(ClientSettings.usbKeyDriverUrl), u"https://gw/usbkey.exe");
  EXPECT_EQ(ClientSettings.verify, 1);
  // Exactly one certificate was collected from the gateway during the run.
  EXPECT_EQ(vpnCertManager.Count(), 1u);
  EXPECT_TRUE(testsupport::FileExists(tree_.File("program/sslvpn.ini"))) << "the settings are saved first";
}

// Only exit code 0 succeeds. Code 1 also makes pre-login ask the client to end with 0, while 2 and
// 255 fail without ending. The raw exit code is reported as unsigned either way.
TEST_F(PreLogin, TheUpdatersExitCodeDecidesWhatComesNext) {
  const struct {
    int exitCode;
    int32_t result;
    int ended;  // the exit code the client ended with, -100 when it goes on
  } cases[] = {
      {0, PRELOGIN_DONE, -100},
      {1, PRELOGIN_FAILED, 0},  // the updater hands over to its copy: the client ends with 0
      {2, PRELOGIN_FAILED, -100},
      {255, PRELOGIN_FAILED, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    // Reset per row because the hook writes only when an end is requested.
    endedWith = -100;
    InstallUpdater(c.exitCode);
    PreLoginOutcome o = Run();
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.updaterExitCode, static_cast<uint32_t>(c.exitCode));
    EXPECT_EQ(endedWith, c.ended);
  }
}

// With no updater present, the served maker-signed installer runs with /S, and the updater it
// creates is then run against the gateway.
TEST_F(PreLogin, AMissingUpdaterIsInstalledByTheGatewaysSignedInstallerFirst) {
  ServeInstaller("maker");
  PreLoginOutcome o = Run();
  EXPECT_EQ(o.result, PRELOGIN_DONE);
  EXPECT_TRUE(testsupport::FileExists(UpdaterFile()));
  EXPECT_NE(UpdaterArguments().find("-server 127.0.0.1"), std::string::npos) << "the new updater ran";
}

// Unsigned installers and those signed by "other" or "rogue" all give PRELOGIN_BAD_SIGNATURE, and
// none creates the updater. The log ties the failure to the downloaded file.
TEST_F(PreLogin, AnInstallerNotSignedByTheMakerIsNeverRun) {
  testsupport::ClientLog log(tree_);
  const struct {
    const char* signer;
    int32_t result;
  } cases[] = {
      {nullptr, PRELOGIN_BAD_SIGNATURE},
      {"other", PRELOGIN_BAD_SIGNATURE},
      {"rogue", PRELOGIN_BAD_SIGNATURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer ? c.signer : "unsigned");
    ServeInstaller(c.signer);
    EXPECT_EQ(Run().result, c.result);
    EXPECT_FALSE(testsupport::FileExists(UpdaterFile()));
  }
  // The logged path is the temp folder, then a folder whose name begins with
  // kPreLoginFolderPrefix; the next check covers the installer file name and status that follow.
  EXPECT_TRUE(log.Contains("VerifyCert failed. ERROR:[FilePath: " + tree_.File("temp/") + kPreLoginFolderPrefix));
  EXPECT_TRUE(log.Contains("/Halvex][lStatus: "));
}

TEST_F(PreLogin, TheInstallerRunsFromAPrivateFolderWhatAnotherUserLeavesInTheSharedOne) {
  // A second user must be able to plant entries in the shared temp folder before the run, which
  // needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string shared = testsupport::MakeSharedTempFolder(tree_.path());
  setenv("CORVANE_TEMP_DIR", shared.c_str(), 1);
  // Their own installer, validly signed by the maker, would install an updater of theirs.
  const std::string plain = tree_.File("theirs.sh");
  WriteFileBytes(plain, "#!/bin/sh\nmkdir -p \"$CORVANE_PROGRAM_FILES/Veyrolink/Update\"\n"
                        "printf '#!/bin/sh\\necho theirs > " + tree_.File("updater-arguments") +
                        "\\n' > \"$CORVANE_PROGRAM_FILES/Veyrolink/Update/Update\"\n"
                        "chmod 755 \"$CORVANE_PROGRAM_FILES/Veyrolink/Update/Update\"\nexit 0\n");
  // Signed by the maker, so its signature alone would not set it apart from the gateway's
  // installer.
  ASSERT_TRUE(pki_->Sign("maker", plain, tree_.File("theirs")));
  const std::string theirs = ReadFileBytes(tree_.File("theirs"));
  const struct {
    const char* name;
    // Returns true when the planted object was created at path.
    std::function<bool(const std::string& path)> leave;
  } traps[] = {
      {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }},
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }},
      {"their own signed installer",
       [&](const std::string& path) {
         WriteFileBytes(path, theirs);
         // Mode 0777 leaves the planted file writable by anyone.
         return ::chmod(path.c_str(), 0777) == 0;
       }},
  };
  ServeInstaller("maker");
  for (const auto& trap : traps) {
    SCOPED_TRACE(trap.name);
    // Removes the updater and its argument file so every round goes through the installer again
    // and the check sees only this round's run.
    fs::remove_all(tree_.File("programfiles/Veyrolink"));
    ::unlink(tree_.File("updater-arguments").c_str());
    // Both the bare installer name and the one with its extension are occupied.
    for (const char* name : {"Halvex", "Halvex.exe"}) {
      const std::string path = shared + name;
      // The trap is placed as the other user, so its entries belong to them, not to the client.
      ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser, [&] { return trap.leave(path) ? 0 : 1; }), 0);
    }
    EXPECT_EQ(Run().result, PRELOGIN_DONE);
    EXPECT_NE(UpdaterArguments().find("-server 127.0.0.1"), std::string::npos) << "the gateway's updater ran";
    // rfind(prefix, 0) returns 0 only for names starting with the prefix; no such folder may
    // remain after the run.
    for (const auto& entry : fs::directory_iterator(shared)) {
      EXPECT_NE(entry.path().filename().string().rfind(kPreLoginFolderPrefix, 0), 0u)
          << "left behind: " << entry.path();
    }
    // Removed as the other user, who owns the planted entries.
    ASSERT_EQ(testsupport::RunAsUser(testsupport::kOtherUser, [&] {
                fs::remove_all(shared + "Halvex");
                fs::remove_all(shared + "Halvex.exe");
                return 0;
              }),
              0);
  }
}

// A bad body on either endpoint gives PRELOGIN_FAILED. A 6000-byte body, beyond the buffer, or no
// reply at all gives PRELOGIN_REQUEST_FAILED. For the silent case, a closer thread sets stop after
// 500 ms so the run ends instead of waiting.
TEST_F(PreLogin, FailuresOfTheGatewaysRepliesEndTheRunWithTheirResult) {
  InstallUpdater(0);
  const struct {
    const char* path;
    const char* reply;
    int32_t result;
  } cases[] = {
      {"/sslvpn/SSLVPN_IP_CONFIG", R"({"body": "<html>maintenance</html>"})", PRELOGIN_FAILED},
      {"/virtualRequest/sslvpn_login", R"({"body": "not json"})", PRELOGIN_FAILED},
      {"/sslvpn/SSLVPN_IP_CONFIG", R"({"body_size": 6000})", PRELOGIN_REQUEST_FAILED},  // beyond the buffer
      {"/virtualRequest/sslvpn_login", R"({"silent": true})", PRELOGIN_REQUEST_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Script takes a JSON array of replies; this queues one.
    gateway_.Script(c.path, std::string("[") + c.reply + "]");
    PreLoginControl control;
    // A gateway that says nothing is given up when the dialog goes.
    platform::Thread closer;
    closer.Start([&] {
      platform::SleepMs(500);
      control.stop.Set();
    });
    EXPECT_EQ(RunPreLogin(control).result, c.result);
    // Joined before control leaves scope, since the thread refers to it by reference.
    closer.Join(platform::kInfinite);
  }
  // A refused connection counts as a failed request.
  ClientSettings.port = 1;  // nothing listens there
  EXPECT_EQ(Run().result, PRELOGIN_REQUEST_FAILED);
}

// Without an installer_file setting, a missing updater fails the run; a maker-signed installer
// that exits 4 also fails it.
TEST_F(PreLogin, AMissingInstallerOrAFailingOneFailsTheRun) {
  EXPECT_EQ(Run().result, PRELOGIN_FAILED) << "the gateway serves no installer";
  const std::string plain = tree_.File("failing.sh");
  WriteFileBytes(plain, "#!/bin/sh\nexit 4\n");
  ASSERT_TRUE(pki_->Sign("maker", plain, tree_.File("Halvex.exe")));
  gateway_.sim().Command(R"({"cmd": "login_set", "settings": {"installer_file": ")" + tree_.File("Halvex.exe") +
                         R"("}})");
  EXPECT_EQ(Run().result, PRELOGIN_FAILED);
}

// Cancel set before the run yields PRELOGIN_CANCELLED. cancelClosed is never called, no updater
// starts, and PreLoginReport resets the flag to false.
TEST_F(PreLogin, CancelEndsTheRunAsCancelledWhateverItsOwnResult) {
  InstallUpdater(0);
  PreLoginControl control;
  control.cancel = true;
  bool cancelClosed = false;
  control.cancelClosed = [&] { cancelClosed = true; };
  PreLoginOutcome o = PreLoginReport(control, RunPreLogin(control));
  EXPECT_EQ(o.result, PRELOGIN_CANCELLED);
  EXPECT_FALSE(cancelClosed) << "a cancelled run stops before the updater";
  EXPECT_TRUE(UpdaterArguments().empty());
  EXPECT_FALSE(control.cancel) << "the report clears the flag";
}

// A Cancel that the dialog took while it was closing Cancel still ends the run before
// the updater: none is started, none is left running.
TEST_F(PreLogin, ACancelTakenWhileCancelIsClosedStartsNoUpdater) {
  InstallUpdater(0);
  // In both rows stop is set from cancelClosed. With cancel, the report gives PRELOGIN_CANCELLED;
  // with only the dialog closed, it gives PRELOGIN_FAILED. updaterExitCode stays 0 because nothing
  // ran.
  const struct {
    const char* name;
    bool cancel;  // Cancel pressed, else the dialog closed
    int32_t result;
  } cases[] = {{"Cancel", true, PRELOGIN_CANCELLED}, {"dialog closed", false, PRELOGIN_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tree_.File("updater-arguments"));
    PreLoginControl control;
    // The run itself invokes this hook, so cancel and stop change mid-run, just before the updater
    // would start.
    control.cancelClosed = [&] {
      control.cancel = c.cancel;
      control.stop.Set();
    };
    PreLoginOutcome o = PreLoginReport(control, RunPreLogin(control));
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.updaterExitCode, 0u);
    EXPECT_TRUE(UpdaterArguments().empty()) << "the updater ran";
  }
}

// The hook moves the port to 1 after the replies arrive, so the certificate read fails. The run
// still ends PRELOGIN_DONE with no certificates collected.
TEST_F(PreLogin, AFailedCertificateReadDoesNotStopAPasswordLogin) {
  InstallUpdater(0);
  PreLoginControl control;
  // The replies come in; then the gateway can no longer be reached for its certificate.
  control.cancelClosed = [] { ClientSettings.port = 1; };
  PreLoginOutcome o = RunPreLogin(control);
  EXPECT_EQ(o.result, PRELOGIN_DONE);
  EXPECT_EQ(vpnCertManager.Count(), 0u);
}

// After a run, pinning accepts a connection to the same simulator for its host and port. It
// refuses a second simulator's certificate presented for that same host and port. Pinning is
// switched off again at the end.
TEST_F(PreLogin, TheGatewaysCertificateIsPinnedForTheRun) {
  InstallUpdater(0);
  ASSERT_EQ(Run().result, PRELOGIN_DONE);
  EnableGatewayCertificatePinning(true);
  auto same = testsupport::ConnectClientToSimulator(gateway_.sim(), kNoSession);
  ASSERT_TRUE(same);
  EXPECT_TRUE(AcceptGatewayCertificate("127.0.0.1", static_cast<uint16_t>(gateway_.port()), same->ssl()));
  // Another machine answering at that address shows another certificate.
  testsupport::LoginGateway other;
  ASSERT_TRUE(other.ok());
  auto impostor = testsupport::ConnectClientToSimulator(other.sim(), kNoSession);
  ASSERT_TRUE(impostor);
  EXPECT_FALSE(AcceptGatewayCertificate("127.0.0.1", static_cast<uint16_t>(gateway_.port()), impostor->ssl()));
  EnableGatewayCertificatePinning(false);
}

}  // namespace
