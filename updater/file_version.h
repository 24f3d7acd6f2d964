#pragma once
// The product version of a file: the version note the build puts into every program
// and library of the project (an ELF note, owner "Corvane", type 1, four 16-bit
// numbers), written "%d,%d,%d,%d". A file without one has no version.
#include <string>

// 0 with the version text, or -1 (no such file, not ELF, no note). An empty path reads
// the running program's own file.
int GetFileProductVersion(const std::string& path, std::string* version);
