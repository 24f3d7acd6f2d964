/*
 * Lists HID devices and labelled CD-ROM media by reading sysfs folders and udev database records
 * as plain text. Folder listings are sorted, so both results come out in entry-name order. Each
 * file is read whole and searched line by line for a "key=value" entry. HID ids come from the
 * uevent's HID_ID field split at its two colons, and a CD-ROM label comes from the udev record
 * named by the drive's major:minor number. The udev folder is shared state under a mutex: a folder
 * set by SetUdevDataFolder wins, otherwise the environment or the default is read on each call.
 */
#include "platform/removable_devices.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/paths.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

// Guards udevFolder, where empty means no folder was set and UdevDataFolder falls back to the
// environment or default.
std::mutex udevLock;
std::string udevFolder;

// Entry names of a folder in name order, "." and ".." left out. False when the folder
// cannot be read.
bool FolderEntries(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(dir);
  // readdir returns entries in no fixed order, so sorting gives the name order the header
  // promises.
  std::sort(names->begin(), names->end());
  return true;
}

std::string FileText(const std::string& path) {
  std::string text;
  // A file that cannot be read yields "", which every caller treats like a missing field.
  return ReadWholeFile(path, text) ? text : std::string();
}

// The value of "key" in "key=value" lines (prefix as udev writes it, "" for uevent).
bool LineValue(std::string_view text, std::string_view key, std::string* value) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The key must be followed directly by '=': key "HID_ID" matches "HID_ID=0003:..." but neither
    // "HID_IDX=..." nor a bare "HID_ID" line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      *value = std::string(line.substr(key.size() + 1));
      return true;
    }
    // When the last line has no newline, end equals size and at moves past it, which ends the
    // loop.
    at = end + 1;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal field of at most eight digits; false for anything else.
bool ParseHex(std::string_view text, uint32_t* value) {
  // Eight digits at most keep the value within 32 bits, so the shifts below lose no digits.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

// "HID_ID=0003:0000046D:0000C52B" -> vendor 0x046D, product 0xC52B.
bool ParseHidId(const std::string& uevent, HidDeviceIds* ids) {
  std::string value;
  if (!LineValue(uevent, "HID_ID", &value)) return false;
  size_t first = value.find(':');
  // second stays npos when the first colon is missing, so one check covers both colons.
  size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  if (second == std::string::npos) return false;
  uint32_t bus = 0, vendor = 0, product = 0;
  std::string_view v = value;
  if (!ParseHex(v.substr(0, first), &bus) || !ParseHex(v.substr(first + 1, second - first - 1), &vendor) ||
      !ParseHex(v.substr(second + 1), &product))
    return false;
  // The casts keep the low 16 bits, so the eight-digit field 0000046D gives 0x046D.
  ids->vendorId = static_cast<uint16_t>(vendor);
  ids->productId = static_cast<uint16_t>(product);
  return true;
}

// udev writes bytes that are unsafe in its records as \xNN.
std::string DecodeUdevEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The test i + 3 < size makes sure the four-character escape fits, so "My\x20Disk" decodes to
    // "My Disk". A backslash not followed by x and two hex digits is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
        HexDigit(text[i + 3]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 2]) << 4 | HexDigit(text[i + 3])));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string TrimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string VolumeLabel(const std::string& deviceNumber) {
  // Block device records are named "b" plus the dev file's "major:minor", so a dev file holding
  // 11:0 gives "b11:0".
  const std::string record = FileText(UdevDataFolder() + "b" + deviceNumber);
  std::string value;
  // The escaped form is tried first, and the plain one only when it is absent.
  if (LineValue(record, "E:ID_FS_LABEL_ENC", &value)) return DecodeUdevEscapes(value);
  if (LineValue(record, "E:ID_FS_LABEL", &value)) return value;
  return {};
}

}  // namespace

bool ListHidDevices(std::vector<HidDeviceIds>* devices) {
  devices->clear();
  const std::string folder = SysfsRoot() + "/class/hidraw/";
  std::vector<std::string> names;
  if (!FolderEntries(folder, &names)) return false;
  for (const std::string& name : names) {
    HidDeviceIds ids;
    // A node whose uevent lacks a valid HID_ID is skipped without failing the whole list.
    if (ParseHidId(FileText(folder + name + "/device/uevent"), &ids)) devices->push_back(ids);
  }
  return true;
}

std::vector<std::string> ListCdromVolumeLabels() {
  std::vector<std::string> labels;
  const std::string folder = SysfsRoot() + "/class/block/";
  std::vector<std::string> names;
  if (!FolderEntries(folder, &names)) return labels;
  for (const std::string& name : names) {
    // rfind at position 0 is a prefix test, so only names starting with "sr" are taken.
    if (name.rfind("sr", 0) != 0) continue;
    const std::string drive = folder + name + "/";
    const std::string size = TrimLine(FileText(drive + "size"));
    // strtoull returns 0 for text that is not a number, so unparsable text is treated like an
    // empty drive.
    if (size.empty() || std::strtoull(size.c_str(), nullptr, 10) == 0) continue;  // no medium
    std::string label = VolumeLabel(TrimLine(FileText(drive + "dev")));
    if (!label.empty()) labels.push_back(std::move(label));
  }
  return labels;
}

std::string UdevDataFolder() {
  std::lock_guard g(udevLock);
  // A folder set explicitly wins, and otherwise the environment is read again on every call
  // because nothing is cached.
  if (!udevFolder.empty()) return udevFolder;
  const char* env = std::getenv("CORVANE_UDEV_DATA");
  std::string folder = env && *env ? env : "/run/udev/data";
  // The trailing slash lets callers append "b<dev>" directly, and env && *env guarantees folder is
  // not empty here.
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

void SetUdevDataFolder(const std::string& dir) {
  std::lock_guard g(udevLock);
  // An empty dir clears the setting, which brings back the environment or default lookup.
  udevFolder = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

}  // namespace platform
