#pragma once
// The Windows version this system reports. The default takes the newest paths
// (Windows 10); CORVANE_WINDOWS_VERSION="major.minor.build" or SetReportedVersion
// selects older ones for tests (5.1 is XP legacy mode, 6.0 Vista, 6.1 Windows 7).
#include <cstdint>

namespace platform {

struct WindowsVersion {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
};

WindowsVersion ReportedVersion();
void SetReportedVersion(const WindowsVersion& v);

}  // namespace platform
