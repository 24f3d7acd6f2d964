#pragma once
// The process-wide cookie store as a test sees it: the cookies it holds, and a clean
// store for each test case (cookies of one case would otherwise go with the requests of
// every later case in the same process).
#include <string>
#include <vector>

namespace testsupport {

// One line per stored cookie, in the cookie-file format: "[#HttpOnly_]domain", whether
// subdomains match ("TRUE"/"FALSE"), path, secure ("TRUE"/"FALSE"), expiry, name and
// value, separated by tabs.
std::vector<std::string> StoredCookies();

// Removes every cookie of the process.
void ClearStoredCookies();

}  // namespace testsupport
