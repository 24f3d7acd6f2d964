#include "platform/device_classes.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

struct Source {
  const char* folder;  // under the sysfs root
  const char* prefix;  // of the entries taken
  const char* tag;     // friendly name "<entry> (<tag>)", or nullptr for the entry's name
  bool classNode;      // a class node whose "device" link is the device
};

struct DeviceClass {
  const char* guid;
  bool usb;
  Source sources[5];
};

constexpr DeviceClass kClasses[] = {
    {"4D36E980-E325-11CE-BFC1-08002BE10318", false, {{"class/block", "fd", nullptr, true}}},
    {"4D36E965-E325-11CE-BFC1-08002BE10318", false, {{"class/block", "sr", nullptr, true}}},
    {"36FC9E60-C465-11CF-8056-444553540000", true, {}},
    {"4D36E978-E325-11CE-BFC1-08002BE10318",
     false,
     {{"class/tty", "ttyS", "COM", true},
      {"class/tty", "ttyUSB", "COM", true},
      {"class/tty", "ttyACM", "COM", true},
      {"class/tty", "ttyAMA", "COM", true},
      {"class/printer", "lp", "LPT", true}}},
    {"6BDD1FC1-810F-11D0-BEC7-08002BE2092F", false, {{"class/lirc", "lirc", nullptr, true}}},
    {"4D36E96D-E325-11CE-BFC1-08002BE10318", false, {}},
    {"4D36E979-E325-11CE-BFC1-08002BE10318", false, {{"class/usbmisc", "lp", nullptr, true}}},
    {"6BDD1FC5-810F-11D0-BEC7-08002BE2092F", false, {{"bus/firewire/devices", "fw", nullptr, false}}},
    {"E0CBF06C-CD8B-4647-BB8A-263B43F0F974", false, {{"class/bluetooth", "hci", nullptr, true}}},
};

constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kMassStorageClass = 8;
constexpr const char* kUsbStorageService = "USBSTOR";
constexpr const char* kRecordName = "/devices-disabled";

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string Root() { return RealPath(SysfsRoot()).value_or(SysfsRoot()); }

// The path relative to the sysfs root, or nothing when it lies outside.
std::optional<std::string> Relative(const std::string& root, const std::string& absolute) {
  if (absolute.size() <= root.size() + 1 || absolute.compare(0, root.size(), root) != 0 ||
      absolute[root.size()] != '/')
    return std::nullopt;
  return absolute.substr(root.size() + 1);
}

std::string Absolute(const std::string& relative) { return Root() + "/" + relative; }

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

std::optional<std::string> ReadAttribute(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  std::string text;
  if (!ReadWholeFile(path, text)) return std::nullopt;
  return Trimmed(std::move(text));
}

bool WriteAttribute(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text.data(), text.size());
  bool closed = ::close(fd) == 0;
  return n == static_cast<ssize_t>(text.size()) && closed;
}

// The driver folder bound to the device, or nothing.
std::optional<std::string> DriverOf(const std::string& deviceFolder) {
  return RealPath(deviceFolder + "/driver");
}

// Whether one of the device's interfaces is of the mass-storage class: read from its
// descriptors, which stay readable while the device is not authorised.
bool HasMassStorageInterface(const std::string& deviceFolder) {
  std::string bytes;
  if (!ReadWholeFile(deviceFolder + "/descriptors", bytes)) return false;
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const size_t length = static_cast<uint8_t>(bytes[at]);
    if (length < 2 || at + length > bytes.size()) break;
    if (static_cast<uint8_t>(bytes[at + 1]) == kInterfaceDescriptor && length >= 9 &&
        static_cast<uint8_t>(bytes[at + 5]) == kMassStorageClass)
      return true;
    at += length;
  }
  return false;
}

const DeviceClass* FindClass(std::string_view guid) {
  for (const DeviceClass& c : kClasses)
    if (EqualsIgnoreCase(c.guid, guid)) return &c;
  return nullptr;
}

// ---- What tells one device from another ----

// A device that takes a disabled one's place (the same port, the same slot) has the
// same path: the record also keeps what the device says it is. That is the vendor,
// product and serial number of the USB device it is or hangs off, else its own vendor,
// model (or device id) and serial number; all empty when it says none of them.
struct DeviceIdentity {
  std::string vendor, product, serial;
  bool empty() const { return vendor.empty() && product.empty() && serial.empty(); }
  bool operator==(const DeviceIdentity&) const = default;
};

std::string AttributeOf(const std::string& folder, const char* name) {
  return ReadAttribute(folder + "/" + name).value_or("");
}

DeviceIdentity IdentityOf(const std::string& root, const std::string& deviceFolder) {
  for (std::string folder = deviceFolder; folder.size() > root.size() + 1;
       folder.resize(folder.rfind('/'))) {
    if (::access((folder + "/idVendor").c_str(), F_OK) == 0)
      return {AttributeOf(folder, "idVendor"), AttributeOf(folder, "idProduct"), AttributeOf(folder, "serial")};
  }
  std::string product = AttributeOf(deviceFolder, "device");
  if (product.empty()) product = AttributeOf(deviceFolder, "model");
  return {AttributeOf(deviceFolder, "vendor"), std::move(product), AttributeOf(deviceFolder, "serial")};
}

