#pragma once
// Running a system command line and waiting for it.
#include <cstdint>
#include <string>

namespace platform {

// Runs the command line (words split the way the system splits them) and waits for it
// to end. False when it could not be started; else true with its exit code. Lines
// whose program is "netsh" are carried out by the layer itself.
bool RunCommandLine(const std::string& line, uint32_t* exitCode);

}  // namespace platform
