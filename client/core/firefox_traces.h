#pragma once
// Firefox's traces. The profiles are those listed in "profiles.ini" under
// ".mozilla/firefox" in the user's home; a relative profile keeps its cache in the same
// relative place under ".cache/mozilla/firefox", any other in its own folder. Each
// profile loses its cache, its history (bookmarked places stay, so that no bookmark
// points at nothing), its session, downloads, cookies and form history, and its saved
// logins. What is done in a profile is done with its owner's file rights.
#include <string>
#include <vector>

struct FirefoxProfile {
  std::string folder;       // with trailing '/'
  std::string localFolder;  // where its cache lies, with trailing '/'
};

// The profiles listed in the user's "profiles.ini" (none when there is no such file).
std::vector<FirefoxProfile> FirefoxProfiles();

void CleanFirefoxTraces();
void CleanFirefoxProfile(const FirefoxProfile& profile);

// 1 when the folder holds an entry of exactly that name (letter case counts) that is
// not a folder.
int FindFirefoxProfileFile(const std::string& folder, const char* fileName);
