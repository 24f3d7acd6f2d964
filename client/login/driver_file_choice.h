#pragma once
// Where the USB-key driver is saved: a file the desktop user chooses in a save dialog
// that runs as them, on their display, in a program of its own (kDriverChooserProgram,
// beside the client), never in the client's process: root's process would list the
// folders browsed and offer root's delete, rename and new folder to whoever sits at the
// login window. Only the chosen path comes back; the download saves there as the user.
#include <cstdint>
#include <string>

namespace platform {
class Waitable;
}

// The save dialog's program, in the program's folder.
constexpr const char* kDriverChooserProgram = "corvane-chooser";
// How long the save dialog may stay open before it is closed as cancelled.
constexpr uint32_t kDriverChooserMs = 30 * 60 * 1000;

// Why no save dialog opened.
enum class DriverChooserBlock {
  kNone,
  kNoDesktopUser,  // the client serves nobody at the desktop (platform::DesktopUserKnown)
  kNoDisplay,      // no display is named for the user's windows
};

struct DriverFileChoice {
  std::string path;  // "" when none was chosen
  DriverChooserBlock blocked = DriverChooserBlock::kNone;
};

// Runs the save dialog as the desktop user, starting from suggested, and waits for the
// user's choice: a path of the file system (absolute, one line) or "" when they
// cancelled, the program could not run or said anything else, or the dialog was still
// open after kDriverChooserMs or when stop (may be null) was signalled (it is then
// closed). With no desktop user or no display nothing opens, and the choice says why.
DriverFileChoice ChooseDriverFile(const std::string& suggested, const platform::Waitable* stop);
