/*
 * Enables or disables devices class by class from a bit mask. SetDeviceState takes bit i for the
 * class at kDeviceClassGuids[i] and lists that class's devices. A filter picks which devices to
 * pass on: USB mass storage by service name, COM or LPT ports by friendly name, and every device
 * otherwise. Walk sends those devices to EnableOrDisableDevice, which reads the current state and
 * calls ChangeDeviceState only when it differs. SetDeviceControlMask stores the mask in
 * securityPolicy, and RestoreDisabledDevices re-enables the devices the platform reports as
 * disabled.
 */
#include "client/hostcheck/device_control.h"

#include <cstdio>
#include <vector>

#include "client/core/log.h"
#include "client/hostcheck/security_policy.h"

// The index of each entry is its bit in the mask; the ports class appears twice so COM and LPT get
// separate bits.
const char* const kDeviceClassGuids[kDeviceClassCount] = {
    "4D36E980-E325-11CE-BFC1-08002BE10318",  // floppy disk drives
    "4D36E965-E325-11CE-BFC1-08002BE10318",  // CD-ROM drives
    "36FC9E60-C465-11CF-8056-444553540000",  // USB (mass storage only)
    "4D36E978-E325-11CE-BFC1-08002BE10318",  // ports, "COM"
    "4D36E978-E325-11CE-BFC1-08002BE10318",  // ports, "LPT"
    "6BDD1FC1-810F-11D0-BEC7-08002BE2092F",  // infrared
    "4D36E96D-E325-11CE-BFC1-08002BE10318",  // modems: never disabled
    "4D36E979-E325-11CE-BFC1-08002BE10318",  // printers
    "6BDD1FC5-810F-11D0-BEC7-08002BE2092F",  // IEEE 1394
    "E0CBF06C-CD8B-4647-BB8A-263B43F0F974",  // Bluetooth
};

namespace {

constexpr int kUsbClass = 2;
constexpr int kComClass = 3;
constexpr int kLptClass = 4;
constexpr const char* kUsbStorageService = "USBSTOR";

// The system debugger channel: standard error here, never the log.
void DebugOutput(const char* text) { std::fprintf(stderr, "%s\n", text); }

bool StatusOf(const platform::DeviceInfo& d, uint32_t* status, uint32_t* problem) {
  if (platform::GetDevNodeStatus(d, status, problem) == platform::CR_SUCCESS) return true;
  DebugOutput("CM_GET_DevNode_Status FAILED");
  return false;
}

// Walks the devices that pass the filter through EnableOrDisableDevice.
template <typename Filter>
uint32_t Walk(uint32_t want, std::span<const platform::DeviceInfo> devices, Filter handled) {
  uint32_t result = 1;
  for (size_t i = 0; i < devices.size(); ++i) {
    uint32_t status = 0, problem = 0;
    // A device whose status cannot be read is skipped: it is neither changed nor counted as a
    // failure. A failed change sets the result to 0, but the walk goes on.
    if (platform::GetDevNodeStatus(devices[i], &status, &problem) != platform::CR_SUCCESS) continue;
    if (!handled(devices[i])) continue;
    if (EnableOrDisableDevice(i, devices, want) == 0) result = 0;
  }
  return result;
}

}  // namespace

// A set bit in the word clears its class's bit, and a 0 bit means disable for SetDeviceState. Bits
// 0x3F map to classes 0 to 5, and 0x40, 0x80 and 0x100 map to printers, IEEE 1394 and Bluetooth,
// while the modem bit 6 always stays set. For word 0x41, bits is 0x81 and the stored mask is
// 0xFFFFFF7E.
uint32_t SetDeviceControlMask(uint32_t word) {
  uint32_t bits = word & 0x3F;
  if (word & 0x40) bits |= 1u << 7;
  if (word & 0x80) bits |= 1u << 8;
  if (word & 0x100) bits |= 1u << 9;
  securityPolicy.deviceMask = ~bits;
  return 1;
}

