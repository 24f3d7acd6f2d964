#pragma once
// Inside platform/desktop_user*.cpp only: the steps every child that takes the desktop
// user's ids goes through, and the waits of this process for such a child. What runs
// after a fork makes async-signal-safe calls only and allocates nothing.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/event.h"

namespace platform::desktop_child {

// The child's exit code when it could not take the user's ids, or could not exec.
constexpr int kNoIdentity = 255;
constexpr int kExecFailed = 127;

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  std::string name;
  bool change = false;  // the ids differ from this process's
  bool stopAfterIds = false;
};

// The desktop user's ids and groups, looked up before the fork.
Identity DesktopIdentity();

// In the child: nothing of the client's signal handling stays.
void DefaultSignals();

// In the child: closes every descriptor but keep (and the standard three when
// keepStandard); false when that could not be done.
bool CloseAllBut(int keep, int keepToo, bool keepStandard);

// In the child: the user's ids for good, holding nothing of the client's but *report
// (it may get another number) and the standard descriptors that are the user's own, or
// false. From the moment the ids change the user may stop the child and keep whatever
// it holds: the signals and descriptors are dealt with before. A piece of work ends
// with its parent (the client's thread that waits for it); a program may outlive it.
enum class Lifetime { kWithParent, kOwn };
bool TakeIdentity(const Identity& id, Lifetime lifetime, pid_t parent, int* report);

// Waits until fd is readable (or hung up) or stop (may be null) is signalled, at most
// for wait ms (-1: without limit): false on time-out or stop.
bool PollReadable(int fd, const Waitable* stop, int wait);
// The same until deadline (a TickCount64 value): false on time-out or stop.
bool WaitReadable(int fd, uint64_t deadline, const Waitable* stop = nullptr);

// Waits for this process's child pid to end until deadline or stop (may be null); kills
// it after that, with its process group when group is set, while it is still unreaped,
// so the pid is its own. Its wait status, or -1 when it was killed or could not be
// waited for. A child that the kill does not end at once is waiting uninterruptibly,
// which the user can make last (a request to a FUSE file system of theirs that never
// answers): it is left to go when that wait ends (this process's zombie until then).
int EndOfChild(pid_t pid, uint64_t deadline, const Waitable* stop = nullptr, bool group = false);

}  // namespace platform::desktop_child
