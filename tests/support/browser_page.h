#pragma once
// Reading back the pages the client writes for the desktop user's browser
// (client/core/session_page.h).
#include <string>

namespace testsupport {

// The address the page at path sends the browser to, as the browser reads it from the
// page's refresh; "<readable by others>" when anyone but its owner may read the file,
// "" when it is no such page.
std::string PageTarget(const std::string& path);

}  // namespace testsupport
