// Device-class control on a fake sysfs tree: which classes a device word disables, a
// change that fails, the session's end and the recovery after a crash, and a policy
// without policy lines.
#include "client/hostcheck/device_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "client/hostcheck/host_checks.h"
#include "client/hostcheck/security_policy.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/client_log.h"
#include "support/fake_sysfs.h"
#include "support/temp_tree.h"

namespace fs = std::filesystem;

namespace {

using testsupport::FakeSysfs;

// Every device of a host with one device of each class.
const char* const kAll[] = {"floppy.0", "0:0:0:0", "1-1", "1-2", "00:05", "parport0", "1-3:1.0",
                            "lirc-rx", "fw0", "hci-dev"};

class DeviceClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSysfsRoot(tree.path() + "sys");
    platform::SetStateRoot(tree.path() + "state");
    sys.Device("floppy.0", "platform", "floppy", "block", "fd0");
    sys.Device("0:0:0:0", "scsi", "sr", "block", "sr0");
    sys.Usb("1-1", 8);  // a USB stick
    sys.Usb("1-2", 3);  // a keyboard
    sys.Device("00:05", "pnp", "serial", "tty", "ttyS0");
    sys.Device("parport0", "parport", "lp", "printer", "lp0");
    sys.Device("1-3:1.0", "usb", "usblp", "usbmisc", "lp1");
    sys.Device("lirc-rx", "platform", "gpio-ir", "lirc", "lirc0");
    sys.Device("fw0", "firewire", "firewire_core", "", "fw0");
    sys.Device("hci-dev", "usb", "btusb", "bluetooth", "hci0");
    ResetSecurityPolicy();
  }

  std::set<std::string> DisabledDevices() const {
    std::set<std::string> out;
    for (const char* d : kAll)
      if (sys.Disabled(d)) out.insert(d);
    return out;
  }

  uint32_t ApplyWord(uint32_t word) {
    SetDeviceControlMask(word);
    uint32_t result = SetDeviceState(securityPolicy.deviceMask);
    sys.Settle();
    return result;
  }

  testsupport::TempTree tree;
  FakeSysfs sys{tree.path() + "sys"};
};

