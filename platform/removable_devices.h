#pragma once
// The devices a USB key can show up as, read from sysfs (under the sysfs root):
// HID devices with their vendor and product ids, and CD-ROM drives holding a medium
// with a volume label.
//
// HID devices are the nodes of class/hidraw; each one's ids come from the "HID_ID"
// line of its device's uevent ("bus:vendor:product" in hexadecimal). CD-ROM drives are
// class/block/sr*; a drive holds a medium when its size is not 0. sysfs does not know
// file-system labels: the label is the one udev read from the medium, in udev's
// database ("E:ID_FS_LABEL_ENC=" with \xNN escapes, else "E:ID_FS_LABEL=") of the
// drive's "b<major>:<minor>" record.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct HidDeviceIds {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

// The present HID devices, in name order. False (and nothing listed) when the class
// folder cannot be read; a device whose ids cannot be read is left out.
bool ListHidDevices(std::vector<HidDeviceIds>* devices);

// Labels of the CD-ROM drives that hold a medium with a label, in name order (UTF-8,
// as udev decoded them). A drive without a medium or label is left out.
std::vector<std::string> ListCdromVolumeLabels();

// udev's database folder. Env: CORVANE_UDEV_DATA, default /run/udev/data.
std::string UdevDataFolder();
void SetUdevDataFolder(const std::string& dir);

}  // namespace platform