// ---- The record of disabled devices ----
// One line per device: class GUID, "usb" or "driver", device path, driver path (the
// two relative to the sysfs root), service, friendly name, then the device's vendor,
// product and serial number, separated by tabs. A line of six fields (written before
// the record kept the identity) has none: its device is known by its path alone.

std::mutex recordLock;

struct RecordEntry {
  DeviceInfo device;
  std::string driver;
  DeviceIdentity identity;
};

std::string RecordPath() { return StateRoot() + kRecordName; }

std::vector<RecordEntry> LoadRecord() {
  std::vector<RecordEntry> entries;
  std::string text;
  if (!ReadWholeFile(RecordPath(), text)) return entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::vector<std::string_view> f = SplitFields(line, '\t');
    // A damaged line, or a path that climbs out of the root, is dropped.
    if ((f.size() != 6 && f.size() != 9) || f[2].empty() || f[2].find("..") != std::string::npos ||
        f[3].find("..") != std::string::npos || (f[1] != "usb" && f[1] != "driver"))
      continue;
    RecordEntry e;
    e.device.classGuid = f[0];
    e.device.usb = f[1] == "usb";
    e.device.path = f[2];
    e.driver = f[3];
    e.device.service = f[4];
    e.device.friendlyName = f[5];
    if (f.size() == 9) e.identity = {std::string(f[6]), std::string(f[7]), std::string(f[8])};
    entries.push_back(std::move(e));
  }
  return entries;
}

bool SaveRecord(const std::vector<RecordEntry>& entries) {
  if (entries.empty()) return ::unlink(RecordPath().c_str()) == 0 || errno == ENOENT;
  std::string text;
  for (const RecordEntry& e : entries) {
    const DeviceInfo& d = e.device;
    text += d.classGuid + "\t" + (d.usb ? "usb" : "driver") + "\t" + d.path + "\t" + e.driver + "\t" +
            d.service + "\t" + d.friendlyName + "\t" + e.identity.vendor + "\t" + e.identity.product + "\t" +
            e.identity.serial + "\n";
  }
  std::error_code ignored;
  std::filesystem::create_directories(StateRoot(), ignored);
  return WriteFileAtomically(RecordPath(), text);
}

bool SameDevice(const DeviceInfo& a, const DeviceInfo& b) {
  return a.path == b.path && EqualsIgnoreCase(a.classGuid, b.classGuid);
}

std::optional<RecordEntry> Recorded(const DeviceInfo& device) {
  std::lock_guard g(recordLock);
  for (RecordEntry& e : LoadRecord())
    if (SameDevice(e.device, device)) return e;
  return std::nullopt;
}

// Whether the device at the entry's path is still the one recorded.
bool StillThere(const RecordEntry& e) {
  return e.identity.empty() || e.identity == IdentityOf(Root(), Absolute(e.device.path));
}

bool Remember(const DeviceInfo& device, const std::string& driver) {
  DeviceIdentity identity = IdentityOf(Root(), Absolute(device.path));
  std::lock_guard g(recordLock);
  std::vector<RecordEntry> entries = LoadRecord();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const RecordEntry& e) { return SameDevice(e.device, device); }),
                entries.end());
  entries.push_back(RecordEntry{device, driver, std::move(identity)});
  return SaveRecord(entries);
}

void Forget(const DeviceInfo& device) {
  std::lock_guard g(recordLock);
  std::vector<RecordEntry> entries = LoadRecord();
  const size_t before = entries.size();
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const RecordEntry& e) { return SameDevice(e.device, device); }),
                entries.end());
  if (entries.size() != before) SaveRecord(entries);
}

// ---- Enumeration ----

void AddOnce(std::vector<DeviceInfo>* devices, DeviceInfo d) {
  for (const DeviceInfo& have : *devices)
    if (have.path == d.path) return;
  devices->push_back(std::move(d));
}

void UsbDevices(const std::string& root, const DeviceClass& c, std::vector<DeviceInfo>* devices) {
  const std::string folder = root + "/bus/usb/devices";
  for (const std::string& name : Entries(folder)) {
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    std::optional<std::string> real = RealPath(folder + "/" + name);
    if (!real) continue;
    std::optional<std::string> rel = Relative(root, *real);
    if (!rel || ::access((*real + "/authorized").c_str(), F_OK) != 0) continue;
    DeviceInfo d;
    d.classGuid = c.guid;
    d.path = *rel;
    d.usb = true;
    if (HasMassStorageInterface(*real)) {
      d.service = kUsbStorageService;
    } else if (std::optional<std::string> driver = DriverOf(*real)) {
      d.service = BaseName(*driver);
    }
    d.friendlyName = ReadAttribute(*real + "/product").value_or(name);
    AddOnce(devices, std::move(d));
  }
}

