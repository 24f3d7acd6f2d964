#pragma once
// Cleaning of browser traces when the client exits, for the browsers ticked on the
// Clean Traces page (IE and Firfox of ClientSettings).
//
// Internet Explorer's traces are kept in the registry store, under HKEY_CURRENT_USER:
// the typed addresses and form data keys; the URL cache, one subkey per entry under
// kUrlCacheKey with the entry's address in "SourceUrlName" and its cached file, when it
// has one, in "LocalFileName"; the history store, kUrlHistoryKey; and the Cookies
// folder, named by the "Cookies" value of the shell-folders key. The keys are the
// client's (the store only root writes); the files and folders they name lie in the
// desktop user's profile and are removed as that user (platform/desktop_user.h).
#include <cstdint>
#include <string>

#include "platform/event.h"

constexpr const char* kTypedUrlsKey = "Software\\Microsoft\\Internet Explorer\\TypedURLs";
constexpr const char* kIntelliFormsKey = "Software\\Microsoft\\Internet Explorer\\IntelliForms";
constexpr const char* kUrlCacheKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\\Entries";
constexpr const char* kUrlCacheAddressValue = "SourceUrlName";
constexpr const char* kUrlCacheFileValue = "LocalFileName";
constexpr const char* kUrlHistoryKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Url History\\Entries";
constexpr const char* kShellFoldersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kCookiesFolderValue = "Cookies";

// Set by ScanRunningBrowsers: whether Internet Explorer and Firefox run for the desktop
// user (platform/paths.h FindDesktopUser). Another user's browser holds none of the
// files cleaned, so it is not asked about.
struct RunningBrowsers {
  bool ie = false;
  bool firefox = false;
};
extern RunningBrowsers runningBrowsers;

// The cleaning's work in the user's files runs in processes the desktop user may stop:
// the exit waits for all of it at most kCleaningLimitMs, and not at all once hurry (may
// be null) is signalled, a stop request that came during the exit.
constexpr uint32_t kCleaningLimitMs = 10000;
struct CleaningLimit {
  uint64_t deadline = 0;  // a TickCount64 value
  const platform::Waitable* hurry = nullptr;
  // What is left of the limit: 0 once it has passed or hurry is signalled.
  uint32_t LeftMs() const;
};
CleaningLimit CleaningLimitFromNow(const platform::Waitable* hurry);

// The question to close a running browser, which comes before the cleaning, is
// answered within kCloseBrowserQuestionMs or closes as cancelled: nobody at the desktop
// holds the exit longer.
constexpr uint32_t kCloseBrowserQuestionMs = 30000;
// Asks it: the button chosen; IDCANCEL once limitMs has passed or hurry (may be null)
// is signalled first, 0 when no box could be shown.
int AskToCloseBrowser(const platform::Waitable* hurry, uint32_t limitMs = kCloseBrowserQuestionMs);

// 1 when cleaning ran (or nothing was to be cleaned), 0 when the user cancelled the
// question about a running browser (or left it unanswered).
int CleanBrowserTraces(const platform::Waitable* hurry = nullptr);
void ScanRunningBrowsers();
// 1.
int CleanIeTraces(const CleaningLimit& limit = CleaningLimitFromNow(nullptr));
// Deletes the URL cache entries whose address contains text (every entry for nullptr),
// each with its cached file; an entry stays when its file could not be dealt with in
// time. 1 when the walk reached the end of the cache.
int DeleteUrlCacheEntries(const char* text, const CleaningLimit& limit = CleaningLimitFromNow(nullptr));
// Deletes a folder with everything in it; symbolic links are removed, never followed.
// 1 when the folder itself was removed.
int DeleteDirectoryTree(const std::string& folder);
// 1 when path is a folder (a link to one is not).
int IsDirectoryPath(const std::string& path);
