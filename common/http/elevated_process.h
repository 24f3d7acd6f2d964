#pragma once
// Starting another program with administrator rights, optionally waiting for its exit
// code. Shared by the client and the updater.
#include <cstdint>
#include <string>

#include "platform/process.h"

namespace platform {
class Event;
}

// The longest command line built for the plain start of older Windows versions.
constexpr size_t kLegacyCommandLineUnits = 519;

// parameters may be nullptr (none). Returns 1 when the program was started, 0 when not
// (exitCode is then untouched). With wait the exit code is the program's; without it,
// kStillActive (259) while the program runs.
// extras: a descriptor to run instead of the program's path, and environment entries of
// the program's own (platform/process.h).
int RunProcessElevated(const std::string& program, const char* parameters, bool wait,
                       uint32_t* exitCode, const platform::StartExtras& extras = {});

// Starts the program as above and waits for its exit code without a time limit, but no
// longer than until stop is set: then *exitCode is kStillActive (259) and the program
// is left running. 1 when started, 0 when not.
int RunProcessElevatedUntil(const std::string& program, const char* parameters, const platform::Event& stop,
                            uint32_t* exitCode, const platform::StartExtras& extras = {});
