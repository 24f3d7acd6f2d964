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

// The user a process runs for is its real id, from its status's own "Uid:" line.
TEST(ProcessStatus, UserIdIsTheRealIdOfTheStatusUidLine) {
  uint32_t uid = 0;
  ASSERT_TRUE(platform::GetProcessUserId(static_cast<uint32_t>(::getpid()), &uid));
  EXPECT_EQ(uid, ::getuid());

  testsupport::TempTree tree;
  const std::string proc = tree.File("proc");
  ::mkdir(proc.c_str(), 0755);
  const struct {
    const char* name;
    const char* status;  // nullptr: no status file
    bool found;
    uint32_t uid;
  } cases[] = {
      {"real, effective, saved and file system ids", "Name:\tx\nUid:\t64011\t0\t0\t0\nGid:\t5\t5\t5\t5\n", true,
       64011},
      {"first line", "Uid:\t1000\t1000\t1000\t1000\n", true, 1000},
      {"a name that holds the word", "Name:\tUid:\t7\nUid:\t64012\t64012\t64012\t64012\n", true, 64012},
      {"no Uid line", "Name:\tx\nGid:\t0\t0\t0\t0\n", false, 0},
      {"not a number", "Uid:\tabc\n", false, 0},
      {"too large", "Uid:\t4294967296\t0\t0\t0\n", false, 0},
      {"gone", nullptr, false, 0},
  };
  uint32_t pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = proc + "/" + std::to_string(++pid);
    ::mkdir(dir.c_str(), 0755);
    if (c.status) testsupport::WriteFileBytes(dir + "/status", c.status);
    platform::SetProcRoot(proc);
    uid = 12345;
    const bool found = platform::GetProcessUserId(pid, &uid);
    platform::SetProcRoot("/proc");
    EXPECT_EQ(found, c.found);
    if (c.found) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

}  // namespace
