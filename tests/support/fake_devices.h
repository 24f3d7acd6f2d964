#pragma once
// A fake device tree for the USB-key watch: HID nodes under <sysfs>/class/hidraw and
// CD-ROM drives under <sysfs>/class/block with their labels in a fake udev database.
// The platform roots point at it while the object lives.
#include <string>

#include "support/temp_tree.h"

namespace testsupport {

class FakeDevices {
 public:
  FakeDevices();
  ~FakeDevices();
  FakeDevices(const FakeDevices&) = delete;
  FakeDevices& operator=(const FakeDevices&) = delete;

  // A HID node whose device's uevent carries hidId ("0003:0000046D:0000C52B"), or the
  // whole uevent text when rawUevent is set.
  void AddHid(const std::string& node, const std::string& hidId, bool rawUevent = false);
  void RemoveHid(const std::string& node);
  // A CD-ROM drive (sr<n>) with a medium of size blocks (0: none) and, when label is
  // not empty, its udev record (encoded: "E:ID_FS_LABEL_ENC=", else "E:ID_FS_LABEL=").
  void AddCdrom(const std::string& node, int minor, long size, const std::string& label, bool encoded = true);
  void RemoveCdrom(const std::string& node);
  // Makes the HID class unreadable (the listing fails) or readable again.
  void BreakHidClass(bool broken);

  const std::string& sysfs() const { return tree_.path(); }

 private:
  TempTree tree_;
};

}  // namespace testsupport
