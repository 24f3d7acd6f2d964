#pragma once
// Where Qt keeps its runtime files when no runtime folder is named: "runtime-<user>" in
// the temporary folder (TMPDIR). For tests of root programs, a shared temporary folder
// where another user has taken that name first.
#include <string>

namespace testsupport {

// A shared temporary folder in tree (MakeSharedTempFolder) where kOtherUser has made
// "runtime-<this process's user>", a folder of theirs. "" when it could not be made.
std::string SharedTempWithTheirRuntimeFolder(const std::string& tree);

// True when path is a folder, not a link, of this process's user with mode 0700: what
// Qt takes as a runtime folder.
bool IsPrivateFolderOfOurs(const std::string& path);

}  // namespace testsupport
