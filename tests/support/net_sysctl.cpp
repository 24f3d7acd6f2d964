/*
 * Writes one value into a file under /proc/sys/net; the flush reports whether the write went
 * through.
 */
#include "support/net_sysctl.h"

#include <fstream>

namespace testsupport {

bool WriteNetSysctl(const std::string& relativePath, const std::string& value) {
  std::ofstream out("/proc/sys/net/" + relativePath);
  if (!out) return false;
  out << value;
  return static_cast<bool>(out.flush());
}

}  // namespace testsupport
