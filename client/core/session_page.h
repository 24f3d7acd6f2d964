#pragma once
// Gateway pages whose address carries the session id (the resource page, Personal
// Settings) open in the desktop user's browser without the id standing on any command
// line, which every local user may read: the address goes into a small page that only
// that user can read (platform::WriteDesktopUserFile), and the page sends the browser
// on to it. The browser is started with the page's path.
#include <string>

constexpr const char* kResourcePageFile = "resource-page.html";
constexpr const char* kPersonalSettingsPageFile = "personal-settings.html";

namespace platform {
class Waitable;
}

// Writes the page that leads to url as the desktop user's file `fileName`; its path, or
// "" when it could not be written or stop (may be null) was signalled first.
std::string WriteSessionPage(const std::string& url, const char* fileName, const platform::Waitable* stop = nullptr);
