#include "client/core/crash_dump.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "client/core/log.h"
#include "support/temp_tree.h"

namespace {

// Not null (the undefined-behaviour checks would catch that first), never mapped.
volatile int* volatile nowhere = reinterpret_cast<volatile int*>(0x10);

[[noreturn]] void Fault(int sig) {
  switch (sig) {
    case SIGILL: __builtin_trap();
    case SIGABRT: std::abort();
    case SIGSEGV: *nowhere = 1; break;
    default: raise(sig); break;
  }
  _exit(100);
}

// The test program plays a crashing client when started again with these variables:
// the working directory is the program folder, the logs are open, the crash handler
// is installed, then it faults. The sanitizers are told to leave fatal signals alone,
// as a production build has none.
// Or, with CORVANE_TEST_CRASH_IN_LOCALTIME, a client whose fault arrives while the
// faulting thread is inside the C library's local-time conversion (holding its lock).
void FaultInsideLocalTime() {
  std::atomic<bool> running{false};
  std::thread busy([&] {
    running = true;
    for (time_t t = 0;; ++t) {
      tm local{};
      localtime_r(&t, &local);
    }
  });
  while (!running) {}
  for (int i = 0; i < 1000; ++i) {
    tm local{};
    time_t t = i;
    localtime_r(&t, &local);
  }
  pthread_kill(busy.native_handle(), SIGSEGV);
  busy.join();
}

const bool playsCrashingClient = [] {
  const char* sig = std::getenv("CORVANE_TEST_CRASH_SIGNAL");
  const char* folder = std::getenv("CORVANE_TEST_CRASH_FOLDER");
  if (!sig || !folder) return false;
  if (chdir(folder) != 0) _exit(101);
  OpenLogFiles(folder);
  InstallClientCrashHandler();
  if (std::getenv("CORVANE_TEST_CRASH_IN_LOCALTIME")) FaultInsideLocalTime();
  Fault(std::atoi(sig));
}();

// The child's wait status; -1 when it did not end within limitMs (it is killed then).
int RunCrashingClient(int sig, const std::string& folder, bool inLocalTime = false,
                      int limitMs = 60000) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (inLocalTime) setenv("CORVANE_TEST_CRASH_IN_LOCALTIME", "1", 1);
    setenv("CORVANE_TEST_CRASH_SIGNAL", std::to_string(sig).c_str(), 1);
    setenv("CORVANE_TEST_CRASH_FOLDER", folder.c_str(), 1);
    setenv("ASAN_OPTIONS",
           "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
           "allow_user_segv_handler=1:detect_leaks=0",
           1);
    char* argv[] = {const_cast<char*>("crash_dump_test"), nullptr};
    execv("/proc/self/exe", argv);
    _exit(102);
  }
  int status = 0;
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

TEST(CrashDump, FatalSignalLeavesADumpALogLineAndTheSignalAsExitCode) {
  for (int sig : {SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS}) {
    testsupport::TempTree tree;
    int status = RunCrashingClient(sig, tree.path());
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " was not handled";
    EXPECT_EQ(WEXITSTATUS(status), sig);

    std::regex dumpName(R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2,3}-\d{2}\.dmp)");
    int dumps = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path())) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".dmp")) {
        ++dumps;
        EXPECT_TRUE(std::regex_match(name, dumpName)) << name;
        EXPECT_GT(entry.file_size(), 0u);
      }
    }
    EXPECT_EQ(dumps, 1) << "signal " << sig;
    std::string log = testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File("client.log")));
    EXPECT_NE(log.find("]Client terminated with unhandled exception: " + std::to_string(sig) + "\r\n"),
              std::string::npos)
        << log;
  }
}

TEST(CrashDump, UnwritableFolderStillReturnsOne) {
  testsupport::TempTree tree;
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(tree.path().c_str()), 0);
  ASSERT_EQ(chdir("/proc"), 0);  // nothing can be created here
  EXPECT_EQ(WriteCrashDump(SIGSEGV), 1);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// The handler makes async-signal-safe calls only: a fault while the faulting thread
// holds the C library's time lock must not deadlock the handler that writes the dump
// and the log line.
TEST(CrashDump, AFaultInsideTheLibrarysTimeFunctionsIsHandled) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    testsupport::TempTree tree;
    int status = RunCrashingClient(SIGSEGV, tree.path(), true, 20000);
    ASSERT_NE(status, -1) << "the crash handler hung (attempt " << attempt << ")";
    ASSERT_TRUE(WIFEXITED(status)) << "attempt " << attempt;
    EXPECT_EQ(WEXITSTATUS(status), SIGSEGV);
    std::string log = testsupport::FromUtf16LeBytes(testsupport::ReadFileBytes(tree.File("client.log")));
    EXPECT_NE(log.find("]Client terminated with unhandled exception: 11\r\n"), std::string::npos) << log;
  }
}
