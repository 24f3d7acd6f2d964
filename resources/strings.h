#pragma once
// The string table in both UI languages (1033 English, 2052 Simplified Chinese).
#include <cstdint>

// The thread's UI language decides which text LoadResString returns.
void SetUiLanguage(uint16_t langId);
uint16_t GetUiLanguage();
// The text of id in the thread's UI language (UTF-8); "" for an unknown id.
const char* LoadResString(uint32_t id);
// The text of id in a given language.
const char* LoadResStringLang(uint32_t id, uint16_t langId);
// The language of the process locale (LC_ALL, LC_MESSAGES, LANG): 2052 for a Chinese
// locale, else 1033. A thread that never called SetUiLanguage uses it.
uint16_t LocaleLanguage();
