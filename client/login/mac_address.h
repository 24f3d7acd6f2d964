#pragma once
// The MAC address of the machine's connected network adapter, which the hardware
// binding step sends to the gateway. Read from the kernel's network class folder
// (<sysfs root>/class/net): the first adapter, in interface index order, that is a
// physical device (it has a "device" link) with its link up, its address as six
// upper-case hexadecimal bytes joined by colons.
#include <cstdint>
#include <span>

constexpr int32_t kWmiOk = 0;
constexpr int32_t kWmiFailed = static_cast<int32_t>(0x80004005);  // E_FAIL
// The caller's buffer: 31 characters and the terminating zero.
constexpr size_t kMacTextUnits = 32;

struct WmiInfo {
  // Not negative when the adapters can be read; logs why not.
  static int32_t Init();
  // 1 with the address in text (cut to text.size() - 1 units), 0 when no connected
  // physical adapter has one.
  static int GetMacAddress(std::span<char16_t> text);
  // Lets go of what Init took; run after every Init.
  static void Release();
};
