/*
 * Tests reading the adapter address from a fake sysfs tree that AddAdapter builds under a
 * temporary root set with SetSysfsRoot. Each case gets a tree of its own and calls Init,
 * GetMacAddress and Release in that order; the root is set back to "" at the end so later tests do
 * not read a removed folder.
 */
#include "client/login/mac_address.h"

#include <gtest/gtest.h>

#include <string>

#include "login_test_support.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// One adapter of a case; physical adds the device folder.
struct Adapter {
  const char* name;
  int index;
  const char* mac;
  const char* operstate;
  bool physical;
  const char* carrier;
};

// Expected: the address of the physical adapter with the lowest ifindex that is up, or whose state
// is unknown but whose carrier is 1, in upper case; all-zero addresses and ones not of six bytes
// give 0. In the second case wlan0 is listed first, but enp3s0 wins with index 3.
TEST(MacAddress, IsTheFirstConnectedPhysicalAdaptersAddressInUpperCase) {
  const struct {
    const char* name;
    std::vector<Adapter> adapters;
    const char16_t* mac;  // null: none
  } cases[] = {
      {"one", {{"eth0", 2, "aa:bb:cc:dd:ee:0f", "up", true, "1"}}, u"AA:BB:CC:DD:EE:0F"},
      {"lowest index of two",
       {{"wlan0", 5, "10:20:30:40:50:60", "up", true, "1"}, {"enp3s0", 3, "0a:0b:0c:0d:0e:0f", "up", true, "1"}},
       u"0A:0B:0C:0D:0E:0F"},
      {"virtual and down ones skipped",
       {{"lo", 1, "00:00:00:00:00:00", "unknown", false, "1"},
        {"eth0", 2, "aa:aa:aa:aa:aa:aa", "down", true, "0"},
        {"br0", 3, "bb:bb:bb:bb:bb:bb", "up", false, "1"},
        {"eth1", 4, "cc:cc:cc:cc:cc:cc", "up", true, "1"}},
       u"CC:CC:CC:CC:CC:CC"},
      {"no state but a carrier", {{"eth0", 2, "de:ad:be:ef:00:01", "unknown", true, "1"}}, u"DE:AD:BE:EF:00:01"},
      {"none connected", {{"eth0", 2, "aa:bb:cc:dd:ee:ff", "down", true, "0"}}, nullptr},
      {"no address", {{"eth0", 2, "00:00:00:00:00:00", "up", true, "1"}}, nullptr},
      {"an address of another length", {{"ib0", 2, "80:00:02:08:fe:80:00:00", "up", true, "1"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempTree sysfs;
    platform::SetSysfsRoot(sysfs.path());
    for (const auto& a : c.adapters) logintest::AddAdapter(sysfs.path(), a.name, a.index, a.mac, a.operstate, a.physical, a.carrier);
    ASSERT_GE(WmiInfo::Init(), 0);
    char16_t text[kMacTextUnits] = u"untouched";
    int found = WmiInfo::GetMacAddress(text);
    WmiInfo::Release();
    EXPECT_EQ(found, c.mac ? 1 : 0);
    if (c.mac) {
      EXPECT_EQ(std::u16string(text), c.mac);
    }
  }
  platform::SetSysfsRoot("");
}

// Six units hold "AA:BB" and its terminator: the address is cut short and still counts as found.
TEST(MacAddress, ACutBufferHoldsTheStartOfTheAddress) {
  testsupport::TempTree sysfs;
  platform::SetSysfsRoot(sysfs.path());
  logintest::AddAdapter(sysfs.path(), "eth0", 2, "aa:bb:cc:dd:ee:ff", "up", true);
  char16_t text[6];
  EXPECT_EQ(WmiInfo::GetMacAddress(text), 1);
  EXPECT_EQ(std::u16string(text), u"AA:BB");
  // A root that does not exist makes Init fail with a negative value.
  platform::SetSysfsRoot(sysfs.path() + "none");
  EXPECT_LT(WmiInfo::Init(), 0);
  platform::SetSysfsRoot("");
}

}  // namespace
