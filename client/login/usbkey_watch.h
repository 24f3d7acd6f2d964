#pragma once
// The USB-key watch: a session whose gateway sent USB-key rules takes a snapshot of the
// HID devices and CD-ROM volumes present and marks those that match a rule; from then
// on every device change asks whether the marked keys are still there. When every
// marked device has gone, the client ends.
//
// A rule containing "HID\" names a HID device: "HID\VID_<vendor>&amp;PID_<product>",
// the ids as four upper-case hexadecimal digits. Any other rule is a CD-ROM volume
// label with "&amp;" for each "&". Texts compare byte for byte, with case.
//
// The snapshot is taken on the supervisor thread and asked about on the user-interface
// thread: it lives behind a lock of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct UsbkeyHidDevice {
  uint32_t matched;  // 1 when it matched a HID rule at the snapshot
  char vid[5];       // "%04X"
  char pid[5];
};

constexpr size_t kUsbkeyLabelBytes = 160;

struct UsbkeyCdromVolume {
  uint32_t matched;  // 1 when its label matched a rule at the snapshot
  char label[kUsbkeyLabelBytes];  // zero-filled; a label of 160 bytes has no terminator
};

// A vendor or product id of a rule is held in at most this many bytes.
constexpr size_t kUsbkeyIdBytes = 8;

// Number of usable HID devices; with a list, one entry per device (matched 0). A
// failed listing logs "get dev info failed!" and gives 0; *failed (when given) tells
// it apart from a machine without HID devices.
int32_t EnumHidDevices(std::vector<UsbkeyHidDevice>* list, bool* failed = nullptr);
// Number of CD-ROM drives with a labelled medium; with a list, one entry per drive.
int32_t EnumCdromVolumes(std::vector<UsbkeyCdromVolume>* list);

// The ids of a HID rule: the text between "VID_" and the first "&amp;PID_" after it,
// and the rest after that marker, both looked for after the rule's first four
// characters. 1 when both were found and each fits kUsbkeyIdBytes, else 0 (outputs
// untouched).
int ParseUsbkeyVidPid(std::string_view rule, std::string* vid, std::string* pid);
// "&amp;" counted left to right without overlap.
int CountAmpEntities(std::string_view text);
// Every "&amp;" replaced by "&".
std::string UnescapeAmp(std::string_view text);

// Replaces the snapshot with the devices present now, marked against the rules of
// TunnelInfo. Runs on the supervisor thread when a session received rules.
void RecordUsbkeyDevices();
// 1 when at least one device was marked at the snapshot and none of the marked ones is
// present now, else 0. A HID listing that fails counts as the keys still being there:
// a passing read error never ends the client.
int32_t IsUsbkeyRemoved();

// The snapshot as it stands (tests and diagnostics).
struct UsbkeySnapshot {
  std::vector<UsbkeyHidDevice> hid;
  std::vector<UsbkeyCdromVolume> cdrom;
  int32_t hidMatchCount = 0;
  int32_t cdromMatchCount = 0;
};
UsbkeySnapshot CurrentUsbkeySnapshot();
// Forgets the snapshot (the state at start).
void ResetUsbkeyWatch();
