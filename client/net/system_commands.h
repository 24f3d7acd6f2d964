#pragma once
// Running a system command without a window and writing one text value under
// HKEY_LOCAL_MACHINE, as the network code needs them.
#include <cstddef>
#include <cstdint>
#include <string_view>

// Command lines fit this many UTF-16 units, zero included.
constexpr size_t kCommandLineUnits = 260;

// 1 when the command ran and ended with exit code 0, else 0 (also for a line that does
// not fit kCommandLineUnits, which is not run).
int32_t ExecSysCmd(std::string_view commandLine);

// Writes data (size bytes, no terminating zero added) as a REG_SZ value of an existing
// key: 1 written, 0 not.
int32_t RegSetHklmString(const char* keyPath, const char* valueName, const char* data, uint32_t size);
