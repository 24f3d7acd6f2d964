// What the host check puts into the session: the periodic re-check's interval and the
// teardown's device restore, called as the session calls them.
#include "client/hostcheck/host_check_setup.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "client/hostcheck/device_control.h"
#include "client/hostcheck/security_policy.h"
#include "client/tunnel/session.h"
#include "platform/paths.h"
#include "support/fake_sysfs.h"
#include "support/temp_tree.h"

namespace {

class HostCheckHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSysfsRoot(tree.path() + "sys");
    platform::SetStateRoot(tree.path() + "state");
    sys.Device("0:0:0:0", "scsi", "sr", "block", "sr0");
    sys.Usb("1-1", 8);  // a USB stick
    ResetSecurityPolicy();
    InstallHostCheck();
  }
  void TearDown() override {
    sessionHooks = SessionHooks{};
    recheckInterval = 0;
    platform::SetSysfsRoot("");
    platform::SetStateRoot("");
  }

  testsupport::TempTree tree;
  testsupport::FakeSysfs sys{tree.path() + "sys"};
};

// The session runs the whole check again once this many seconds have passed since the
// last one: never on every wake-up, whatever interval the policy gave.
TEST_F(HostCheckHooks, TheSessionRechecksAtMostOnceASecond) {
  const struct {
    int32_t policyInterval;
    uint32_t seconds;
  } cases[] = {
      {0, 1},
      {1, 1},
      {300, 300},
      {-1, 0xFFFFFFFFu},  // compared unsigned by the session: never again
  };
  ASSERT_NE(sessionHooks.recheckIntervalSeconds, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policyInterval);
    recheckInterval = c.policyInterval;
    EXPECT_EQ(sessionHooks.recheckIntervalSeconds(), c.seconds);
  }
}

TEST_F(HostCheckHooks, TheTeardownEnablesWhatTheSessionDisabledAndNothingElse) {
  sys.Usb("1-4", 8, "0");  // a stick the user switched off
  SetDeviceControlMask(0x6);  // CD-ROM and USB storage off
  ASSERT_EQ(SetDeviceState(securityPolicy.deviceMask), 1u);
  sys.Settle();
  ASSERT_TRUE(sys.Disabled("0:0:0:0"));
  ASSERT_TRUE(sys.Disabled("1-1"));

  ASSERT_NE(sessionHooks.setDeviceStateAll, nullptr);
  sessionHooks.setDeviceStateAll();
  sys.Settle();
  EXPECT_FALSE(sys.Disabled("0:0:0:0"));
  EXPECT_FALSE(sys.Disabled("1-1"));
  EXPECT_TRUE(sys.Disabled("1-4"));
}

}  // namespace
