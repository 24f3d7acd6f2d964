#include "support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "support/temp_tree.h"

namespace testsupport {

int RunAsUser(const UserIds& user, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0 || ::geteuid() != user.uid) {
      ::_exit(255);
    }
    int result = body();
    ::_exit(result & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

std::string MakeSharedTempFolder(const std::string& parent) {
  std::string base = parent;
  if (!base.empty() && base.back() != '/') base += '/';
  ::chmod(base.c_str(), 0711);
  std::string shared = base + "shared-tmp";
  ::mkdir(shared.c_str(), 0777);
  ::chmod(shared.c_str(), 01777);
  return shared + "/";
}

bool GiveTo(const std::string& path, const UserIds& user, mode_t mode) {
  return ::lchown(path.c_str(), user.uid, user.gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

DesktopUserStart::DesktopUserStart(const std::string& tree) {
  std::string base = tree;
  if (!base.empty() && base.back() != '/') base += '/';
  home_ = base + "home/";
  const std::string etc = base + "etc";
  ::mkdir(home_.c_str(), 0700);
  ::mkdir(etc.c_str(), 0755);
  WriteFileBytes(etc + "/passwd", "root:x:0:0:root:/root:/bin/bash\n"
                                  "corvane-desktop:x:" + std::to_string(kDesktopUser.uid) + ":" +
                                      std::to_string(kDesktopUser.gid) + "::" + home_.substr(0, home_.size() - 1) +
                                      ":/bin/sh\n");
  ok_ = ::chmod(base.c_str(), 0711) == 0 && GiveTo(home_, kDesktopUser, 0700);
  platform::SetEtcRoot(etc);
  ::setenv("PKEXEC_UID", std::to_string(kDesktopUser.uid).c_str(), 1);
  for (const char* v : {"SUDO_UID", "CORVANE_HOME_DIR", "XDG_CONFIG_HOME"}) ::unsetenv(v);
}

DesktopUserStart::~DesktopUserStart() {
  ::unsetenv("PKEXEC_UID");
  platform::SetEtcRoot("");
}

}  // namespace testsupport
