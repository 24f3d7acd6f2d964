#pragma once
// Whole files of the stores (registry, profile files). A replacement is never seen half
// done by a crash or a concurrent reader: the bytes go to a temporary file beside the
// target, are synced, and the temporary file is renamed over the target. An existing
// target keeps its permissions; a new one gets newFileMode (less the umask).
#include <string>
#include <string_view>

namespace platform {

bool WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned newFileMode = 0644);

// Reads the whole file into out. A missing file reads as empty (true); false when the
// file exists but could not be read whole.
bool ReadWholeFile(const std::string& path, std::string& out);

// Reads a file that another user may have put at path (a file of their home): only a
// regular file of at most maxBytes is read; a FIFO, a device or a folder is never waited
// on or read. false when the file is missing, of another type, longer or unreadable.
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out);

// Makes dir and every missing folder above it: true when dir exists afterwards.
bool MakeFolders(const std::string& dir);

}  // namespace platform
