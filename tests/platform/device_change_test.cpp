/*
 * Checks how DeviceChangeEventOf reads raw kernel device messages of the form action@path,
 * followed by zero-separated fields. A removal gives kDbtDeviceRemoveComplete; an add, change or
 * unbind gives kDbtDevNodesChanged. A relayed device-manager message, a missing action or path, an
 * action with a space, or an empty message gives 0.
 */
#include "platform/device_change.h"

#include <gtest/gtest.h>

#include <string>

TEST(DeviceChange, KernelMessagesReadAsTheEventsTheWindowsActOn) {
  using namespace std::string_literals;
  // The message is a std::string built from "s" literals, so the zero bytes between fields stay in
  // it; a plain C string would end at the first one.
  struct Case {
    const char* name;
    std::string message;
    uint32_t event;
  } cases[] = {
      {"a device went", "remove@/devices/pci0000:00/usb1/1-1\0ACTION=remove\0SUBSYSTEM=usb\0"s,
       platform::kDbtDeviceRemoveComplete},
      {"a device came", "add@/devices/pci0000:00/usb1/1-1\0ACTION=add\0"s, platform::kDbtDevNodesChanged},
      {"a device changed", "change@/devices/virtual/block/loop0\0"s, platform::kDbtDevNodesChanged},
      {"a driver let go", "unbind@/devices/pci0000:00/usb1/1-1:1.0\0"s, platform::kDbtDevNodesChanged},
      {"a relayed message of the device manager", "libudev\0\xfe\xed\xca\xfe"s, 0},
      {"no device path", "remove@\0"s, 0},
      {"no action", "@/devices/x\0"s, 0},
      {"an action that is no word", "re move@/devices/x\0"s, 0},
      {"empty", ""s, 0},
      {"no terminating zero", "remove@/devices/x"s, platform::kDbtDeviceRemoveComplete},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::DeviceChangeEventOf(c.message), c.event) << c.name;
}
