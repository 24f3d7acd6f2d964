/*
 * Loads the route library from the program folder at start-up and binds its eight exports into the
 * global routeLibrary table. When the reported major version is below 6 it sets legacy mode and
 * loads nothing instead. LoadRouteLibrary and UnloadRouteLibrary share the module handle kept
 * here, and a failed bind unloads everything, so the table is either complete or all null. The
 * version queries fill an OsVersionInfo from platform::ReportedVersion: the plain query caps later
 * systems at 6.2 build 9200, and GetOsVersion then overwrites that cap with the true numbers.
 */
#include "client/net/route_library.h"

#include <dlfcn.h>

#include <string>

#include "client/core/log.h"
#include "platform/paths.h"
#include "platform/winver.h"

int32_t legacyMode = 0;
RouteLibrary routeLibrary = {};

namespace {

void* routeLibraryHandle = nullptr;

constexpr uint32_t kVerPlatformWin32Nt = 2;
// What the plain version query reports for every later system.
constexpr uint32_t kPlainQueryMajorLimit = 6;
constexpr uint32_t kPlainQueryMinorLimit = 2;
constexpr uint32_t kPlainQueryBuild = 9200;
// The true build number carries flag bits in its upper half.
constexpr uint32_t kBuildNumberMask = 0xFFFF;

template <typename Fn>
bool Bind(const char* name, Fn* out) {
  // With no module loaded every lookup yields null, so each pointer is cleared and the bind
  // reports false.
  void* p = routeLibraryHandle ? dlsym(routeLibraryHandle, name) : nullptr;
  *out = reinterpret_cast<Fn>(p);
  return p != nullptr;
}

}  // namespace

uint32_t LoadRouteLibrary() {
  const std::string path = platform::ProgramFolder() + kRouteLibraryFile;
  // RTLD_NOW resolves the library's own undefined symbols before dlopen returns, so a missing
  // dependency fails here rather than at the first route call.
  routeLibraryHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!routeLibraryHandle) LogError("LoadLibrary error.Check dll file.");
  // Every export is looked up, so a failed load also reports the missing functions.
  bool all = true;
  all &= Bind("Inet_ntop", &routeLibrary.Inet_ntop);
  all &= Bind("Inet_pton", &routeLibrary.Inet_pton);
  all &= Bind("Set_route_vpn_to_server", &routeLibrary.Set_route_vpn_to_server);
  all &= Bind("Set_tapdev_route", &routeLibrary.Set_tapdev_route);
  all &= Bind("Set_static_ip", &routeLibrary.Set_static_ip);
  all &= Bind("Delete_nonnative_route", &routeLibrary.Delete_nonnative_route);
  all &= Bind("Delete_adapter_ip", &routeLibrary.Delete_adapter_ip);
  all &= Bind("Get_physical_adapter_info", &routeLibrary.Get_physical_adapter_info);
  if (!all) {
    LogError("Load dll function error.");
    UnloadRouteLibrary();
    return 0;
  }
  return 1;
}

void UnloadRouteLibrary() {
  // The table is cleared before the handle closes, so no pointer into the unloaded module stays
  // set.
  routeLibrary = {};
  if (routeLibraryHandle) dlclose(routeLibraryHandle);
  routeLibraryHandle = nullptr;
}

bool RouteLibraryLoaded() { return routeLibraryHandle != nullptr; }

void SetLegacyMode() { legacyMode = 1; }

int BindRouteLibraryAtStartup() {
  // The mode is decided before any load. On a system below 6 the function returns 0 and leaves the
  // table null, so callers take their IPv4 paths.
  legacyMode = IsVistaOrLater() ? 0 : 1;
  if (legacyMode) return 0;
  return LoadRouteLibrary() ? 0 : -1;
}

bool IsVistaOrLater() {
  // Major, minor and service-pack major each at least 6, 0 and 0, together.
  return platform::ReportedVersion().major >= 6;
}

uint32_t GetVersionExW(OsVersionInfo* info) {
  if (!info) return 0;
  const platform::WindowsVersion v = platform::ReportedVersion();
  *info = OsVersionInfo{};
  info->dwPlatformId = kVerPlatformWin32Nt;
  // Example: a reported 10.0 build 20000 gives 6.2 build 9200, while a reported 6.1 build 7601
  // passes through unchanged.
  if (v.major > kPlainQueryMajorLimit ||
      (v.major == kPlainQueryMajorLimit && v.minor > kPlainQueryMinorLimit)) {
    info->dwMajorVersion = kPlainQueryMajorLimit;
    info->dwMinorVersion = kPlainQueryMinorLimit;
    info->dwBuildNumber = kPlainQueryBuild;
  } else {
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
  }
  return 1;
}

uint32_t GetOsVersion(OsVersionInfo* info) {
  if (!info) return 0;
  GetVersionExW(info);
  // The true numbers: what the system itself reports, without the plain query's cap.
  const platform::WindowsVersion v = platform::ReportedVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  // The mask keeps only the low 16 bits, so a raw build of 0xF0001DB0 becomes 0x1DB0.
  info->dwBuildNumber = v.build & kBuildNumberMask;
  return 1;
}
