#pragma once
// Device-class control: line 2 of the policy, the device word, names the device
// classes that are unusable while the session lasts. SetDeviceState disables every
// present device of a class whose bit of the wanted-state mask is clear and enables
// every present device of a class whose bit is set. What was disabled is recorded on
// disk (platform/device_classes.h), so that the session's end, or the next start
// after a crash, enables exactly those devices again.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/device_classes.h"

constexpr int kDeviceClassCount = 10;
// The setup classes by index: floppy, CD-ROM, USB, ports (COM), ports (LPT), infrared,
// modems, printers, IEEE 1394, Bluetooth.
extern const char* const kDeviceClassGuids[kDeviceClassCount];
constexpr uint32_t kAllDeviceClasses = 0xFFFFFFFFu;

// Maps the device word to class bits and stores the wanted-state mask (the complement
// of the word's classes) in securityPolicy.deviceMask; 1. The mask comes from the word
// alone, never from a mask left by an earlier line: a policy without policy lines
// would otherwise disable every class.
uint32_t SetDeviceControlMask(uint32_t word);

// Applies mask to the ten classes. 1 when every device that had to change did; 0 when
// a class's devices cannot be listed (the remaining classes are not handled) or a
// change failed.
uint32_t SetDeviceState(uint32_t mask);

// The device walks: want 1 enables, 0 disables. 1 unless a handled device could not
// be changed. Devices whose status cannot be read are skipped.
uint32_t ControlClassDevices(uint32_t want, std::span<const platform::DeviceInfo> devices);
uint32_t ControlUsbStorageDevices(uint32_t want, std::span<const platform::DeviceInfo> devices);
uint32_t ControlPortDevices(uint32_t want, std::span<const platform::DeviceInfo> devices,
                            std::string_view nameText);

// 1 when nothing had to change, else ChangeDeviceState's result.
uint32_t EnableOrDisableDevice(size_t index, std::span<const platform::DeviceInfo> devices, uint32_t want);
uint32_t IsDeviceDisableable(size_t index, std::span<const platform::DeviceInfo> devices);
uint32_t IsDeviceDisabled(size_t index, std::span<const platform::DeviceInfo> devices);
// state: platform::DICS_ENABLE or DICS_DISABLE. 1 when the change was made, 0 when it
// failed.
uint32_t ChangeDeviceState(uint32_t state, size_t index, std::span<const platform::DeviceInfo> devices);

// Enables every device the record names (disabled by this client and not enabled
// since): the session's teardown, and the recovery at the next start after a run that
// ended without it. 1 when all of them are enabled again.
uint32_t RestoreDisabledDevices();
