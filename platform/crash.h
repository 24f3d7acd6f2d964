#pragma once
// Fatal-signal handler standing in for the crash-dump filter: on SIGSEGV, SIGBUS,
// SIGILL, SIGFPE or SIGABRT it calls the installed hook (which writes the dump and logs)
// and ends the process with the hook's code.
namespace platform {

using CrashHook = int (*)(int signalNumber);
void InstallCrashHandler(CrashHook hook);

}  // namespace platform

namespace platform {

// Writes what is known of the crash being handled into fd: the signal, the faulting
// address, the faulting thread's backtrace, the process status and its memory map.
// For use by the hook, inside the signal handler.
void WriteCrashReport(int fd, int signalNumber);

}  // namespace platform
