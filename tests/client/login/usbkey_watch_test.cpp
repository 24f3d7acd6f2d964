/*
 * Tests the USB-key removal watch. It covers parsing rule text, recording at connect which present
 * HID and CD-ROM devices match the session's rules, and later judging whether every marked device
 * has gone. The fixture puts rules into the global TunnelInfo from a vector it owns and resets the
 * watch before and after each test. FakeDevices supplies the device listing. RecordUsbkeyDevices
 * takes the snapshot that IsUsbkeyRemoved compares against the current listing.
 */
#include "client/login/usbkey_watch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/core/tunnel_info.h"
#include "client/core/usbkey_rule.h"
#include "support/fake_devices.h"

namespace {

class UsbkeyWatch : public ::testing::Test {
 protected:
  void SetUp() override { ResetUsbkeyWatch(); }
  void TearDown() override {
    // Detaches TunnelInfo from rules_, which is destroyed with the fixture.
    TunnelInfo.usbkeyRules = nullptr;
    TunnelInfo.usbkeyRuleCount = 0;
    ResetUsbkeyWatch();
  }
  void SetRules(const std::vector<std::string>& texts) {
    rules_.assign(texts.size(), UsbkeyRule{});
    // The value-initialised rule keeps its last byte zero when strncpy copies at most size-1
    // bytes, so every text stays terminated even when cut.
    for (size_t i = 0; i < texts.size(); ++i) std::strncpy(rules_[i].text, texts[i].c_str(), kUsbkeyRuleSize - 1);
    TunnelInfo.usbkeyRules = rules_.data();
    TunnelInfo.usbkeyRuleCount = static_cast<int32_t>(rules_.size());
  }
  testsupport::FakeDevices devices_;
  std::vector<UsbkeyRule> rules_;
};

// The vendor id lies between "VID_" and "&amp;PID_", and the product id is everything after the
// first "&amp;PID_". The markers must begin after the first four characters. The cases show a
// reversed order, a bare "&" or an id over 8 bytes each yielding 0 with both outputs empty.
TEST(UsbkeyRuleText, VendorAndProductIdsAreReadBetweenTheirMarkers) {
  const struct {
    const char* rule;
    int parsed;
    const char* vid;
    const char* pid;
  } cases[] = {
      {"HID\\VID_096E&amp;PID_0006", 1, "096E", "0006"},
      {"HID\\VID_096e&amp;PID_06", 1, "096e", "06"},
      {"HID\\VID_1&amp;PID_2&amp;P", 1, "1", "2&amp;P"},  // the rest after the first product marker
      {"HID\\PID_0006&amp;VID_096E", 0, "", ""},     // the product marker before the vendor's
      {"HID\\VID_096E&PID_0006", 0, "", ""},         // "&" where "&amp;" belongs
      {"VID_096E&amp;PID_0006", 0, "", ""},          // the markers must follow the first four characters
      {"HID\\VID_123456789&amp;PID_0006", 0, "", ""},  // an id longer than 8 bytes can never match
      {"HID", 0, "", ""},
  };
  for (const auto& c : cases) {
    std::string vid, pid;
    EXPECT_EQ(ParseUsbkeyVidPid(c.rule, &vid, &pid), c.parsed) << c.rule;
    EXPECT_EQ(vid, c.vid) << c.rule;
    EXPECT_EQ(pid, c.pid) << c.rule;
  }
}

// Replacement is a single left-to-right pass, so "&amp;amp;" becomes "&amp;" rather than "&", and
// counts as one entity.
TEST(UsbkeyRuleText, AmpEntitiesAreCountedAndReplacedLeftToRight) {
  const struct {
    const char* text;
    int count;
    const char* unescaped;
  } cases[] = {
      {"KEY&amp;ONE", 1, "KEY&ONE"},
      {"&amp;amp;", 1, "&amp;"},
      {"&amp;&amp;", 2, "&&"},
      {"NO ENTITY & HERE", 0, "NO ENTITY & HERE"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountAmpEntities(c.text), c.count) << c.text;
    EXPECT_EQ(UnescapeAmp(c.text), c.unescaped) << c.text;
  }
}

// Rule ids are compared exactly with the hexadecimal vendor and product fields of the HID id, so a
// rule with lower-case digits never matches an upper-case id. CD-ROM labels match the rule text
// with "&amp;" read as "&".
TEST_F(UsbkeyWatch, RulesMarkOnlyDevicesPresentWithExactlyTheirIdsOrLabel) {
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  devices_.AddHid("hidraw1", "0003:0000ABCD:00000001");
  devices_.AddHid("hidraw2", "0003:00001111:00002222");
  devices_.AddCdrom("sr0", 0, 4096, "BANK&KEY");
  devices_.AddCdrom("sr1", 1, 4096, "OTHER");
  SetRules({"HID\\VID_096E&amp;PID_0006", "HID\\VID_abcd&amp;PID_0001", "BANK&amp;KEY", "HID\\VID_9999&amp;PID_9999"});
  RecordUsbkeyDevices();
  UsbkeySnapshot s = CurrentUsbkeySnapshot();
  ASSERT_EQ(s.hid.size(), 3u);
  EXPECT_EQ(s.hid[0].matched, 1u) << "upper-case ids match";
  EXPECT_EQ(s.hid[1].matched, 0u) << "a rule with lower-case hexadecimal digits never matches";
  EXPECT_EQ(s.hid[2].matched, 0u);
  ASSERT_EQ(s.cdrom.size(), 2u);
  EXPECT_EQ(s.cdrom[0].matched, 1u) << "&amp; in the rule stands for & in the label";
  EXPECT_EQ(s.cdrom[1].matched, 0u);
  EXPECT_EQ(s.hidMatchCount, 1);
  EXPECT_EQ(s.cdromMatchCount, 1);
}

// Removal is reported only once every marked device, HID and CD-ROM alike, is gone, and it clears
// again when one returns.
TEST_F(UsbkeyWatch, TheKeyCountsAsRemovedOnlyWhenEveryMarkedDeviceHasGone) {
  struct Step {
    const char* change;
    int32_t removed;
  };
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  devices_.AddHid("hidraw1", "0003:00001234:00005678");
  devices_.AddCdrom("sr0", 0, 4096, "BANKKEY");
  SetRules({"HID\\VID_096E&amp;PID_0006", "HID\\VID_1234&amp;PID_5678", "BANKKEY"});
  RecordUsbkeyDevices();
  EXPECT_EQ(CurrentUsbkeySnapshot().hidMatchCount, 2);
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
  devices_.RemoveHid("hidraw0");
  EXPECT_EQ(IsUsbkeyRemoved(), 0) << "one marked HID key is still there";
  devices_.RemoveHid("hidraw1");
  EXPECT_EQ(IsUsbkeyRemoved(), 0) << "the marked CD-ROM key is still there";
  devices_.RemoveCdrom("sr0");
  EXPECT_EQ(IsUsbkeyRemoved(), 1);
  devices_.AddCdrom("sr0", 0, 4096, "BANKKEY");
  EXPECT_EQ(IsUsbkeyRemoved(), 0) << "the key came back";
}

// Marked HID and CD-ROM devices count together: losing the CD-ROM alone is no removal.
TEST_F(UsbkeyWatch, AMarkedCdromKeyRemovedWhileAMarkedHidKeyStaysIsNoRemoval) {
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  devices_.AddCdrom("sr0", 0, 4096, "BANKKEY");
  SetRules({"HID\\VID_096E&amp;PID_0006", "BANKKEY"});
  RecordUsbkeyDevices();
  devices_.RemoveCdrom("sr0");
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
  devices_.RemoveHid("hidraw0");
  EXPECT_EQ(IsUsbkeyRemoved(), 1);
}

// A matching device that appears only after the snapshot was taken is never marked.
TEST_F(UsbkeyWatch, AKeyThatWasNotPresentAtConnectIsNeverWatched) {
  SetRules({"HID\\VID_096E&amp;PID_0006"});
  RecordUsbkeyDevices();
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
  devices_.RemoveHid("hidraw0");
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
}

// A rule count of 0 always reports no removal; -1 leaves the decision to the snapshot.
TEST_F(UsbkeyWatch, ASessionWithoutRulesNeverReportsARemoval) {
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  SetRules({"HID\\VID_096E&amp;PID_0006"});
  RecordUsbkeyDevices();
  devices_.RemoveHid("hidraw0");
  ASSERT_EQ(IsUsbkeyRemoved(), 1);
  TunnelInfo.usbkeyRuleCount = 0;  // the next session received none
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
  TunnelInfo.usbkeyRuleCount = -1;  // asked for, not yet answered: the snapshot decides
  EXPECT_EQ(IsUsbkeyRemoved(), 1);
}

// While the HID listing fails, the marked device is not counted as gone.
TEST_F(UsbkeyWatch, AHidListingThatFailsIsNotAKeyRemoved) {
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  SetRules({"HID\\VID_096E&amp;PID_0006"});
  RecordUsbkeyDevices();
  devices_.BreakHidClass(true);
  EXPECT_EQ(IsUsbkeyRemoved(), 0);
  devices_.BreakHidClass(false);
  devices_.RemoveHid("hidraw0");
  EXPECT_EQ(IsUsbkeyRemoved(), 1);
}

// Only the last snapshot counts; with nothing matched at that connect, removal is never reported.
TEST_F(UsbkeyWatch, ANewSnapshotReplacesTheLastOne) {
  devices_.AddHid("hidraw0", "0003:0000096E:00000006");
  SetRules({"HID\\VID_096E&amp;PID_0006"});
  RecordUsbkeyDevices();
  SetRules({"NOTHING"});
  RecordUsbkeyDevices();
  devices_.RemoveHid("hidraw0");
  EXPECT_EQ(CurrentUsbkeySnapshot().hidMatchCount, 0);
  EXPECT_EQ(IsUsbkeyRemoved(), 0) << "nothing matched at the last connect: the key is not enforced";
}

}  // namespace