TEST(DeviceWord, MapsToTheWantedStateMaskFromTheWordAlone) {
  struct Case {
    uint32_t word;
    uint32_t mask;
  } cases[] = {
      {0, 0xFFFFFFFF},           {0x1, ~0x1u},   {0x3F, ~0x3Fu},  {0x40, ~0x80u},
      {0x80, ~0x100u},           {0x100, ~0x200u}, {0x1FF, ~0x3BFu}, {0x200, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    securityPolicy.deviceMask = 0x5;  // a mask left behind changes nothing
    EXPECT_EQ(SetDeviceControlMask(c.word), 1u);
    EXPECT_EQ(securityPolicy.deviceMask, c.mask) << std::hex << c.word;
  }
}

TEST_F(DeviceClasses, EachWordBitDisablesItsClassOnly) {
  struct Case {
    uint32_t word;
    std::set<std::string> disabled;
  } cases[] = {
      {0, {}},
      {0x1, {"floppy.0"}},
      {0x2, {"0:0:0:0"}},
      {0x4, {"1-1"}},  // USB storage only: the keyboard stays
      {0x8, {"00:05"}},
      {0x10, {"parport0"}},
      {0x20, {"lirc-rx"}},
      {0x40, {"1-3:1.0"}},  // printers, never modems
      {0x80, {"fw0"}},
      {0x100, {"hci-dev"}},
      {0x1FF, {"floppy.0", "0:0:0:0", "1-1", "00:05", "parport0", "lirc-rx", "1-3:1.0", "fw0", "hci-dev"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyWord(c.word), 1u) << std::hex << c.word;
    EXPECT_EQ(DisabledDevices(), c.disabled) << std::hex << c.word;
    // The next policy enables them again.
    EXPECT_EQ(ApplyWord(0), 1u);
    EXPECT_TRUE(DisabledDevices().empty()) << std::hex << c.word;
  }
}

TEST_F(DeviceClasses, WordZeroAlsoEnablesWhatTheUserDisabled) {
  testsupport::WriteFileBytes(sys.DeviceFolder("1-1") + "/authorized", "0\n");
  EXPECT_EQ(ApplyWord(0), 1u);
  EXPECT_FALSE(sys.Disabled("1-1"));
}

TEST_F(DeviceClasses, AChangeThatFailsIsReportedAndNotRecorded) {
  testsupport::TempTree logTree;
  testsupport::ClientLog log(logTree);
  fs::remove(sys.DriverOf("0:0:0:0") + "/unbind");  // the kernel refuses the unbind
  EXPECT_EQ(ApplyWord(0x6), 0u);
  EXPECT_FALSE(sys.Disabled("0:0:0:0"));
  EXPECT_TRUE(sys.Disabled("1-1"));  // the other class still went through
  std::set<std::string> recorded;
  for (const platform::DeviceInfo& d : platform::DisabledDevices()) recorded.insert(d.path);
  EXPECT_EQ(recorded, std::set<std::string>{"devices/1-1"});

  storedPolicyText = u"11300\r\n2\r\n";
  char report[kSecurityReportBytes] = {};
  EXPECT_EQ(SecurityCheck(report), 1u);
  EXPECT_TRUE(log.Contains("SetDeviceState: Set state failure."));
}

TEST_F(DeviceClasses, TheSessionsEndEnablesOnlyWhatTheSessionDisabled) {
  sys.Usb("1-4", 8, "0");  // a stick the user (or another tool) switched off
  EXPECT_EQ(ApplyWord(0x6), 1u);
  EXPECT_EQ(DisabledDevices(), (std::set<std::string>{"0:0:0:0", "1-1"}));
  EXPECT_EQ(RestoreDisabledDevices(), 1u);
  sys.Settle();
  EXPECT_TRUE(DisabledDevices().empty());
  EXPECT_TRUE(sys.Disabled("1-4"));
  EXPECT_TRUE(platform::DisabledDevices().empty());
  EXPECT_FALSE(testsupport::FileExists(tree.path() + "state/devices-disabled"));
}

TEST_F(DeviceClasses, ARunThatEndedWithoutTeardownIsRecoveredFromTheRecordOnDisk) {
  EXPECT_EQ(ApplyWord(0x10E), 1u);  // CD-ROM, USB storage, COM, Bluetooth
  ASSERT_TRUE(testsupport::FileExists(tree.path() + "state/devices-disabled"));
  // The run ends here without its teardown; the Bluetooth adapter is unplugged
  // meanwhile, and the record gains a damaged line.
  sys.Unplug("hci-dev");
  std::string record = testsupport::ReadFileBytes(tree.path() + "state/devices-disabled");
  testsupport::WriteFileBytes(tree.path() + "state/devices-disabled",
                              record + "garbage\nX\tdriver\t../../etc\t\t\t\n");
  // The next start.
  EXPECT_EQ(RestoreDisabledDevices(), 1u);
  sys.Settle();
  for (const char* d : {"0:0:0:0", "1-1", "00:05"}) EXPECT_FALSE(sys.Disabled(d)) << d;
  EXPECT_TRUE(platform::DisabledDevices().empty());
}

TEST_F(DeviceClasses, AnotherDeviceAtADisabledOnesPlaceIsNotSwitchedOnAtTheNextStart) {
  struct Case {
    const char* what;
    const char* stickSerial;  // at the stick's port at the next start
    const char* stickProduct;
    const char* driveModel;   // at the CD-ROM drive's place
    std::set<std::string> stillOff;
  } cases[] = {
      {"the same devices", "AA01", "5567", "DVD-RW A", {}},
      {"another stick of the same model, another drive", "AA02", "5567", "DVD-RW B", {"0:0:0:0", "1-1"}},
      {"another product with the same serial number", "AA01", "5590", "DVD-RW A", {"1-1"}},
  };
  for (const Case& c : cases) {
    sys.Label("1-1", "0781", "5567", "AA01");
    sys.Label("0:0:0:0", "HL-DT-ST", "DVD-RW A", "");
    EXPECT_EQ(ApplyWord(0x6), 1u) << c.what;  // CD-ROM and USB storage
    ASSERT_EQ(DisabledDevices(), (std::set<std::string>{"0:0:0:0", "1-1"})) << c.what;
    // The run ends here without its teardown; meanwhile, devices may be swapped.
    sys.Label("1-1", "0781", c.stickProduct, c.stickSerial);
    sys.Label("0:0:0:0", "HL-DT-ST", c.driveModel, "");
    // The next start.
    EXPECT_EQ(RestoreDisabledDevices(), 1u) << c.what;
    sys.Settle();
    EXPECT_EQ(DisabledDevices(), c.stillOff) << c.what;
    EXPECT_TRUE(platform::DisabledDevices().empty()) << c.what << ": the gone devices stay in the record";
    // Another device at the place is no disabled device of this class.
    std::vector<platform::DeviceInfo> drives;
    ASSERT_TRUE(platform::GetClassDevices(kDeviceClassGuids[1], &drives));
    EXPECT_EQ(drives.size(), c.stillOff.count("0:0:0:0") ? 0u : 1u) << c.what;
    // Both switched on again by hand, for the next case.
    testsupport::WriteFileBytes(sys.DeviceFolder("1-1") + "/authorized", "1\n");
    if (sys.Disabled("0:0:0:0")) {
      testsupport::WriteFileBytes(sys.DriverOf("0:0:0:0") + "/bind", "0:0:0:0");
      sys.Settle();
    }
  }
}

// The same swap while the session still runs: the record still names the device that
// was switched off when the class is listed again (a re-check) and when the session
// ends. The device now at its place, which this client never switched off, is neither
// listed nor reported as the disabled one, and is switched on by neither.
TEST_F(DeviceClasses, AnotherDeviceAtADisabledOnesPlaceIsNotTakenForItBeforeTheRestore) {
  struct Case {
    const char* what;
    const char* device;
    int classIndex;
    uint32_t word;
    // Whether the class still lists a device at that place: a bus entry stays with its
    // device, a class node goes with the driver.
    bool listed;
  } cases[] = {
      {"a CD-ROM drive, whose class node went with its driver", "0:0:0:0", 1, 0x2, false},
      {"an IEEE 1394 device, whose bus entry stays", "fw0", 8, 0x80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys.Label(c.device, "V1", "Model A", "S1");
    ASSERT_EQ(ApplyWord(c.word), 1u);
    ASSERT_TRUE(sys.Disabled(c.device));
    sys.Label(c.device, "V1", "Model B", "S2");

    std::vector<platform::DeviceInfo> devices;
    ASSERT_TRUE(platform::GetClassDevices(kDeviceClassGuids[c.classIndex], &devices));
    size_t atThePlace = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].path != "devices/" + std::string(c.device)) continue;
      ++atThePlace;
      EXPECT_EQ(IsDeviceDisabled(i, devices), 0u) << "reported as the device that was switched off";
    }
    EXPECT_EQ(atThePlace, c.listed ? 1u : 0u);
    // A re-check that allows the class again, then the session's end.
    EXPECT_EQ(ApplyWord(0), 1u);
    EXPECT_EQ(RestoreDisabledDevices(), 1u);
    sys.Settle();
    EXPECT_TRUE(sys.Disabled(c.device)) << "switched on for the device that was there before";
    EXPECT_TRUE(platform::DisabledDevices().empty());
    // Switched on again by hand, for the next case.
    testsupport::WriteFileBytes(sys.DriverOf(c.device) + "/bind", c.device);
    sys.Settle();
  }
}

