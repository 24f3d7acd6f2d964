#pragma once
// Fatal-signal handler standing in for the crash-dump filter: on SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGABRT it calls the installed hook (which writes the dump and logs)
// and ends the process with the hook's code.
namespace platform {

// The hook runs inside the signal handler: it may only make async-signal-safe calls.
using CrashHook = int (*)(int signalNumber);
void InstallCrashHandler(CrashHook hook);

// Runs body(context) on the calling thread under a recovery guard: a fatal signal raised
// on this thread while body runs calls dump(signal) and then returns here instead of
// ending the process, so the caller can undo what it changed on the host before it ends
// the process itself. Returns 0 when body returned, else the signal number. Frames that
// were running at the crash are abandoned, not unwound. Needs InstallCrashHandler.
using CrashDumpWriter = int (*)(int signalNumber);
int RunWithCrashRecovery(void (*body)(void*), void* context, CrashDumpWriter dump);

}  // namespace platform

namespace platform {

// Writes what is known of the crash being handled into fd: the signal, the faulting
// address, the faulting thread's backtrace, the process status and its memory map.
// For use by the hook, inside the signal handler.
void WriteCrashReport(int fd, int signalNumber);

}  // namespace platform
