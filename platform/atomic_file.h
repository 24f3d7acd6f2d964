#pragma once
// Whole-file replacement that a crash or a concurrent reader never sees half done:
// the bytes go to a temporary file beside the target, are synced, and the temporary
// file is renamed over the target. An existing target keeps its permissions.
#include <string>
#include <string_view>

namespace platform {

bool WriteFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace platform