void SourceDevices(const std::string& root, const DeviceClass& c, const Source& s,
                   std::vector<DeviceInfo>* devices) {
  const std::string folder = root + "/" + s.folder;
  for (const std::string& name : Entries(folder)) {
    if (name.compare(0, std::strlen(s.prefix), s.prefix) != 0) continue;
    const std::string entry = folder + "/" + name;
    std::optional<std::string> real = RealPath(s.classNode ? entry + "/device" : entry);
    if (!real) continue;
    std::optional<std::string> rel = Relative(root, *real);
    if (!rel) continue;
    DeviceInfo d;
    d.classGuid = c.guid;
    d.path = *rel;
    if (std::optional<std::string> driver = DriverOf(*real)) d.service = BaseName(*driver);
    d.friendlyName = s.tag ? name + " (" + s.tag + ")" : name;
    AddOnce(devices, std::move(d));
  }
}

}  // namespace

bool GetClassDevices(std::string_view classGuid, std::vector<DeviceInfo>* devices) {
  devices->clear();
  const std::string root = Root();
  if (::access(root.c_str(), R_OK | X_OK) != 0) return false;
  const DeviceClass* c = FindClass(classGuid);
  if (!c) return true;
  if (c->usb) UsbDevices(root, *c, devices);
  for (const Source& s : c->sources)
    if (s.folder) SourceDevices(root, *c, s, devices);
  // Devices disabled here are still present, though their class node went with the
  // driver.
  for (RecordEntry& e : [] {
         std::lock_guard g(recordLock);
         return LoadRecord();
       }()) {
    if (!EqualsIgnoreCase(e.device.classGuid, c->guid)) continue;
    if (::access(Absolute(e.device.path).c_str(), F_OK) != 0 || !StillThere(e)) continue;
    e.device.classGuid = c->guid;
    AddOnce(devices, std::move(e.device));
  }
  return true;
}

uint32_t GetDevNodeStatus(const DeviceInfo& device, uint32_t* status, uint32_t* problem) {
  *status = 0;
  *problem = 0;
  const std::string folder = Absolute(device.path);
  if (::access(folder.c_str(), F_OK) != 0) return CR_NO_SUCH_DEVNODE;
  if (device.usb) {
    std::optional<std::string> authorized = ReadAttribute(folder + "/authorized");
    if (!authorized) return CR_NO_SUCH_DEVNODE;
    *status = DN_DISABLEABLE;
    if (*authorized == "0") {
      *status |= DN_HAS_PROBLEM;
      *problem = CM_PROB_DISABLED;
    }
    return CR_SUCCESS;
  }
  std::optional<RecordEntry> recorded;
  if (DriverOf(folder)) {
    *status = DN_DISABLEABLE;
  } else if ((recorded = Recorded(device)) && StillThere(*recorded)) {
    *status = DN_DISABLEABLE | DN_HAS_PROBLEM;
    *problem = CM_PROB_DISABLED;
  } else {
    *status = DN_HAS_PROBLEM;
    *problem = CM_PROB_FAILED_INSTALL;
  }
  return CR_SUCCESS;
}

bool ChangeDeviceState(const DeviceInfo& device, uint32_t state) {
  if (state != DICS_ENABLE && state != DICS_DISABLE) return false;
  const bool enable = state == DICS_ENABLE;
  const std::string folder = Absolute(device.path);
  if (::access(folder.c_str(), F_OK) != 0) {
    // Unplugged: nothing is left to enable, and nothing can be disabled.
    if (enable) Forget(device);
    return enable;
  }
  if (enable) {
    // Another device at a disabled one's place was never switched off here: the one that
    // was is gone, and nothing is left to enable.
    std::optional<RecordEntry> recorded = Recorded(device);
    if (recorded && !StillThere(*recorded)) {
      Forget(device);
      return true;
    }
  }
  if (device.usb) {
    // Recorded before the switch: a crash right after it must still find the device.
    if (!enable && !Remember(device, {})) return false;
    if (!WriteAttribute(folder + "/authorized", enable ? "1" : "0")) {
      if (!enable) Forget(device);
      return false;
    }
    if (enable) Forget(device);
    return true;
  }
  const std::string name = BaseName(folder);
  std::optional<std::string> driver = DriverOf(folder);
  if (!enable) {
    if (!driver) return true;  // no driver: nothing makes it usable
    std::optional<std::string> rel = Relative(Root(), *driver);
    if (!rel || !Remember(device, *rel)) return false;
    if (!WriteAttribute(*driver + "/unbind", name)) {
      Forget(device);
      return false;
    }
    return true;
  }
  if (driver) {
    Forget(device);
    return true;
  }
  std::optional<RecordEntry> recorded = Recorded(device);
  bool bound = recorded && !recorded->driver.empty() &&
               WriteAttribute(Absolute(recorded->driver) + "/bind", name);
  if (!bound) {
    std::optional<std::string> bus = RealPath(folder + "/subsystem");
    bound = bus && WriteAttribute(*bus + "/drivers_probe", name);
  }
  if (bound) Forget(device);
  return bound;
}

std::vector<DeviceInfo> DisabledDevices() {
  std::lock_guard g(recordLock);
  std::vector<DeviceInfo> devices;
  for (RecordEntry& e : LoadRecord()) devices.push_back(std::move(e.device));
  return devices;
}

}  // namespace platform
