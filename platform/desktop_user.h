#pragma once
// Acting as the user at the desktop. The client runs as root, yet what it reads or
// writes in that user's home, and the programs it starts on their desktop, must reach no
// further than the user could alone: a link, a FIFO or a device the user leaves in their
// home is then their own business, never root's. Each piece of work runs in a child
// process that has taken the user's ids for good (FindDesktopUser, with the user's
// groups), in their home, with a time limit; it hands back a few bytes and at most one
// open descriptor. When the desktop user is the one running the client, the child keeps
// its ids.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// How long a piece of work may take before its child is ended.
constexpr uint32_t kDesktopUserWorkMs = 30000;

// What a piece of work hands back. Its room is set aside before the child starts, so
// filling it allocates nothing there.
class UserReply {
 public:
  static constexpr size_t kMaxBytes = 64 * 1024;
  UserReply();
  // Appends the bytes; false, appending nothing, when they would not fit.
  bool Append(std::string_view bytes);
  // A descriptor of the child's to hand back when the work has ended.
  void HandBack(int fd) { fd_ = fd; }
  const std::string& bytes() const { return bytes_; }
  int handedBack() const { return fd_; }

 private:
  std::string bytes_;
  int fd_ = -1;
};

struct UserWorkResult {
  // The work's result (0 to 254), or -1 when no child could be made, it could not take
  // the user's ids, it died, or it had not ended within the time limit (it is killed).
  int code = -1;
  std::string reply;
  UniqueFd descriptor;
};

// Runs work in a child process as the desktop user. The child is a copy of this
// process, whose other threads are gone: work holds none of this process's locks and
// writes no log line (it hands back what is to be logged).
UserWorkResult DoAsDesktopUser(const std::function<int(UserReply&)>& work,
                               uint32_t timeoutMs = kDesktopUserWorkMs);

// Starts program (looked up in PATH when it holds no '/') with args as the desktop user,
// in their home, without waiting for it. It gets the environment of this process with
// the user's HOME, USER and LOGNAME (and their session bus where this process names
// none), so it shows on the display this process names; it inherits no descriptor but
// the standard three. true once the program runs.
bool StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args);

// Steps of work run as the desktop user; they allocate nothing.
// Makes folder and the missing folders above it with mode (existing ones keep theirs).
bool MakeFolderChain(const std::string& folder, mode_t mode);
// Writes bytes to a new file made from the mkostemp template `temporary` (a name beside
// target, rewritten in place) with mode, and renames it over target: a reader sees the
// old file or the new one. false, with nothing left behind, on failure.
bool ReplaceFile(std::string& temporary, const std::string& target, std::string_view bytes, mode_t mode);

}  // namespace platform