TEST_F(DeviceClasses, WordsADeviceSaysOfItselfNeitherBreakNorAddLinesOfTheRecord) {
  // A stick says what it likes in its strings: a tab or a line end there must not cut
  // its line of the record apart, nor start a line of its own there.
  sys.Label("1-1", "0781", "55\t67", "AA\n01\t0\tusb\t1-2");
  sys.Label("0:0:0:0", "HL-DT-ST", "DVD\rRW", "");
  EXPECT_EQ(ApplyWord(0x6), 1u);
  ASSERT_EQ(DisabledDevices(), (std::set<std::string>{"0:0:0:0", "1-1"}));
  const std::string record = testsupport::ReadFileBytes(tree.path() + "state/devices-disabled");
  for (std::string_view line : platform::SplitFields(record, '\n')) {
    if (line.empty()) continue;
    EXPECT_EQ(platform::SplitFields(line, '\t').size(), 9u) << line;
  }
  EXPECT_EQ(platform::DisabledDevices().size(), 2u);
  // The next start finds both as they were and switches them on again.
  EXPECT_EQ(RestoreDisabledDevices(), 1u);
  sys.Settle();
  EXPECT_TRUE(DisabledDevices().empty());
  EXPECT_TRUE(platform::DisabledDevices().empty());
}

