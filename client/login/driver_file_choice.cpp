#include "client/login/driver_file_choice.h"

#include <climits>

#include "client/core/log.h"
#include "platform/desktop_user.h"
#include "platform/paths.h"

namespace {

// A path as the chooser writes it: absolute, within PATH_MAX, no line break or zero.
bool IsChosenPath(const std::string& answer) {
  return !answer.empty() && answer[0] == '/' && answer.size() < PATH_MAX &&
         answer.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

}  // namespace

DriverFileChoice ChooseDriverFile(const std::string& suggested, const platform::Waitable* stop) {
  DriverFileChoice choice;
  if (!platform::DesktopUserKnown()) {
    choice.blocked = DriverChooserBlock::kNoDesktopUser;
  } else if (!platform::DisplayNamed()) {
    choice.blocked = DriverChooserBlock::kNoDisplay;
  }
  if (choice.blocked != DriverChooserBlock::kNone) {
    LogInfo("OnDownloadDriverLink: no save dialog: %s",
            choice.blocked == DriverChooserBlock::kNoDesktopUser ? "no desktop user" : "no display");
    return choice;
  }
  const platform::UserProgramResult r =
      platform::RunAsDesktopUser(platform::ProgramFolder() + kDriverChooserProgram, {suggested}, PATH_MAX,
                                 kDriverChooserMs, stop);
  if (r.code == 0 && IsChosenPath(r.answer)) {
    choice.path = r.answer;
  } else if (r.code != 1) {
    // 1 is a cancel; anything else did not come from a dialog that ran as it should.
    LogInfo("OnDownloadDriverLink: the save dialog ended with %d", r.code);
  }
  return choice;
}
