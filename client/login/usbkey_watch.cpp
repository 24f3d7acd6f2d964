/*
 * Watches the USB keys a session's rules name. RecordUsbkeyDevices lists the HID devices and
 * CD-ROM volumes, marks those that match TunnelInfo's rules, and stores them as the snapshot under
 * snapshotLock. It then publishes pointers and counts into TunnelInfo. IsUsbkeyRemoved lists the
 * devices again and compares them with the marked snapshot entries. ResetUsbkeyWatch empties the
 * snapshot. The published pointers point into the snapshot vectors, so those vectors are replaced
 * only under the lock.
 */
#include "client/login/usbkey_watch.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/core/usbkey_rule.h"
#include "platform/removable_devices.h"

namespace {

constexpr std::string_view kHidRuleMarker = "HID\\";
constexpr std::string_view kVidMarker = "VID_";
// The PID marker contains the escaped ampersand, as it appears in the rule text.
constexpr std::string_view kPidMarker = "&amp;PID_";
constexpr std::string_view kAmp = "&amp;";
// Length of the "HID\" prefix that ParseUsbkeyVidPid skips.
constexpr size_t kHidPrefixLength = 4;

// kUnknown means the HID listing failed. It is kept apart from kAbsent so that a read error is not
// taken as a removed key.
enum class KeyPresence { kAbsent, kPresent, kUnknown };

// The snapshot and its lists; TunnelInfo's fields point into them.
std::mutex snapshotLock;
// TunnelInfo.usbHidDevices and usbCdromVolumes point into these vectors; replacing them makes the
// old pointers invalid.
std::vector<UsbkeyHidDevice> hidSnapshot;
std::vector<UsbkeyCdromVolume> cdromSnapshot;

// Reads up to the field's size, so a full field without a terminator is still read whole.
std::string_view RuleText(const UsbkeyRule& rule) { return {rule.text, strnlen(rule.text, sizeof rule.text)}; }

bool IsHidRule(std::string_view rule) { return rule.find(kHidRuleMarker) != std::string_view::npos; }

std::string_view LabelText(const UsbkeyCdromVolume& v) { return {v.label, strnlen(v.label, sizeof v.label)}; }

// The rules of the current session (read on the supervisor thread, which stores them).
std::vector<std::string_view> CurrentRules() {
  // The views point into TunnelInfo.usbkeyRules; a null rule array gives no rules.
  std::vector<std::string_view> rules;
  for (int32_t i = 0; TunnelInfo.usbkeyRules && i < TunnelInfo.usbkeyRuleCount; ++i)
    rules.push_back(RuleText(TunnelInfo.usbkeyRules[i]));
  return rules;
}

// Marks the entries of list that one of rules matches (matches(entry, rule)); the number
// marked.
template <typename Entry, typename Matches>
int32_t MarkUsbkeys(std::vector<Entry>& list, const std::vector<std::string_view>& rules, Matches matches) {
  // Each entry is first reset to unmarked, then marked at most once. The count is therefore the
  // number of entries matched, not the number of rule hits.
  int32_t marked = 0;
  for (Entry& entry : list) {
    entry.matched = 0;
    for (std::string_view rule : rules) {
      if (matches(entry, rule)) {
        entry.matched = 1;
        ++marked;
        break;
      }
    }
  }
  return marked;
}

int32_t MarkHidUsbkeys(std::vector<UsbkeyHidDevice>& list, const std::vector<std::string_view>& rules) {
  // For example, "HID\VID_0A12&amp;PID_0001" matches a device listed as vid "0A12" and pid "0001".
  // Lower-case ids in a rule never match, since devices are printed with %04X.
  return MarkUsbkeys(list, rules, [](const UsbkeyHidDevice& device, std::string_view rule) {
    std::string vid, pid;
    return IsHidRule(rule) && ParseUsbkeyVidPid(rule, &vid, &pid) && vid == device.vid && pid == device.pid;
  });
}

int32_t MarkCdromUsbkeys(std::vector<UsbkeyCdromVolume>& list, const std::vector<std::string_view>& rules) {
  return MarkUsbkeys(list, rules, [](const UsbkeyCdromVolume& volume, std::string_view rule) {
    // For example, the rule "R&amp;D" is unescaped to "R&D" and then compared with the volume
    // label.
    return !IsHidRule(rule) && UnescapeAmp(rule) == LabelText(volume);
  });
}

// Empty lists are published as null pointers with zero counts. The caller holds snapshotLock.
void PublishSnapshot(int32_t hidMatches, int32_t cdromMatches) {
  TunnelInfo.usbHidDevices = hidSnapshot.empty() ? nullptr : hidSnapshot.data();
  TunnelInfo.usbHidCount = static_cast<int32_t>(hidSnapshot.size());
  TunnelInfo.usbHidMatchCount = hidMatches;
  TunnelInfo.usbCdromVolumes = cdromSnapshot.empty() ? nullptr : cdromSnapshot.data();
  TunnelInfo.usbCdromCount = static_cast<int32_t>(cdromSnapshot.size());
  TunnelInfo.usbCdromMatchCount = cdromMatches;
}

// Called with the snapshot lock held.
KeyPresence MatchedHidKeyPresence() {
  // If no usable device is listed now, the answer is kUnknown when the listing failed and kAbsent
  // otherwise. Otherwise any marked vid/pid pair that is still listed counts as present.
  std::vector<UsbkeyHidDevice> present;
  bool failed = false;
  if (EnumHidDevices(&present, &failed) == 0) return failed ? KeyPresence::kUnknown : KeyPresence::kAbsent;
  for (const UsbkeyHidDevice& recorded : hidSnapshot) {
    if (recorded.matched != 1) continue;
    for (const UsbkeyHidDevice& device : present)
      if (std::strcmp(recorded.vid, device.vid) == 0 && std::strcmp(recorded.pid, device.pid) == 0)
        return KeyPresence::kPresent;
  }
  return KeyPresence::kAbsent;
}

bool MatchedCdromKeyPresent() {
  std::vector<UsbkeyCdromVolume> present;
  // With no labelled CD-ROM medium, no marked volume can be present.
  if (EnumCdromVolumes(&present) == 0) return false;
  for (const UsbkeyCdromVolume& recorded : cdromSnapshot) {
    if (recorded.matched != 1) continue;
    for (const UsbkeyCdromVolume& volume : present)
      if (LabelText(recorded) == LabelText(volume)) return true;
  }
  return false;
}

}  // namespace

