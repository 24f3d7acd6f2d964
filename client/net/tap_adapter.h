#pragma once
// The TAP adapter: the one open virtual adapter of a session and how it is found.
#include <cstdint>

// One open adapter; at most one exists, `tapDevice` points to it while it is open.
struct TapDevice {
  char adapterGuid[260];     // the adapter's instance GUID in braces
  char connectionName[260];  // the adapter's connection name
  int deviceHandle;          // the open device, -1 when none
  uint32_t ipv4Address;      // network byte order (IPv4 sessions)
  uint32_t ipv4Mask;         // network byte order (IPv4 sessions)
  uint32_t interfaceIndex;   // 0xFFFFFFFF when not known
};
extern TapDevice* tapDevice;

// The registry's network adapter class and the component id of the TAP driver.
constexpr const char* kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
constexpr const char* kTapComponentId = "tap0901";
constexpr int kAdapterGuidSize = 260;

// Writes the first TAP adapter's instance GUID (at most 259 characters): 1 found, 0 not.
uint32_t FindTapAdapterGuid(char* guid, int size);
