#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>

#include "platform/signal_safe_text.h"

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room to run the handler when the crash was a stack overflow.
constexpr size_t kAltStackBytes = 64 * 1024;

std::atomic<CrashHook> crashHook{nullptr};
// The names of the fatal signals, taken at install: the handler cannot ask for them.
constexpr size_t kSignalNameBytes = 64;
char signalNames[std::size(kFatalSignals)][kSignalNameBytes];
// The thread whose fault is being handled, 0 when none.
std::atomic<pid_t> handlingThread{0};
siginfo_t lastFault;
alignas(16) unsigned char altStack[kAltStackBytes];

void WriteText(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

void CopyFile(int fd, const char* path) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) (void)!::write(fd, buf, static_cast<size_t>(n));
  ::close(in);
}

// The recovery point of a thread inside RunWithCrashRecovery.
struct RecoveryPoint {
  sigjmp_buf jump;
  CrashDumpWriter dump;
};
thread_local RecoveryPoint* recoveryPoint = nullptr;

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  // A fault inside the hook itself ends the process at once. A fault on another thread
  // waits: ending the process now would cut the first one's dump and log line short.
  const pid_t self = ::gettid();
  for (pid_t holder = 0; !handlingThread.compare_exchange_strong(holder, self); holder = 0) {
    if (holder == self) ::_exit(sig);
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  if (info) lastFault = *info;
  if (RecoveryPoint* point = recoveryPoint) {
    // One recovery per guard: a second fault on the way back ends the process.
    recoveryPoint = nullptr;
    if (point->dump) point->dump(sig);
    handlingThread.store(0);
    siglongjmp(point->jump, sig);
  }
  CrashHook hook = crashHook.load();
  ::_exit(hook ? hook(sig) : sig);
}

}  // namespace

void InstallCrashHandler(CrashHook hook) {
  crashHook.store(hook);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    const char* name = strsignal(kFatalSignals[i]);
    std::strncpy(signalNames[i], name ? name : "", kSignalNameBytes - 1);
  }
  // The first backtrace() loads the unwinder library, which allocates: do it now rather
  // than inside a handler that may have interrupted the allocator.
  void* warmUp[1];
  (void)::backtrace(warmUp, 1);
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

int RunWithCrashRecovery(void (*body)(void*), void* context, CrashDumpWriter dump) {
  // The handler needs stack of its own on this thread too (a stack overflow).
  auto stack = std::make_unique<unsigned char[]>(kAltStackBytes);
  stack_t ss{}, previous{};
  ss.ss_sp = stack.get();
  ss.ss_size = kAltStackBytes;
  ::sigaltstack(&ss, &previous);
  RecoveryPoint point;
  point.dump = dump;
  volatile int signal = sigsetjmp(point.jump, 1);
  if (signal == 0) {
    recoveryPoint = &point;
    body(context);
  }
  recoveryPoint = nullptr;
  ::sigaltstack(&previous, nullptr);
  return signal;
}

void WriteCrashReport(int fd, int signalNumber) {
  const char* name = "";
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == signalNumber) name = signalNames[i];
  SignalSafeText text;
  text.Append("signal ").AppendDecimal(signalNumber).Append(" (").Append(name).Append(")\n");
  text.Append("code ").AppendDecimal(lastFault.si_code).Append("\n");
  text.Append("address ").AppendHex(reinterpret_cast<uintptr_t>(lastFault.si_addr)).Append("\n");
  text.Append("pid ").AppendDecimal(::getpid()).Append("\n");
  text.Append("thread ").AppendDecimal(::gettid()).Append("\n\n");
  WriteText(fd, text.c_str());
  WriteText(fd, "backtrace of the faulting thread:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  WriteText(fd, "\nstatus:\n");
  CopyFile(fd, "/proc/self/status");
  WriteText(fd, "\nmemory map:\n");
  CopyFile(fd, "/proc/self/maps");
}

}  // namespace platform
