#pragma once
// The desktop side of the autostart value: an XDG autostart entry
// (<config home>/autostart/<name>.desktop) that starts the program when the user's
// desktop session starts. The client needs administrator rights, so the entry starts
// it through pkexec, on the program's own path only: the installed polkit action for
// that path lets pkexec keep the display. The entry lives in the desktop user's home,
// so it is written and removed as that user (platform/desktop_user.h).
#include <string>
#include <vector>

namespace platform {

// The desktop's autostart folder: $XDG_CONFIG_HOME/autostart when that is an absolute
// path; else the config home of the desktop user: when running as root on behalf of
// another user (PKEXEC_UID, SUDO_UID) that user's home, else $HOME (or the account's
// home), followed by "/.config/autostart". "" when no home can be found.
std::string AutostartFolder();

// The words of the entry's command line, unquoted.
std::vector<std::string> AutostartCommand(const std::string& program);

// Writes (replacing) or removes "<name>.desktop" as the desktop user; folders it makes
// are theirs and private. true on success; removing a missing entry succeeds.
bool WriteAutostartEntry(const std::string& name, const std::string& displayName,
                         const std::string& program);
bool RemoveAutostartEntry(const std::string& name);

}  // namespace platform
