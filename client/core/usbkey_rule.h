#pragma once
// One USB-key rule from the gateway: a zero-terminated narrow text in a 161-byte
// record, naming a HID device by vendor and product id or a CD-ROM volume label.
#include <cstddef>

constexpr size_t kUsbkeyRuleSize = 161;

struct UsbkeyRule {
  char text[kUsbkeyRuleSize];
};
static_assert(sizeof(UsbkeyRule) == kUsbkeyRuleSize);
