#pragma once
// The texts of the dialog templates and the tray menu (labels, buttons, group titles,
// window titles) in both UI languages. Templates name their texts in English, so the
// English text is the key.
#include <cstdint>

// The text in the thread's UI language; an English text without a translation comes
// back as it is.
const char* DialogText(const char* english);
const char* DialogTextLang(const char* english, uint16_t langId);
