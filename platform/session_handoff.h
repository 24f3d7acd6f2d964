#pragma once
// The session id is a bearer credential. Any local user can read a program's command
// line (/proc/<pid>/cmdline), but only the program's own user its environment
// (/proc/<pid>/environ). So a program of this system hands the session to a program it
// starts in that program's environment, and overwrites a session it finds on its own
// command line as soon as it has read it.
#include <string>
#include <vector>

namespace platform {

inline constexpr char kSessionVariable[] = "CORVANE_SESSION";
// What stands in the session's place on a command line whose session is handed over in
// the environment.
inline constexpr char kSessionPlaceholder[] = "-";

// The environment entries that hand session over to a started program (none for an
// empty session): StartExtras::environment.
std::vector<std::string> SessionEnvironment(const std::string& session);

// The session handed over to this program, taken out of its environment so that the
// programs it starts do not inherit it; "" when none. Call it before any thread starts.
std::string TakeHandedOverSession();

// Overwrites an argument of this program in place (argv's own bytes), so that its
// command line no longer shows it.
void WipeArgument(char* argument);

}  // namespace platform
