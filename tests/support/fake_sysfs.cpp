/*
 * Builds a small sysfs-like directory tree under a root folder and imitates how the kernel answers
 * driver bind and unbind requests. Device and Usb create device folders under devices/, driver
 * folders with empty bind, unbind and drivers_probe files, and the symlinks that tie them
 * together. drivers_ and nodes_ remember each device's driver folder and class node so Settle and
 * Unplug can find them again. A test writes a device name into a request file and then calls
 * Settle, which reads and empties those files and removes or restores the driver link and class
 * node.
 */
#include "support/fake_sysfs.h"

#include <filesystem>

#include "support/temp_tree.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// An existing file is left as it is, so adding a second device to the same driver does not
// overwrite a request already written to its bind or unbind file.
void Touch(const std::string& path) {
  if (!fs::exists(path)) WriteFileBytes(path, "");
}

}  // namespace

FakeSysfs::FakeSysfs(const std::string& root) : root_(root) { fs::create_directories(root_); }

void FakeSysfs::Device(const std::string& name, const std::string& bus, const std::string& driver,
                       const std::string& cls, const std::string& node) {
  const std::string device = DeviceFolder(name);
  fs::create_directories(device);
  const std::string busFolder = root_ + "/bus/" + bus;
  fs::create_directories(busFolder + "/drivers/" + driver);
  for (const char* file : {"bind", "unbind"}) Touch(busFolder + "/drivers/" + driver + "/" + file);
  Touch(busFolder + "/drivers_probe");
  // Settle reads this link back to find the bus folder and its drivers_probe file; create_symlink
  // throws if the link exists, so each name can be created only once.
  fs::create_symlink(busFolder, device + "/subsystem");
  fs::create_symlink(busFolder + "/drivers/" + driver, device + "/driver");
  drivers_[name] = busFolder + "/drivers/" + driver;
  // An empty cls makes a bus entry with only a link under bus/<bus>/devices; no class node is
  // recorded, so Settle and Unplug leave that link alone.
  if (cls.empty()) {
    fs::create_directories(busFolder + "/devices");
    fs::create_symlink(device, busFolder + "/devices/" + node);
  } else {
    fs::create_directories(root_ + "/class/" + cls + "/" + node);
    fs::create_symlink(device, root_ + "/class/" + cls + "/" + node + "/device");
    nodes_[name] = root_ + "/class/" + cls + "/" + node;
  }
}

void FakeSysfs::Usb(const std::string& name, uint8_t interfaceClass, const std::string& authorized) {
  const std::string device = DeviceFolder(name);
  fs::create_directories(device);
  // The file is an 18-byte block whose first two bytes are set here, then a nine-byte block and a
  // nine-byte interface block; only byte 5 of the interface block varies, taking interfaceClass.
  std::string descriptors(18, '\0');
  descriptors[0] = 18;
  descriptors[1] = 1;
  descriptors += std::string("\x09\x02\x20\x00\x01\x01\x00\x80\x32", 9);  // configuration
  std::string interface("\x09\x04\x00\x00\x02\x00\x06\x50\x00", 9);
  interface[5] = static_cast<char>(interfaceClass);
  descriptors += interface;
  WriteFileBytes(device + "/descriptors", descriptors);
  WriteFileBytes(device + "/authorized", authorized + "\n");
  WriteFileBytes(device + "/product", "Device " + name + "\n");
  fs::create_directories(root_ + "/bus/usb/devices");
  // USB devices are not entered into drivers_, so Settle does not visit them and Disabled judges
  // them by the authorized file.
  fs::create_symlink(device, root_ + "/bus/usb/devices/" + name);
}

void FakeSysfs::Settle() {
  std::map<std::string, std::string> written;
  // take reads each request file once per call, empties it and caches the text in written, so a
  // bind file shared by several devices of one driver is compared with every device name rather
  // than emptied by the first.
  auto take = [&](const std::string& file) -> const std::string& {
    if (!written.count(file)) {
      written[file] = fs::is_regular_file(file) ? ReadFileBytes(file) : "";
      if (fs::is_regular_file(file)) WriteFileBytes(file, "");
    }
    return written[file];
  };
  for (const auto& [name, driver] : drivers_) {
    const std::string device = DeviceFolder(name);
    const std::string bus = fs::read_symlink(device + "/subsystem");
    // The whole file must equal the name exactly; a written "sda\n" with a trailing newline
    // matches no device.
    const bool unbind = take(driver + "/unbind") == name;
    // A bind can come from the driver's bind file or the bus-wide drivers_probe file;
    // drivers_probe is only read here when bind did not match.
    const bool bind = take(driver + "/bind") == name || take(bus + "/drivers_probe") == name;
    // Unbind runs before bind, so writing the name to both files in one round leaves the device
    // bound with a fresh class node.
    if (unbind) {
      fs::remove(device + "/driver");
      if (nodes_.count(name)) fs::remove_all(nodes_[name]);
    }
    // symlink_status tests the link itself, so binding an already bound device changes nothing.
    if (bind && !fs::exists(fs::symlink_status(device + "/driver"))) {
      fs::create_symlink(driver, device + "/driver");
      if (nodes_.count(name)) {
        fs::create_directories(nodes_[name]);
        fs::create_symlink(device, nodes_[name] + "/device");
      }
    }
  }
}

bool FakeSysfs::Disabled(const std::string& name) const {
  const std::string device = DeviceFolder(name);
  // A device with an authorized file counts as disabled when that file starts with '0'; any other
  // device counts as disabled when its driver link is gone.
  if (fs::exists(device + "/authorized")) return ReadFileBytes(device + "/authorized").rfind('0', 0) == 0;
  return !fs::exists(fs::symlink_status(device + "/driver"));
}

// The driver folders and any bus/<bus>/devices link stay; once the map entries are erased, Settle
// no longer visits the device.
void FakeSysfs::Unplug(const std::string& name) {
  fs::remove_all(DeviceFolder(name));
  if (nodes_.count(name)) fs::remove_all(nodes_[name]);
  drivers_.erase(name);
  nodes_.erase(name);
}

}  // namespace testsupport
