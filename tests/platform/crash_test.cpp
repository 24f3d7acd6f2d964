#include "platform/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/temp_tree.h"

namespace {

constexpr int kHookExitCode = 42;

// Not null (the undefined-behaviour checks would catch that first), never mapped.
volatile int* volatile nowhere = reinterpret_cast<volatile int*>(0x10);

int secondFaultGo[2] = {-1, -1};
const char* markerPath = nullptr;

// The hook of the first fault lets a second thread fault while it is still at work,
// gives that fault time to arrive, then leaves its mark: only a hook that runs to its
// end writes it.
int SlowHook(int) {
  const char go = 1;
  (void)!::write(secondFaultGo[1], &go, 1);
  timespec pause{0, 300 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
  int fd = ::open(markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, "done", 4);
    ::close(fd);
  }
  return kHookExitCode;
}

// The test program plays a process whose threads fault one after the other when started
// again with this variable. The sanitizers are told to leave fatal signals alone.
const bool playsTwoFaultingThreads = [] {
  markerPath = std::getenv("CORVANE_TEST_CRASH_MARKER");
  if (!markerPath) return false;
  if (::pipe(secondFaultGo) != 0) _exit(101);
  platform::InstallCrashHandler(SlowHook);
  std::thread second([] {
    char go = 0;
    if (::read(secondFaultGo[0], &go, 1) != 1) _exit(102);
    std::abort();
  });
  *nowhere = 1;
  _exit(103);
}();

int RunTwoFaultingThreads(const std::string& marker) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("CORVANE_TEST_CRASH_MARKER", marker.c_str(), 1);
    setenv("ASAN_OPTIONS",
           "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
           "allow_user_segv_handler=1:detect_leaks=0",
           1);
    char* argv[] = {const_cast<char*>("crash_test"), nullptr};
    execv("/proc/self/exe", argv);
    _exit(104);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace

TEST(CrashHandler, AFaultOnAnotherThreadWaitsForTheHookOfTheFirstToFinish) {
  testsupport::TempTree tree;
  const std::string marker = tree.File("hook-finished");
  int status = RunTwoFaultingThreads(marker);
  ASSERT_TRUE(WIFEXITED(status)) << "a fatal signal was not handled";
  EXPECT_EQ(WEXITSTATUS(status), kHookExitCode);
  EXPECT_EQ(testsupport::ReadFileBytes(marker), "done");
}
