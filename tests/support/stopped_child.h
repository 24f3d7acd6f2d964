#pragma once
// What the desktop user can do to a process of the client's that has taken their ids:
// stop it the moment it is theirs and look at what it holds. The tests find such a
// child stopped (the client's test stop, CORVANE_DESKTOP_USER_STOP, stops it right
// after its ids change) and read its descriptors.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "support/other_user.h"

namespace testsupport {

// What a process holds: each descriptor's number and what it leads to.
using Descriptors = std::map<int, std::string>;
Descriptors DescriptorsOf(pid_t pid);
// One line "fd -> target" per descriptor, for a failure message.
std::string DescriptorsText(const Descriptors& held);

// A process as /proc (of this process's PID namespace) shows it.
struct ProcessSeen {
  pid_t pid = -1;
  char state = '?';  // "R", "S", "T", ...
  pid_t parent = -1;
  uid_t uid = 0;
  std::string name;  // the program's name, cut to 15 characters
};
// Waits at most waitMs for a process that match accepts: its pid, -1 when none came.
pid_t WaitForProcess(const std::function<bool(const ProcessSeen&)>& match, uint32_t waitMs);

struct StoppedChild {
  pid_t pid = -1;
  Descriptors held;  // when it was found
};

// Waits at most waitMs for a child of parent's (or a child's child: a program started
// through a child that stays its parent) that runs with user's ids and is stopped;
// with resume it goes on (SIGCONT) once its descriptors are read. pid -1 when none came.
StoppedChild FindStoppedChild(pid_t parent, const UserIds& user, uint32_t waitMs, bool resume);

}  // namespace testsupport
