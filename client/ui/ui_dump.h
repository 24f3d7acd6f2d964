#pragma once
// For tests of the whole program: when the environment variable CORVANE_UI_DUMP names
// a folder, the main dialog writes there, after every refresh of its Status page, what
// the page and the tray show: "status.txt" (one "name=value" per line: state, speed,
// sent, received, activity, details, tray_icon, tray_added, balloons, overlap: the
// Overlapping Resource Information list) and
// "status.png" (the dialog as drawn). Each file is replaced whole.
#include <string>

class MainDialog;

constexpr const char* kUiDumpVariable = "CORVANE_UI_DUMP";

// The folder named by the variable; "" when it is not set.
std::string UiDumpFolder();
void DumpMainDialog(MainDialog& dialog, const std::string& folder);