int32_t EnumHidDevices(std::vector<UsbkeyHidDevice>* list, bool* failed) {
  if (list) list->clear();
  std::vector<platform::HidDeviceIds> devices;
  const bool listed = platform::ListHidDevices(&devices);
  if (failed) *failed = !listed;
  if (!listed) {
    LogInfo("get dev info failed!");
    return 0;
  }
  int32_t count = 0;
  for (const platform::HidDeviceIds& ids : devices) {
    // A device whose ids read as zero could not be opened and is not usable.
    if (ids.vendorId == 0 || ids.productId == 0) continue;
    if (list) {
      UsbkeyHidDevice entry{};
      // Each id is written as four upper-case hex digits plus a terminator, filling the five-byte
      // field.
      std::snprintf(entry.vid, sizeof entry.vid, "%04X", ids.vendorId);
      std::snprintf(entry.pid, sizeof entry.pid, "%04X", ids.productId);
      list->push_back(entry);
    }
    ++count;
  }
  return count;
}

int32_t EnumCdromVolumes(std::vector<UsbkeyCdromVolume>* list) {
  if (list) list->clear();
  int32_t count = 0;
  for (const std::string& label : platform::ListCdromVolumeLabels()) {
    if (list) {
      UsbkeyCdromVolume entry{};
      // Labels longer than the field are cut to its 160 bytes.
      std::memcpy(entry.label, label.data(), std::min(label.size(), sizeof entry.label));
      list->push_back(entry);
    }
    ++count;
  }
  return count;
}

