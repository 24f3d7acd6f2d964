#pragma once
// Device classes over sysfs (under the sysfs root), in the shape of the system's setup
// API: the present devices of a setup class, their status, and enabling or disabling
// one. A USB device is switched through its "authorized" attribute; any other device
// by unbinding its driver, and bound again through the driver it had (or the bus's
// drivers_probe). Unbinding makes the kernel forget which driver a device had, and a
// class node (sr0, ttyS0, hci0) disappears with its driver: every device this layer
// disables is therefore written to a record under the state root, which keeps it in
// its class while disabled and says how to enable it again, also after a crash. The
// record also keeps what the device says it is (vendor, product, serial number), so
// that another device plugged in at its place is never taken for it.
//
// Which sysfs devices make up each class:
//   floppy disk drives   class/block/fd*
//   CD-ROM drives        class/block/sr*
//   USB                  bus/usb/devices/* (devices, not interfaces); service "USBSTOR"
//                        when one of its interfaces is of the mass-storage class
//   ports                class/tty/ttyS*, ttyUSB*, ttyACM*, ttyAMA* named "<tty> (COM)",
//                        class/printer/lp* named "<lp> (LPT)"
//   infrared             class/lirc/lirc*
//   modems               none
//   printers             class/usbmisc/lp*
//   IEEE 1394            bus/firewire/devices/fw*
//   Bluetooth            class/bluetooth/hci*
// A class node without a "device" link is not hardware and is left out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct DeviceInfo {
  std::string classGuid;
  std::string path;          // the device's folder, relative to the sysfs root
  bool usb = false;          // switched through "authorized", else through its driver
  std::string service;       // the device's service: "USBSTOR", else its driver's name
  std::string friendlyName;
};

// The present devices of the class (GUID text without braces, any letter case), each
// device once. False when the sysfs root cannot be read; an unknown class, or one
// without devices, gives an empty list.
bool GetClassDevices(std::string_view classGuid, std::vector<DeviceInfo>* devices);

constexpr uint32_t CR_SUCCESS = 0;
constexpr uint32_t CR_NO_SUCH_DEVNODE = 0xD;
constexpr uint32_t DN_HAS_PROBLEM = 0x400;
constexpr uint32_t DN_DISABLEABLE = 0x2000;
constexpr uint32_t CM_PROB_DISABLED = 22;
constexpr uint32_t CM_PROB_FAILED_INSTALL = 28;  // no driver, and none that it had
constexpr uint32_t CM_PROB_HARDWARE_DISABLED = 29;

// A device that is gone or whose switch cannot be read: CR_NO_SUCH_DEVNODE.
// Working device: DN_DISABLEABLE. Disabled (deauthorised, or unbound by this layer):
// DN_DISABLEABLE | DN_HAS_PROBLEM with CM_PROB_DISABLED. Without a driver otherwise:
// DN_HAS_PROBLEM with CM_PROB_FAILED_INSTALL.
uint32_t GetDevNodeStatus(const DeviceInfo& device, uint32_t* status, uint32_t* problem);

constexpr uint32_t DICS_ENABLE = 1;
constexpr uint32_t DICS_DISABLE = 2;

// True when the change was made (or the device already was in that state). A device
// disabled here is added to the record; one enabled here leaves it.
bool ChangeDeviceState(const DeviceInfo& device, uint32_t state);

// The devices of the record: disabled by this layer and not enabled since.
std::vector<DeviceInfo> DisabledDevices();

}  // namespace platform
