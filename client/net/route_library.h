#pragma once
// The route library merivel: the decision for legacy mode (Windows before Vista, IPv4
// only, no library), its binding at start-up, and the Windows version tests.
#include <cstdint>

#include "routelib/merivel.h"

// File name of the route library, looked up in the program's folder.
constexpr const char* kRouteLibraryFile = "libmerivel.so";

// 1 when Windows is older than Vista: the route library is not loaded and every user
// of its operations takes its IPv4 path. Written once at start-up.
extern int32_t legacyMode;

// The bound operations, in binding order; all null in legacy mode or when unbound.
struct RouteLibrary {
  InetNtopFn Inet_ntop;
  InetPtonFn Inet_pton;
  SetRouteVpnToServerFn Set_route_vpn_to_server;
  SetTapdevRouteFn Set_tapdev_route;
  SetStaticIpFn Set_static_ip;
  DeleteNonnativeRouteFn Delete_nonnative_route;
  DeleteAdapterIpFn Delete_adapter_ip;
  GetPhysicalAdapterInfoFn Get_physical_adapter_info;
};
extern RouteLibrary routeLibrary;

// Loads the library and binds all eight exports: 1, or 0 with nothing bound and the
// library unloaded.
uint32_t LoadRouteLibrary();
// Unloads the library and forgets the operations (safe when nothing is loaded).
void UnloadRouteLibrary();
// True while the library is loaded.
bool RouteLibraryLoaded();

// Start-up's decision for Windows before Vista: legacy mode, nothing loaded.
void SetLegacyMode();

// The start-up step: decides legacy mode from the Windows version and, outside legacy
// mode, binds the library. 0 to go on, -1 (the client's exit code) when the library
// or one of its exports is missing.
int BindRouteLibraryAtStartup();

// Windows 6.0 or later.
bool IsVistaOrLater();

// The platform's version record (OSVERSIONINFOW); callers read the major version.
struct OsVersionInfo {
  uint32_t dwOSVersionInfoSize = sizeof(OsVersionInfo);
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t dwPlatformId = 0;
  char16_t szCSDVersion[128] = {};
};

// Fills the record with the true version: 1 when the true numbers were read, else the
// result of the plain version query (which then fills the record). Null gives 0.
uint32_t GetOsVersion(OsVersionInfo* info);

// The plain version query, which reports every version after 6.2 as 6.2 (the program
// declares no supported systems). 1 success.
uint32_t GetVersionExW(OsVersionInfo* info);
