#pragma once
// The updater's own string table, in English (1033) and Simplified Chinese (2052).
#include <cstdint>

constexpr uint32_t kStrSocketInitFailed = 103;
constexpr uint32_t kStrDownloading = 104;
constexpr uint32_t kStrDownloadProgress = 105;  // two texts: downloaded, total
constexpr uint32_t kStrInstalling = 106;
constexpr uint32_t kStrOverallProgress = 107;
constexpr uint32_t kStrInitializing = 108;
constexpr uint32_t kStrUpdateFailed = 109;
constexpr uint32_t kStrInvalidParameter = 110;
constexpr uint32_t kStrBadSignature = 111;
// The progress window's initial texts.
constexpr uint32_t kStrCheckingForUpdate = 112;
constexpr uint32_t kStrCheckProgress = 113;

// The language the updater's texts and window come in: 1033 after "-type 0", else
// the system's (the locale's).
void SetUpdateLanguage(uint16_t language);
uint16_t UpdateLanguage();

// The text of id in the updater's language (UTF-8); "" for an unknown id.
const char* UpdateString(uint32_t id);
