// `cmake --install` of this build, into a folder of the test's own (DESTDIR), puts the
// programs where the pre-login and the updater look for them under the Program Files
// folder, and the polkit action names the installed client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/login/prelogin.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_tree.h"
#include "updater/module_files.h"
#include "updater/update_app.h"

namespace {

bool Executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

TEST(InstallLayout, ProgramsLandWhereTheyAreLookedForAndPolkitStartsOnlyTheClient) {
  testsupport::TempTree tree;
  const std::string prefix = "/opt";
  ::setenv("DESTDIR", tree.path().c_str(), 1);
  platform::ProcessResult r =
      platform::StartProcess("cmake", {"--install", CORVANE_BINARY_DIR, "--prefix", prefix}, true);
  ::unsetenv("DESTDIR");
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exitCode, 0u);

  // As the programs see it once installed: the Program Files folder is the prefix.
  const std::string programFiles = tree.File("opt/");
  const std::string client = PathUnder(programFiles, kClientProgram);
  EXPECT_TRUE(Executable(client)) << client;
  EXPECT_TRUE(Executable(programFiles + kUpdaterProgram)) << "the pre-login's updater";
  const std::string clientFolder = client.substr(0, client.rfind('/') + 1);
  EXPECT_TRUE(testsupport::FileExists(clientFolder + "libmerivel.so")) << "the route library beside the client";
  EXPECT_TRUE(Executable(clientFolder + "driver/tapinstall"));

  const std::string policy = testsupport::ReadFileBytes(tree.File("usr/share/polkit-1/actions/org.corvane.client.policy"));
  const std::string installed = prefix + "/" + client.substr(programFiles.size());
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + installed + "</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"),
            std::string::npos);
  EXPECT_EQ(platform::ProgramFilesFolder(), "/opt/") << "the setting's default is the install's prefix";
}

}  // namespace
