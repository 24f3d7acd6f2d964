#pragma once
// Device-change notification (WM_DEVICECHANGE): the kernel's device events (uevents
// on a netlink socket) read as the two events the windows act on. A device that went
// is a removal-complete event; any other change of the device tree is a
// nodes-changed event.
#include <cstdint>
#include <span>

#include "platform/unique_fd.h"

namespace platform {

constexpr uint32_t kDbtDevNodesChanged = 0x0007;
constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;

// The event of one kernel uevent message ("<action>@<path>\0KEY=value\0..."), 0 for
// a message that is not one (user-space relays, garbage).
uint32_t DeviceChangeEventOf(std::span<const char> message);

class DeviceChangeMonitor {
 public:
  DeviceChangeMonitor();
  bool valid() const { return fd_.valid(); }
  // Readable when events wait; non-blocking.
  int fd() const { return fd_.get(); }
  // The next waiting event, 0 when none waits.
  uint32_t Next();

 private:
  UniqueFd fd_;
};

}  // namespace platform
