#pragma once
// Process status from the proc root: the running processes and the base name of each
// one's program (the target of its "exe" link), and the user each one runs for.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The ids of every running process; false when the proc root cannot be listed.
bool EnumProcesses(std::vector<uint32_t>* ids);

// The base name of the process's program ("notepad" for /usr/bin/notepad), without
// the " (deleted)" the kernel adds for a replaced program. False when the process
// cannot be opened: gone, not ours to read, or a kernel thread without a program.
bool GetProcessImageBaseName(uint32_t pid, std::string* name);

// The real user id of the process (the first id of the "Uid:" line of its status).
// False when the process is gone or its status has no such line.
bool GetProcessUserId(uint32_t pid, uint32_t* uid);

}  // namespace platform
