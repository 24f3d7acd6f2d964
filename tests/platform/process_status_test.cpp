// The process list over the proc tree: a real process under the name of its program
// file, and a fake tree with the cases a real one rarely shows at will.
#include "platform/process_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_tree.h"

namespace {

// Every listed process that can be opened, as "pid name".
std::vector<std::string> Named() {
  std::vector<uint32_t> ids;
  EXPECT_TRUE(platform::EnumProcesses(&ids));
  std::vector<std::string> named;
  for (uint32_t pid : ids) {
    std::string name;
    if (platform::GetProcessImageBaseName(pid, &name)) named.push_back(std::to_string(pid) + " " + name);
  }
  std::sort(named.begin(), named.end());
  return named;
}

TEST(ProcessStatus, RunningProgramIsListedByItsFileName) {
  testsupport::TempTree tree;
  // A program file of a name no other process has.
  const std::string name = "renamed-sleep-" + std::to_string(getpid());
  const std::string program = tree.File(name);
  testsupport::WriteFileBytes(program, testsupport::ReadFileBytes("/bin/sleep"));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  platform::ProcessResult r = platform::StartProcess(program, {"60"}, false);
  ASSERT_TRUE(r.started);
  const auto named = Named();
  ::kill(r.pid, SIGKILL);
  uint32_t code;
  platform::WaitProcess(r.pid, 10000, &code);
  EXPECT_NE(std::find(named.begin(), named.end(), std::to_string(r.pid) + " " + name), named.end());
}

TEST(ProcessStatus, FakeTreeGivesBaseNamesAndSkipsWhatCannotBeRead) {
  testsupport::TempTree tree;
  const std::string proc = tree.File("proc");
  ::mkdir(proc.c_str(), 0755);
  struct Entry {
    const char* dir;
    const char* exe;  // nullptr: no program file link (a kernel thread)
  } entries[] = {
      {"100", "/usr/lib/firefox-esr/firefox-esr"},
      {"200", "/opt/browser/firefox (deleted)"},
      {"300", nullptr},
      {"self", "/usr/bin/not-a-pid"},
      {"4x", "/usr/bin/not-a-pid-either"},
  };
  for (const Entry& e : entries) {
    const std::string dir = proc + "/" + e.dir;
    ::mkdir(dir.c_str(), 0755);
    if (e.exe) {
      ASSERT_EQ(::symlink(e.exe, (dir + "/exe").c_str()), 0);
    }
  }
  platform::SetProcRoot(proc);
  const auto named = Named();
  platform::SetProcRoot("/proc");
  EXPECT_EQ(named, (std::vector<std::string>{"100 firefox-esr", "200 firefox"}));
}

}  // namespace
