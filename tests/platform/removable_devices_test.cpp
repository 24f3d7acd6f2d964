/*
 * Tests how HID vendor and product ids and CD-ROM volume labels are listed from a fake device tree
 * that FakeDevices sets up.
 */
#include "platform/removable_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_devices.h"

namespace {

TEST(HidDevices, IdsComeFromTheHidIdLineOfEachNodesDevice) {
  testsupport::FakeDevices devices;
  const struct {
    const char* node;
    const char* uevent;
    bool listed;
    uint16_t vendor, product;
  } cases[] = {
      {"hidraw0", "HID_ID=0003:0000046D:0000C52B\n", true, 0x046D, 0xC52B},
      {"hidraw1", "DRIVER=x\nHID_ID=0003:00001a2b:00003c4d\n", true, 0x1A2B, 0x3C4D},
      {"hidraw2", "HID_ID=0003:0000046D\n", false, 0, 0},            // no product field
      {"hidraw3", "HID_ID=0003:0000ZZZZ:00000001\n", false, 0, 0},  // not hexadecimal
      {"hidraw4", "DRIVER=hid-generic\n", false, 0, 0},             // no ids at all
      {"hidraw5", "XHID_ID=0003:00000001:00000002\n", false, 0, 0}, // another key
  };
  for (const auto& c : cases) devices.AddHid(c.node, c.uevent, true);
  std::vector<platform::HidDeviceIds> listed;
  ASSERT_TRUE(platform::ListHidDevices(&listed));
  std::vector<std::pair<uint16_t, uint16_t>> expected, got;
  for (const auto& c : cases)
    if (c.listed) expected.emplace_back(c.vendor, c.product);
  for (const auto& d : listed) got.emplace_back(d.vendorId, d.productId);
  EXPECT_EQ(got, expected);
}

// An empty device class lists nothing and succeeds; only an unreadable class fails.
TEST(HidDevices, AClassThatCannotBeReadFailsTheListingButAnEmptyOneDoesNot) {
  testsupport::FakeDevices devices;
  std::vector<platform::HidDeviceIds> listed;
  EXPECT_TRUE(platform::ListHidDevices(&listed));
  EXPECT_TRUE(listed.empty());
  devices.BreakHidClass(true);
  EXPECT_FALSE(platform::ListHidDevices(&listed));
}

TEST(CdromVolumes, OnlyDrivesWithALabelledMediumAreListedWithTheLabelAsUdevReadIt) {
  testsupport::FakeDevices devices;
  // udev's \x20 and \x26 escapes come back as a space and "&". A drive with size 0, an empty label
  // or a name other than sr* is left out.
  devices.AddCdrom("sr0", 0, 1024, "KEY\\x20ONE\\x26TWO");
  devices.AddCdrom("sr1", 1, 0, "EMPTY");        // no medium
  devices.AddCdrom("sr2", 2, 2048, "");          // a medium without a label
  devices.AddCdrom("sr3", 3, 2048, "PLAIN_KEY", false);
  devices.AddCdrom("sda", 4, 2048, "DISK");      // not a CD-ROM drive
  EXPECT_EQ(platform::ListCdromVolumeLabels(), (std::vector<std::string>{"KEY ONE&TWO", "PLAIN_KEY"}));
}

}  // namespace
