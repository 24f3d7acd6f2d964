#pragma once
// Acting as the user at the desktop. The client runs as root, yet what it reads or
// writes in that user's home, and the programs it starts on their desktop, must reach no
// further than the user could alone: a link, a FIFO or a device the user leaves in their
// home is then their own business, never root's. Each piece of work runs in a child
// process that has taken the user's ids for good (FindDesktopUser, with the user's
// groups), in their home, with a time limit; it hands back a few bytes and at most one
// open descriptor. From the moment its ids change the user may stop such a process and
// keep whatever it holds: before that, still as root, it has closed every descriptor of
// the client's but the one it reports through. When the desktop user is the one running
// the client, the child keeps its ids.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace platform {

// How long a piece of work may take before its child is ended.
constexpr uint32_t kDesktopUserWorkMs = 30000;

// How long a killed child is waited for at most: one the kill does not end at once
// waits uninterruptibly (see DoAsDesktopUser) and is left to go.
constexpr uint32_t kKilledChildEndMs = 2000;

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
// writes no log line (it hands back what is to be logged). Of this process's
// descriptors it holds only the standard three, and those only where they are the
// user's own (else /dev/null): the rest were closed before its ids changed. A stop
// (may be null) signalled before the work has ended ends it as the time limit does (a
// stop signalled already starts none).
UserWorkResult DoAsDesktopUser(const std::function<int(UserReply&)>& work,
                               uint32_t timeoutMs = kDesktopUserWorkMs, const Waitable* stop = nullptr);

// How long a program started as the desktop user may take to reach its exec.
constexpr uint32_t kProgramStartMs = 10000;

// Whether there is a desktop user to act as: a user other than root, or root acting for
// one (PKEXEC_UID, SUDO_UID). A client that a system launcher or an administrator's
// root shell started serves nobody at the desktop: nothing that browses the user's files
// may open then, or it would browse them as root.
bool DesktopUserKnown();
// Whether this process names a display (DISPLAY, WAYLAND_DISPLAY) for the user's
// windows. Nothing is looked at: the display's files are the user's.
bool DisplayNamed();

// Starts program (looked up in PATH when it holds no '/') with args as the desktop user,
// in their home, in a session of its own, without waiting for it. It gets the
// environment of this process with the user's HOME, USER and LOGNAME (and their runtime
// folder and session bus where this process names none), so it shows on the display
// this process names; it holds no descriptor of this process's but the standard three
// where they are the user's own (else /dev/null), from before its ids change. The
// program's file in PATH, the runtime folder and the bus are looked for by the child
// after its ids changed: this process looks at nothing of the user's. true once the
// program runs. One whose exec has not been seen within timeoutMs, or by the time stop
// (may be null) is signalled, whenever that comes, is killed with its process group,
// and the result is false (a stop signalled already starts none). It is killed only
// while it cannot have been reaped (its parent, a child of this process, holds it), so
// the kill never reaches a process that took its pid.
bool StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args,
                        uint32_t timeoutMs = kProgramStartMs, const Waitable* stop = nullptr);

// The descriptor a program run by RunAsDesktopUser writes its answer to.
constexpr int kUserAnswerDescriptor = 3;

struct UserProgramResult {
  // Its exit code (0 to 255), or -1 when it could not be started, did not end by itself
  // (a signal, the time limit, the stop), or answered more than its room.
  int code = -1;
  // What it wrote to kUserAnswerDescriptor, when it ended by itself.
  std::string answer;
};

// Runs program as StartAsDesktopUser starts one, and waits for its end: a helper of the
// client's that asks the user something on their display. Its answer comes through a
// pipe at kUserAnswerDescriptor (at most maxAnswerBytes); it is this process's child,
// ends with the calling thread, and is killed with its process group, still unreaped,
// when it has not ended within timeoutMs or by the time stop (may be null) is signalled
// (a stop signalled already starts none).
UserProgramResult RunAsDesktopUser(const std::string& program, const std::vector<std::string>& args,
                                   size_t maxAnswerBytes, uint32_t timeoutMs, const Waitable* stop);

// Steps of work run as the desktop user; they allocate nothing.
// Makes folder and the missing folders above it with mode (existing ones keep theirs).
bool MakeFolderChain(const std::string& folder, mode_t mode);
// Writes bytes to a new file made from the mkostemp template `temporary` (a name beside
// target, rewritten in place) with mode, and renames it over target: a reader sees the
// old file or the new one. false, with nothing left behind, on failure.
bool ReplaceFile(std::string& temporary, const std::string& target, std::string_view bytes, mode_t mode);

}  // namespace platform
