#pragma once
// Texts of the windows as Qt strings, in the thread's UI language, and the names by
// which controls are found (their resource ids).
#include <QString>

#include <cstdint>

#include "resources/dialog_texts.h"
#include "resources/strings.h"

// A text of a dialog template or of the tray menu, given in English.
inline QString DlgText(const char* english) { return QString::fromUtf8(DialogText(english)); }
// A text of the string table.
inline QString ResText(uint32_t id) { return QString::fromUtf8(LoadResString(id)); }
// Controls carry their resource id as object name.
inline QString ControlName(int id) { return QString::number(id); }
