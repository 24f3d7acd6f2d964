/*
 * Prepares a shared temporary folder in which another user already owns "runtime-<our user>", and
 * checks whether a path is a 0700 folder of ours.
 */
#include "support/qt_runtime_trap.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/other_user.h"

namespace testsupport {

// Returns "" if our user name cannot be found or the other user's mkdir fails. The lambda's 0
// means success to RunAsUser.
std::string SharedTempWithTheirRuntimeFolder(const std::string& tree) {
  const passwd* me = ::getpwuid(::geteuid());
  if (!me) return {};
  const std::string shared = MakeSharedTempFolder(tree);
  const std::string theirs = shared + "runtime-" + me->pw_name;
  if (RunAsUser(kOtherUser, [&] { return ::mkdir(theirs.c_str(), 0777) == 0 ? 0 : 1; }) != 0) return {};
  return shared;
}

// lstat does not follow a link, and masking with 07777 includes the setuid, setgid and sticky
// bits, so the mode must be exactly 0700.
bool IsPrivateFolderOfOurs(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace testsupport
