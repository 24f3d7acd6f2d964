/*
 * Keeps one process-wide version behind a mutex. The first ReportedVersion reads
 * CORVANE_WINDOWS_VERSION once and marks the choice made. After that, only SetReportedVersion
 * changes the value, and the variable is never read again.
 */
#include "platform/winver.h"

#include <cstdlib>
#include <mutex>

#include "platform/text.h"

namespace platform {
namespace {

std::mutex lock;
bool chosen = false;
WindowsVersion version;

// "major.minor.build", parts missing from the end keep their defaults.
WindowsVersion FromText(const char* text) {
  WindowsVersion v;
  std::string_view s(text);
  uint32_t* parts[] = {&v.major, &v.minor, &v.build};
  for (uint32_t* part : parts) {
    if (s.empty()) break;
    size_t dot = s.find('.');
    *part = static_cast<uint32_t>(ParseLeadingInt(s.substr(0, dot)));
    // For "6.1", after "1" the view becomes empty, the loop stops, and build keeps 19045.
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return v;
}

}  // namespace

WindowsVersion ReportedVersion() {
  std::lock_guard g(lock);
  if (!chosen) {
    const char* env = std::getenv("CORVANE_WINDOWS_VERSION");
    // An unset or empty variable keeps the defaults.
    if (env && *env) version = FromText(env);
    chosen = true;
  }
  return version;
}

void SetReportedVersion(const WindowsVersion& v) {
  std::lock_guard g(lock);
  version = v;
  chosen = true;
}

}  // namespace platform
