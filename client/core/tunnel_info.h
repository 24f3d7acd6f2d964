#pragma once
// The session's tunnel parameters and statistics, and the session flags taken from
// the gateway's TunnelInfo reply. One record for the whole run of the client.
#include <atomic>
#include <cstdint>

struct ResourceEntry;
struct ResourceRoute;
struct UsbkeyRule;
struct UsbkeyHidDevice;
struct UsbkeyCdromVolume;

struct TunnelInfoRecord {
  // Updated by the session thread and the send thread at once: atomic counters.
  std::atomic<uint64_t> txBytes;
  std::atomic<uint64_t> rxBytes;
  std::atomic<uint64_t> txMessages;
  std::atomic<uint64_t> rxMessages;
  char virtualIp[65];
  uint16_t prefixLength;
  char virtualMask[65];
  char routeGateway[65];
  ResourceEntry* resources;
  int32_t resourceCount;
  UsbkeyRule* usbkeyRules;
  int32_t usbkeyRuleCount;
  int32_t usbHidMatchCount;
  int32_t usbHidCount;
  int32_t usbCdromMatchCount;
  int32_t usbCdromCount;
  UsbkeyHidDevice* usbHidDevices;
  UsbkeyCdromVolume* usbCdromVolumes;
  char dnsServers[4][65];
  int32_t dnsCount;
  ResourceRoute* resourceRoutes;
  // Set by the session while the tray reads it on its timer.
  std::atomic<int32_t> overlapFound;
};

extern TunnelInfoRecord TunnelInfo;

// Session flags, -1 before the first TunnelInfo reply of the run.
extern int32_t OnlyVPN;
extern int32_t TCPTunnel;
extern int32_t EnableLog;
extern int32_t EnableForm;
