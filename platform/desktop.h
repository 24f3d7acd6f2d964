#pragma once
// The desktop services the windows use: the shell's "open" of a document, an address
// or a program, the user's editor, closing another program's window by its title, and
// files that only the desktop user may read. The programs start as the desktop user
// on their display (platform/desktop_user.h), never as root.
#include <string>
#include <string_view>

namespace platform {

class Waitable;

// The shell's result for a file it did not find.
constexpr int kShellFileNotFound = 2;

// ShellExecute with the verb "open": without parameters the file or address opens in
// the desktop's program for it (xdg-open); with parameters `file` is a program started
// with them (split as a command line). Returns a value above 32 once started, else
// kShellFileNotFound, as the shell does. Nothing waits for the program.
int ShellExecuteOpen(const std::string& file, const std::string& parameters);
// The same, given up (kShellFileNotFound) once stop is signalled: a program the desktop
// user holds before its exec holds the caller no longer than that.
int ShellExecuteOpen(const std::string& file, const std::string& parameters, const Waitable* stop);

// The program a web address is started with by name: the desktop's default browser.
constexpr const char* kBrowserProgram = "x-www-browser";

// The user's text editor ($VISUAL, else $EDITOR); "" when none is set.
std::string UserEditor();

// Asks the top-level window with exactly this title, of whatever program, to close
// (the window manager's close request, through wmctrl). false when there is no display
// or the request could not be made; a missing window is not reported.
bool CloseWindowTitled(const std::string& title);

// The desktop user's private folder for what the client hands their programs:
// ".cache/corvane/" in their home.
constexpr const char* kDesktopUserFolder = ".cache/corvane/";

// Writes bytes, as the desktop user, to the file `name` of their private folder, made
// readable by them only (the folder 0700, the file 0600) and replaced whole: how a page
// or a log that carries the session id reaches the user's programs without standing on
// a command line. The file's path, or "" when it could not be written.
// A stop (may be null) signalled before the write has ended gives it up ("").
std::string WriteDesktopUserFile(const std::string& name, std::string_view bytes,
                                 const Waitable* stop = nullptr);

// Removes the entry at path as the desktop user: a shortcut on their desktop, an entry
// in their home. A link there goes itself, whatever it names; a linked folder on the way
// leads nowhere the user could not remove from alone. true when nothing is left at path.
bool RemoveDesktopUserFile(const std::string& path);

}  // namespace platform
