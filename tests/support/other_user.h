#pragma once
// Acting as a local user other than root, for tests of what such a user can do to the
// client: leave files where the client looks, take names first, swap files under it.
// The ids need no account: the kernel checks numbers only.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// A local user with no rights of its own: the one who attacks.
constexpr UserIds kOtherUser{64011, 64011};
// A second one: the user at the desktop whose home the client works in.
constexpr UserIds kDesktopUser{64012, 64012};

// Runs `body` in a child process that has dropped every group and taken `user`'s ids
// for good; the result is what `body` returned (0-254), 128 + signal when it died,
// or -1 when the child could not be made or could not drop its rights. The child
// makes no threads of its own and ends with _exit, so nothing of the parent runs
// twice.
int RunAsUser(const UserIds& user, const std::function<int()>& body);

// Like RunAsUser, but the child stays after `body` has returned, holding what it made
// (a bound name, an open socket), until this object ends. result() is what body
// returned (0-254), or -1 when the child could not be made, could not drop its rights
// or did not report within 30 s.
class UserProcess {
 public:
  UserProcess(const UserIds& user, const std::function<int()>& body);
  // The same as the test's own user: a process of ours that holds something.
  explicit UserProcess(const std::function<int()>& body);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  int result() const { return result_; }

 private:
  UserProcess(const UserIds* user, const std::function<int()>& body);
  pid_t pid_ = -1;
  int release_ = -1;  // the child ends when this is closed
  int result_ = -1;
};

// A body for UserProcess: takes an exclusive flock on every path of `paths` that the
// user can open (read-only is enough for flock), and on every entry of the folders among
// them, and holds them all as long as the process lives: what another user can do to a
// lock whose file or folder they can open. Its result has bit i set when paths[i]
// itself is held (only the first 7 paths count).
std::function<int()> HoldEveryLockItCanOpen(std::vector<std::string> paths);

// A folder that behaves like the system's temporary folder: anyone may create in it,
// nobody may remove or rename what another user made (mode 1777). Made inside `parent`,
// which becomes passable (0711) so other users reach it.
std::string MakeSharedTempFolder(const std::string& parent);

// Gives `path` to `user` (chown) and the mode; false when either call failed.
bool GiveTo(const std::string& path, const UserIds& user, mode_t mode);

// The client as pkexec starts it for kDesktopUser, while the object lives: an account
// of that user in the passwd file of a new etc root under `tree` (the folder the
// test's files are in), PKEXEC_UID naming it, and its home `tree`/home, made and given
// to it (0700). `tree` becomes passable for other users (0711).
class DesktopUserStart {
 public:
  explicit DesktopUserStart(const std::string& tree);
  ~DesktopUserStart();
  DesktopUserStart(const DesktopUserStart&) = delete;
  DesktopUserStart& operator=(const DesktopUserStart&) = delete;
  // The home, with a trailing '/'.
  const std::string& home() const { return home_; }
  bool ok() const { return ok_; }

 private:
  std::string home_;
  bool ok_ = false;
};

}  // namespace testsupport