// For example, with "HID\VID_0A12&amp;PID_0001" the rest after the prefix is
// "VID_0A12&amp;PID_0001". The VID marker is at 0 and the ids start at 4, the PID marker is found
// at 8, so vendor is "0A12" and product is "0001".
int ParseUsbkeyVidPid(std::string_view rule, std::string* vid, std::string* pid) {
  if (rule.size() < kHidPrefixLength) return 0;
  std::string_view rest = rule.substr(kHidPrefixLength);
  size_t v = rest.find(kVidMarker);
  if (v == std::string_view::npos || rest.find(kPidMarker) == std::string_view::npos) return 0;
  size_t from = v + kVidMarker.size();
  size_t q = rest.find(kPidMarker, from);
  if (q == std::string_view::npos) return 0;
  std::string_view vendor = rest.substr(from, q - from);
  std::string_view product = rest.substr(q + kPidMarker.size());
  // An id longer than a device's could never match; such a rule is skipped.
  if (vendor.size() > kUsbkeyIdBytes || product.size() > kUsbkeyIdBytes) return 0;
  // Null outputs give 0 even when the rule itself is well formed.
  if (!vid || !pid) return 0;
  *vid = vendor;
  *pid = product;
  return 1;
}

int CountAmpEntities(std::string_view text) {
  int count = 0;
  // Each search resumes after the whole match, so "&amp;amp;" counts as 1.
  for (size_t at = text.find(kAmp); at != std::string_view::npos; at = text.find(kAmp, at + kAmp.size())) ++count;
  return count;
}

std::string UnescapeAmp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  // Single pass: "&amp;amp;" becomes "&amp;", not "&".
  for (size_t found = text.find(kAmp); found != std::string_view::npos; found = text.find(kAmp, at)) {
    out.append(text.substr(at, found - at));
    out.push_back('&');
    at = found + kAmp.size();
  }
  out.append(text.substr(at));
  return out;
}

// Listing and marking run outside the lock; only the swap and the publish hold it.
void RecordUsbkeyDevices() {
  const std::vector<std::string_view> rules = CurrentRules();
  std::vector<UsbkeyHidDevice> hid;
  std::vector<UsbkeyCdromVolume> cdrom;
  // A failed HID listing simply leaves this list empty; the failure is not told apart here.
  EnumHidDevices(&hid);
  EnumCdromVolumes(&cdrom);
  const int32_t hidMatches = MarkHidUsbkeys(hid, rules);
  const int32_t cdromMatches = MarkCdromUsbkeys(cdrom, rules);
  std::lock_guard g(snapshotLock);
  hidSnapshot = std::move(hid);
  cdromSnapshot = std::move(cdrom);
  PublishSnapshot(hidMatches, cdromMatches);
}

int32_t IsUsbkeyRemoved() {
  // The session stores the rule count on its own thread; this runs on the user
  // interface's.
  if (std::atomic_ref<int32_t>(TunnelInfo.usbkeyRuleCount).load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard g(snapshotLock);
  // When CD-ROM volumes were marked, one that is still present keeps the session. If they are all
  // gone and no HID device was marked, the key counts as removed; otherwise the HID check decides.
  if (TunnelInfo.usbCdromMatchCount != 0) {
    if (MatchedCdromKeyPresent()) return 0;
    if (TunnelInfo.usbHidMatchCount == 0) return 1;
  }
  // kUnknown counts as present. For example, if the marked CD-ROM is gone and the HID listing
  // fails, the result is 0.
  if (TunnelInfo.usbHidMatchCount != 0) return MatchedHidKeyPresence() == KeyPresence::kAbsent ? 1 : 0;
  return 0;
}

UsbkeySnapshot CurrentUsbkeySnapshot() {
  std::lock_guard g(snapshotLock);
  // The lists are copied while the lock is held, so the caller gets a consistent pair.
  return {hidSnapshot, cdromSnapshot, TunnelInfo.usbHidMatchCount, TunnelInfo.usbCdromMatchCount};
}

void ResetUsbkeyWatch() {
  std::lock_guard g(snapshotLock);
  hidSnapshot.clear();
  cdromSnapshot.clear();
  // With both match counts at 0, IsUsbkeyRemoved returns 0 until the next snapshot.
  PublishSnapshot(0, 0);
}
