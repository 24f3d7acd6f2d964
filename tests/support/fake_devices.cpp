/*
 * Builds a fake sysfs tree and udev database in a temporary tree and points the platform's roots
 * at them for the object's lifetime, setting them back to "" when it ends. Each Add or Remove call
 * creates or deletes one device's folder, so a test can change the device set between scans.
 * BreakHidClass renames the hidraw class folder away and back.
 */
#include "support/fake_devices.h"

#include <filesystem>

#include "platform/paths.h"
#include "platform/removable_devices.h"

namespace testsupport {

namespace fs = std::filesystem;

FakeDevices::FakeDevices() {
  // The class folders exist from the start, so having no devices means an empty listing and not a
  // missing folder.
  fs::create_directories(tree_.File("sys/class/hidraw"));
  fs::create_directories(tree_.File("sys/class/block"));
  fs::create_directories(tree_.File("udev"));
  platform::SetSysfsRoot(tree_.File("sys"));
  platform::SetUdevDataFolder(tree_.File("udev"));
}

FakeDevices::~FakeDevices() {
  platform::SetSysfsRoot("");
  platform::SetUdevDataFolder("");
}

void FakeDevices::AddHid(const std::string& node, const std::string& hidId, bool rawUevent) {
  const std::string device = tree_.File("sys/class/hidraw/" + node + "/device/");
  fs::create_directories(device);
  // With rawUevent set, hidId is written verbatim, so a test can supply uevent text of any shape.
  WriteFileBytes(device + "uevent", rawUevent ? hidId : "DRIVER=hid-generic\nHID_ID=" + hidId +
                                                           "\nHID_NAME=Test Key\nMODALIAS=hid:b0003\n");
}

void FakeDevices::RemoveHid(const std::string& node) { fs::remove_all(tree_.File("sys/class/hidraw/" + node)); }

void FakeDevices::AddCdrom(const std::string& node, int minor, long size, const std::string& label, bool encoded) {
  const std::string drive = tree_.File("sys/class/block/" + node + "/");
  fs::create_directories(drive);
  // The same "11:<minor>" string goes into the drive's dev file and names its udev record, so
  // minor 0 gives "udev/b11:0"; this ties the label to the drive.
  const std::string number = "11:" + std::to_string(minor);
  WriteFileBytes(drive + "size", std::to_string(size) + "\n");
  WriteFileBytes(drive + "dev", number + "\n");
  // With no label, no udev record is written at all.
  if (!label.empty())
    WriteFileBytes(tree_.File("udev/b" + number),
                   "S:cdrom\nE:ID_CDROM=1\n" + std::string(encoded ? "E:ID_FS_LABEL_ENC=" : "E:ID_FS_LABEL=") +
                       label + "\nE:ID_FS_TYPE=iso9660\n");
}

void FakeDevices::RemoveCdrom(const std::string& node) { fs::remove_all(tree_.File("sys/class/block/" + node)); }

void FakeDevices::BreakHidClass(bool broken) {
  const std::string live = tree_.File("sys/class/hidraw");
  const std::string hidden = tree_.File("sys/class/hidraw.hidden");
  // Renaming instead of deleting keeps the HID nodes added so far, so they come back when broken
  // is cleared; calling it twice with the same value throws, because the folder being renamed is
  // no longer there.
  if (broken)
    fs::rename(live, hidden);
  else
    fs::rename(hidden, live);
}

}  // namespace testsupport
