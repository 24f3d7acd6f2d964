#pragma once
// Starting another program with administrator rights, optionally waiting for its exit
// code. Shared by the client and the updater.
#include <cstdint>
#include <string>

// The longest command line built for the plain start of older Windows versions.
constexpr size_t kLegacyCommandLineUnits = 519;

// parameters may be nullptr (none). Returns 1 when the program was started, 0 when not
// (exitCode is then untouched). With wait the exit code is the program's; without it,
// kStillActive (259) while the program runs.
int RunProcessElevated(const std::string& program, const char* parameters, bool wait,
                       uint32_t* exitCode);
