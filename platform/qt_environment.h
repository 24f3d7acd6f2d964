#pragma once
// The environment Qt reads as it starts. The client and the updater run as root on a
// host shared with other users, so before either makes its Qt application it sees to it
// that Qt loads code only from its own folders and keeps its runtime files where no
// other user can reach. No Qt here: only the variables Qt reads.
#include <string>

namespace platform {

// What both programs call first, before any Qt object exists and before other threads
// run (it changes the environment):
// - QT_PLUGIN_PATH and QT_QPA_PLATFORM_PLUGIN_PATH go: they name folders that Qt would
//   load plugins from, as root. QT_QPA_PLATFORM may stay (the tests run offscreen
//   through it): it names a platform plugin, which Qt then looks for in its own
//   folders only.
// - Without a display that answers Qt runs offscreen (UseDisplayThatAnswers).
// - Qt gets a runtime folder of this process's user alone (UsePrivateRuntimeFolder of
//   RuntimeFolder()); without one it would make "runtime-<user>" in the shared
//   temporary folder, a name another user can take first.
// false when no private runtime folder could be had (Qt then takes no folder that is
// not this user's, but may find none).
bool PrepareQtEnvironment();

// Sets QT_QPA_PLATFORM to "offscreen" when neither it nor a display (DISPLAY,
// WAYLAND_DISPLAY) is set, as in unattended runs.
void DefaultToOffscreen();

// Qt ends the program when the display it is to use cannot be opened. So unless
// QT_QPA_PLATFORM names a platform that needs no display, the display that the
// platform would open (DISPLAY for X, WAYLAND_DISPLAY for Wayland; either when no
// platform is named) is asked first (platform/display_check.h); when none answers,
// QT_QPA_PLATFORM becomes "offscreen", and a display that was named is told on
// standard error, one line naming it and why. runtimeFolderOurs: XDG_RUNTIME_DIR is a
// folder of this user's alone (UsePrivateRuntimeFolder).
void UseDisplayThatAnswers(bool runtimeFolderOurs);

// Whether no one can see the windows Qt draws: its platform (QT_QPA_PLATFORM, as
// UseDisplayThatAnswers or DefaultToOffscreen left it) is one that draws into memory
// only ("offscreen", "minimal"). A message box there would wait for a click that
// cannot come.
bool WindowsUnseen();

// Keeps XDG_RUNTIME_DIR when it names a folder that Qt takes (a folder, not a link, of
// this process's user, mode 0700) in a folder where no other user may add entries or
// change the way to it, else points it at folder, in such a place: made (0700) when
// missing; when present,
// a folder of this user is given mode 0700 and anything else but a folder (a link, a
// file) is removed, never followed, and the folder made. true once XDG_RUNTIME_DIR names
// such a folder; false, leaving the variable as it was, when none could be had.
bool UsePrivateRuntimeFolder(const std::string& folder);

}  // namespace platform
