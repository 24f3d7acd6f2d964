#pragma once
// Firefox's traces. The profiles are those listed in "profiles.ini" under
// ".mozilla/firefox" in the user's home; a relative profile keeps its cache in the same
// relative place under ".cache/mozilla/firefox", any other in its own folder. Each
// profile loses its cache, its history (bookmarked places stay, so that no bookmark
// points at nothing), its session, downloads, cookies and form history, and its saved
// logins. Everything is read and done as the desktop user (platform/desktop_user.h):
// the list and the folders it names are theirs to point anywhere.
#include <cstddef>
#include <string>
#include <vector>

#include "client/core/browser_traces.h"

struct FirefoxProfile {
  std::string folder;       // with trailing '/'
  std::string localFolder;  // where its cache lies, with trailing '/'
};

// The profiles listed in "profiles.ini" of the home (with a trailing '/'); none when it
// is missing, not a regular file or overlong.
std::vector<FirefoxProfile> FirefoxProfiles(const std::string& home);

// Of the lines the cleaning hands back the log gets the first kMaxCleaningLogLines, each
// escaped and cut to kMaxCleaningLogTextBytes (log.h LogSafeText), and a count of the
// rest: they carry error texts out of the user's own databases, which the user may fill
// with anything.
constexpr size_t kMaxCleaningLogLines = 16;
constexpr size_t kMaxCleaningLogTextBytes = 512;

// Cleans every listed profile, within the limit (browser_traces.h).
void CleanFirefoxTraces(const CleaningLimit& limit);

// 1 when the folder holds an entry of exactly that name (letter case counts) that is
// not a folder.
int FindFirefoxProfileFile(const std::string& folder, const char* fileName);
