// The client's "install" and "uninstall" commands, run as the real program in a
// network namespace of the test's own: they add and remove the virtual adapter.
#include "client/net/tap_installer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "client/net/afd_settings.h"
#include "client/net/tap_adapter.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/tun_device.h"
#include "support/net_sysctl.h"
#include "support/netns.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

using namespace platform;

namespace {

// The client program under test, from the build tree; SetUp skips every test when it has not been
// built.
const std::string kClient = std::string(CORVANE_BINARY_DIR) + "/client/corvane";

class ClientAdapterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    if (!testsupport::FileExists(kClient)) GTEST_SKIP() << "the client program is not built";
    testsupport::ShareStateRoot(tree.File("state"));
    setenv("CORVANE_PROGRAM_FOLDER", tree.path().c_str(), 1);
    // The pid keeps the namespace apart between test processes run at once, e.g. pid 4242 gives
    // "adapter-test-4242".
    setenv("CORVANE_EVENT_NAMESPACE", ("adapter-test-" + std::to_string(getpid())).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("CORVANE_RUNTIME_DIR", tree.File("runtime").c_str(), 1);
    // An installation: the program's folder holds the route library and the driver folder.
    ASSERT_EQ(::symlink(CORVANE_BINARY_DIR "/client/libmerivel.so", tree.File("libmerivel.so").c_str()), 0);
    // With both links in the temporary tree, which CORVANE_PROGRAM_FOLDER names, the program sees
    // a complete installation.
    ASSERT_EQ(::symlink(CORVANE_BINARY_DIR "/client/driver", tree.File("driver").c_str()), 0);
  }
  void TearDown() override {
    // Removes any adapter of this hardware id still present, such as one left when a test stops
    // between install and uninstall.
    TapRemoveAdapters(kTapHardwareId);
    for (const char* v :
         {"CORVANE_PROGRAM_FOLDER", "CORVANE_STATE_ROOT", "CORVANE_EVENT_NAMESPACE", "CORVANE_RUNTIME_DIR"})
      unsetenv(v);
  }
  // Returns the program's exit code; a failed start is still reported through the expectation.
  uint32_t Run(const char* word) {
    ProcessResult r = StartProcess(kClient, {word}, true);
    EXPECT_TRUE(r.started);
    return r.exitCode;
  }
  // The NetCfgInstanceId of the first adapter class subkey that has one, or an empty string when
  // there is none.
  std::string InstalledGuid() {
    for (const std::string& k : RegSubkeys(Hive::LocalMachine, platform::kNetAdapterClassKey)) {
      auto id = RegGetString(Hive::LocalMachine, std::string(platform::kNetAdapterClassKey) + "\\" + k, "NetCfgInstanceId");
      if (id) return *id;
    }
    return {};
  }

  testsupport::TempTree tree;
};

TEST_F(ClientAdapterCommands, InstallAddsTheAdapterAndUninstallRemovesIt) {
  // The parameters key exists with an unrelated value before install, which must still add
  // DisableRawSecurity as 1.
  ASSERT_EQ(RegSetDword(Hive::LocalMachine, kAfdParametersKey, "Other", 0), 0);
  ASSERT_EQ(Run("install"), 0u);
  const std::string guid = InstalledGuid();
  ASSERT_FALSE(guid.empty());
  // if_nametoindex gives 0 only when no interface of that name exists in this namespace.
  EXPECT_NE(if_nametoindex(TapInterfaceName(guid).c_str()), 0u);
  EXPECT_EQ(RegGetDword(Hive::LocalMachine, kAfdParametersKey, "DisableRawSecurity"), 1u);

  ASSERT_EQ(Run("uninstall"), 0u);
  EXPECT_TRUE(InstalledGuid().empty());
  EXPECT_EQ(if_nametoindex(TapInterfaceName(guid).c_str()), 0u);
}

}  // namespace
