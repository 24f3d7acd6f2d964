#pragma once
// Network settings of the calling thread's namespace under /proc/sys/net.
#include <string>

namespace testsupport {

// Writes a value under /proc/sys/net of the current namespace (e.g.
// "ipv6/conf/tap0/disable_ipv6"). true on success.
bool WriteNetSysctl(const std::string& relativePath, const std::string& value);

}  // namespace testsupport