TEST_F(DeviceClasses, ARecordOfThePreviousVersionStillBringsItsDevicesBack) {
  sys.Label("1-1", "0781", "5567", "AA01");
  EXPECT_EQ(ApplyWord(0x6), 1u);
  // The previous version wrote six fields a line: no vendor, product or serial number.
  const std::string path = tree.path() + "state/devices-disabled";
  const std::string record = testsupport::ReadFileBytes(path);
  std::string older;
  for (std::string_view line : platform::SplitFields(record, '\n')) {
    std::vector<std::string_view> f = platform::SplitFields(line, '\t');
    if (f.size() < 6) continue;
    for (size_t i = 0; i < 6; ++i) older += std::string(f[i]) + (i < 5 ? "\t" : "\n");
  }
  ASSERT_FALSE(older.empty());
  testsupport::WriteFileBytes(path, older);
  EXPECT_EQ(platform::DisabledDevices().size(), 2u);
  EXPECT_EQ(RestoreDisabledDevices(), 1u);
  sys.Settle();
  EXPECT_TRUE(DisabledDevices().empty());
  EXPECT_FALSE(testsupport::FileExists(path));
}

TEST_F(DeviceClasses, AUnboundDeviceStaysInItsClassUntilEnabled) {
  EXPECT_EQ(ApplyWord(0x2), 1u);
  // Its class node went with the driver, yet the device is still listed, as disabled.
  std::vector<platform::DeviceInfo> devices;
  ASSERT_TRUE(platform::GetClassDevices(kDeviceClassGuids[1], &devices));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(IsDeviceDisabled(0, devices), 1u);
  EXPECT_EQ(IsDeviceDisableable(0, devices), 1u);
  EXPECT_EQ(ApplyWord(0x2), 1u);  // a re-check leaves it alone
  EXPECT_EQ(testsupport::ReadFileBytes(sys.DriverOf("0:0:0:0") + "/bind"), "");
}

TEST_F(DeviceClasses, APolicyWithoutPolicyLinesNeverDisablesEveryClass) {
  // The mask of an earlier policy line is still there when the periodic re-check reads
  // a policy whose text ends after line 2.
  SetDeviceControlMask(0x4);
  storedPolicyText = u"01300\r\n0\r\n";
  char report[kSecurityReportBytes] = {};
  EXPECT_EQ(SecurityCheck(report), 1u);
  sys.Settle();
  EXPECT_TRUE(DisabledDevices().empty());
}

TEST_F(DeviceClasses, AClassWithoutDevicesIsNoFailure) {
  // Only a change that fails counts: a host without a Bluetooth adapter (the last
  // class handled) applies a word cleanly.
  sys.Unplug("hci-dev");
  EXPECT_EQ(ApplyWord(0x2), 1u);
  EXPECT_EQ(ApplyWord(0x100), 1u);
}

TEST_F(DeviceClasses, WithoutASysfsTreeTheStateCannotBeSet) {
  platform::SetSysfsRoot(tree.path() + "no-such-folder");
  EXPECT_EQ(SetDeviceState(kAllDeviceClasses), 0u);
}

}  // namespace