uint32_t IsDeviceDisableable(size_t index, std::span<const platform::DeviceInfo> devices) {
  if (index >= devices.size()) {
    DebugOutput("SetupDiEnumDeviceInfo FAILED");
    return 0;
  }
  uint32_t status = 0, problem = 0;
  if (!StatusOf(devices[index], &status, &problem)) return 0;
  return (status & platform::DN_DISABLEABLE) && problem != platform::CM_PROB_HARDWARE_DISABLED ? 1 : 0;
}

uint32_t IsDeviceDisabled(size_t index, std::span<const platform::DeviceInfo> devices) {
  if (index >= devices.size()) {
    DebugOutput("SetupDiEnumDeviceInfo FAILED");
    return 0;
  }
  uint32_t status = 0, problem = 0;
  if (!StatusOf(devices[index], &status, &problem)) return 0;
  return (status & platform::DN_HAS_PROBLEM) && problem == platform::CM_PROB_DISABLED ? 1 : 0;
}

uint32_t ChangeDeviceState(uint32_t state, size_t index, std::span<const platform::DeviceInfo> devices) {
  if (index >= devices.size()) {
    DebugOutput("SetupDiEnumDeviceInfo FAILED");
    return 0;
  }
  // A change that did not happen is a failure, not a success.
  if (!platform::ChangeDeviceState(devices[index], state)) {
    DebugOutput("SetupDiSetClassInstallParams or SetupDiCallClassInstaller FAILED");
    return 0;
  }
  return 1;
}

uint32_t EnableOrDisableDevice(size_t index, std::span<const platform::DeviceInfo> devices, uint32_t want) {
  // A device counts as on only when it can be disabled and is not. A device that is not
  // disableable therefore counts as off, and want 1 asks to enable it. Values of want other than 0
  // and 1 change nothing.
  const bool current = IsDeviceDisableable(index, devices) && !IsDeviceDisabled(index, devices);
  if (want == 1 && !current) return ChangeDeviceState(platform::DICS_ENABLE, index, devices);
  if (want == 0 && current) return ChangeDeviceState(platform::DICS_DISABLE, index, devices);
  return 1;
}

uint32_t ControlClassDevices(uint32_t want, std::span<const platform::DeviceInfo> devices) {
  return Walk(want, devices, [](const platform::DeviceInfo&) { return true; });
}

uint32_t ControlUsbStorageDevices(uint32_t want, std::span<const platform::DeviceInfo> devices) {
  return Walk(want, devices, [](const platform::DeviceInfo& d) { return d.service == kUsbStorageService; });
}

uint32_t ControlPortDevices(uint32_t want, std::span<const platform::DeviceInfo> devices,
                            std::string_view nameText) {
  return Walk(want, devices, [nameText](const platform::DeviceInfo& d) {
    return d.friendlyName.find(nameText) != std::string::npos;
  });
}

uint32_t SetDeviceState(uint32_t mask) {
  uint32_t result = 1;
  for (int i = 0; i < kDeviceClassCount; ++i) {
    std::vector<platform::DeviceInfo> devices;
    // A class that cannot be listed ends the pass at once with 0. Classes already handled keep
    // their new state, and later ones are left as they were.
    if (!platform::GetClassDevices(kDeviceClassGuids[i], &devices)) return 0;
    const uint32_t want = (mask >> i) & 1u;
    uint32_t r;
    switch (i) {
      case kUsbClass: r = ControlUsbStorageDevices(want, devices); break;
      // The name match is a substring test, so any port whose friendly name contains "COM" or
      // "LPT" anywhere is handled.
      case kComClass: r = ControlPortDevices(want, devices, "COM"); break;
      case kLptClass: r = ControlPortDevices(want, devices, "LPT"); break;
      default: r = ControlClassDevices(want, devices); break;
    }
    if (r == 0) result = 0;
  }
  return result;
}

uint32_t RestoreDisabledDevices() {
  uint32_t result = 1;
  // Every listed device is tried even after one fails; each failure is logged and turns the result
  // to 0.
  for (const platform::DeviceInfo& d : platform::DisabledDevices()) {
    if (!platform::ChangeDeviceState(d, platform::DICS_ENABLE)) {
      LogError("RestoreDisabledDevices: %s could not be enabled", d.path.c_str());
      result = 0;
    }
  }
  return result;
}
