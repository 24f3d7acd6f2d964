/*
 * Tests how the client rewrites each adapter's DNS values in the registry store so the local
 * relays are asked first, saves the earlier values to dns.ini, and writes them back at teardown or
 * at the next start. DnsStore gives every test its own state root and working directory.
 * AdapterDns adds a private network namespace with five adapters and seeded interface keys, then
 * snapshots the whole interfaces tree so a test can compare it exactly after a redirect and a
 * restore. The usual sequence is SetVpnDns, then RedirectDnsToLocalProxy, then either
 * RestoreDnsSettings with DeleteDnsIni, or FreeDnsRecords with RestoreDnsFromIni to model a run
 * that ended without its teardown.
 */
#include "client/net/physical_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/core/tunnel_info.h"
#include "client/net/tap_adapter.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "support/client_log.h"
#include "support/netns.h"
#include "support/private_resolver.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"
#include "support/test_names.h"

using namespace platform;

namespace {

// Tests name adapters by interface name; DnsInterfaceKey gives the path of that adapter's
// interface key.
std::string Key(const std::string& adapter) { return DnsInterfaceKey(adapter); }

// Every value under a key, by "subkey path|value name", with its type and bytes.
using Snapshot = std::map<std::string, std::string>;
// Walks the tree depth first, storing each value as "type:bytes" under "relative|name", with a
// value that cannot be read stored as type 0 and "?". The root's own values get an empty relative
// path and each level down adds "\\" and the subkey name, so two snapshots are equal only when
// every key, name, type and byte match.
void TakeSnapshot(const std::string& path, const std::string& relative, Snapshot* out) {
  for (const std::string& name : RegValueNames(Hive::LocalMachine, path)) {
    auto v = RegGetValue(Hive::LocalMachine, path, name);
    (*out)[relative + "|" + name] =
        std::to_string(v ? v->type : 0) + ":" + (v ? std::string(v->data.begin(), v->data.end()) : "?");
  }
  for (const std::string& sub : RegSubkeys(Hive::LocalMachine, path))
    TakeSnapshot(path + "\\" + sub, relative + "\\" + sub, out);
}
// Covers every adapter key seeded below, including the wireless adapter's network subkeys.
Snapshot Interfaces() {
  Snapshot s;
  TakeSnapshot(platform::kTcpipInterfacesKey, "", &s);
  return s;
}

// A value that cannot be read comes back as "<missing>", so it never compares equal to an empty
// string.
std::string Value(const std::string& keyPath, const char* name) {
  return RegGetString(Hive::LocalMachine, keyPath, name).value_or("<missing>");
}

// The hint is written only when one is given, so a key seeded without one keeps whatever hint it
// already had.
void SeedKey(const std::string& keyPath, const std::string& nameServer, const std::string& dhcpNameServer,
             const char* hint = nullptr) {
  RegSetString(Hive::LocalMachine, keyPath, "NameServer", nameServer);
  RegSetString(Hive::LocalMachine, keyPath, "DhcpNameServer", dhcpNameServer);
  if (hint) RegSetString(Hive::LocalMachine, keyPath, "DhcpNetworkHint", hint);
}

// All server slots are zeroed first so a shorter list leaves none of a longer earlier list behind;
// callers pass no more servers than TunnelInfo.dnsServers has slots, each short enough for one
// slot.
void SetVpnDns(std::vector<const char*> servers) {
  std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
  TunnelInfo.dnsCount = static_cast<int32_t>(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) std::strcpy(TunnelInfo.dnsServers[i], servers[i]);
}

// The registry store and the current directory (where "dns.ini" lives) in a
// temporary tree of the test's own.
class DnsStore : public ::testing::Test {
 protected:
  // Changing into folder puts dns.ini, which the code under test opens by its bare name, inside
  // the test's own tree.
  void SetUp() override {
    SetStateRoot(state.path());
    ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  }
  // tapDevice is cleared because in AdapterDns it points at the fixture's own TapDevice, which is
  // destroyed with the fixture.
  void TearDown() override {
    FreeDnsRecords();
    SetVpnDns({});
    tapDevice = nullptr;
  }
  std::string Ini() const { return folder.File("dns.ini"); }
  bool IniExists() const { return testsupport::FileExists(Ini()); }

  // state is declared before resolver, and folder before log, so each path exists when the member
  // built from it is constructed.
  testsupport::TempTree state, folder;
  testsupport::PrivateSystemResolver resolver{state.path()};
  testsupport::ClientLog log{folder};
  testsupport::KeptWorkingDirectory cwd;
};

// Adapters of a private network namespace, each with its interface key: an Ethernet
// adapter with a static server, one taking its servers from DHCP, one that is down,
// the virtual adapter, and a wireless adapter that remembers two networks.
class AdapterDns : public DnsStore {
 protected:
  // eth1 is the only adapter not brought up, eth0 holds a static server, eth2 two DHCP servers,
  // tap0 nothing, and wlan0 the home network's values in its key with home and cafe remembered in
  // subkeys.
  void SetUp() override {
    DnsStore::SetUp();
    REQUIRE_NETWORK_NAMESPACE();
    for (const char* name : {"eth0", "eth1", "eth2", "wlan0", "tap0"}) {
      adapters.push_back(std::make_unique<testsupport::TunInterface>(name));
      ASSERT_TRUE(adapters.back()->ok()) << name;
      if (std::string(name) != "eth1") {
        ASSERT_EQ(testsupport::RunIp(std::string("link set ") + name + " up"), 0);
      }
    }
    SeedKey(Key("eth0"), "10.1.1.1", "");
    SeedKey(Key("eth1"), "10.3.3.3", "");
    SeedKey(Key("eth2"), "", "10.2.2.2 10.2.2.3");
    SeedKey(Key("tap0"), "", "");
    SeedKey(Key("wlan0"), "", "192.168.1.1", "home");
    SeedKey(Key("wlan0") + "\\home", "", "192.168.1.1", "home");
    SeedKey(Key("wlan0") + "\\cafe", "172.16.9.9", "172.16.0.1", "cafe");
    // The virtual adapter is recognised by its interface index, so tap0's index goes into the
    // TapDevice that tapDevice points at.
    tap = std::make_unique<TapDevice>();
    tap->interfaceIndex = testsupport::InterfaceIndex("tap0");
    tapDevice = tap.get();
    // The snapshot is taken after all seeding, so it is what every restore must bring back.
    original = Interfaces();
  }

  // What the system does when the wireless adapter moves: the interface key's values go
  // to the subkey of the network left, the new network's values come into the key.
  void MoveWireless(const std::string& from, const std::string& to, const std::string& arrivingNameServer,
                    const std::string& arrivingDhcp) {
    // The key's current values are read and copied into the left network's subkey before the
    // arriving values overwrite the key; swapping the two calls would save the new network's
    // values instead.
    const std::string key = Key("wlan0");
    SeedKey(key + "\\" + from, Value(key, "NameServer"), Value(key, "DhcpNameServer"), from.c_str());
    SeedKey(key, arrivingNameServer, arrivingDhcp, to.c_str());
  }

  std::vector<std::unique_ptr<testsupport::TunInterface>> adapters;
  std::unique_ptr<TapDevice> tap;
  Snapshot original;
};

// The NameServer each up adapter is expected to hold after the redirect.
struct RedirectCase {
  std::vector<const char*> servers;
  const char* eth0;
  const char* eth2;
  const char* wlan0;
};

class RedirectTable : public AdapterDns, public ::testing::WithParamInterface<RedirectCase> {};

// Three records are kept, one each for eth0, eth2 and wlan0, the adapters that are up and not
// virtual.
TEST_P(RedirectTable, EveryUpAdapterAsksTheRelaysFirst) {
  SetVpnDns(GetParam().servers);
  EXPECT_EQ(RedirectDnsToLocalProxy(), 1);
  EXPECT_EQ(Value(Key("eth0"), "NameServer"), GetParam().eth0);
  EXPECT_EQ(Value(Key("eth2"), "NameServer"), GetParam().eth2);
  EXPECT_EQ(Value(Key("wlan0"), "NameServer"), GetParam().wlan0);
  // The adapter that is down and the virtual adapter keep their values.
  EXPECT_EQ(Value(Key("eth1"), "NameServer"), "10.3.3.3");
  EXPECT_EQ(Value(Key("tap0"), "NameServer"), "");
  EXPECT_EQ(dnsRecordCount, 3);
}

INSTANTIATE_TEST_SUITE_P(
    OneOrTwoServers, RedirectTable,
    ::testing::Values(RedirectCase{{"10.8.0.1"}, "127.0.1.1,10.1.1.1", "127.0.1.1,10.2.2.2 10.2.2.3",
                                   "127.0.1.1,192.168.1.1"},
                      RedirectCase{{"10.8.0.1", "10.8.0.2"}, "127.0.1.1,127.0.1.2,10.1.1.1",
                                   "127.0.1.1,127.0.1.2,10.2.2.2 10.2.2.3", "127.0.1.1,127.0.1.2,192.168.1.1"}),
    [](const auto& info) { return info.param.servers.size() == 1 ? "OneServer" : "TwoServers"; });

// Both an IPv6 server alone and one after an IPv4 server leave the whole tree unchanged and keep
// no record.
TEST_F(AdapterDns, Ipv6VpnDnsServerChangesNoAdapter) {
  for (auto servers : {std::vector<const char*>{"fd00::53"}, std::vector<const char*>{"10.8.0.1", "fd00::53"}}) {
    SetVpnDns(servers);
    RedirectDnsToLocalProxy();
    EXPECT_EQ(Interfaces(), original);
    EXPECT_EQ(dnsRecordCount, 0);
  }
}

TEST_F(AdapterDns, OldValuesAreInDnsIniBeforeTheRedirect) {
  SetVpnDns({"10.8.0.1"});
  RedirectDnsToLocalProxy();
  ASSERT_TRUE(IniExists());
  ASSERT_EQ(GetPrivateProfileInt("DnsNum", "num", -1, Ini()), 3);
  // Records are keyed by adapter name here because their order in the file follows dnsRecords, not
  // a fixed adapter order.
  std::map<std::string, std::vector<std::string>> saved;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    saved[GetPrivateProfileString("DnsInfo", "name" + n, "", 257, Ini())] = {
        GetPrivateProfileString("DnsInfo", "ip" + n, "", 257, Ini()),
        GetPrivateProfileString("DnsInfo", "dhcpIp" + n, "", 257, Ini()),
        GetPrivateProfileString("DnsInfo", "hint" + n, "", 257, Ini())};
  }
  EXPECT_EQ(saved["eth0"], (std::vector<std::string>{"10.1.1.1", "", ""}));
  EXPECT_EQ(saved["eth2"], (std::vector<std::string>{"", "10.2.2.2 10.2.2.3", ""}));
  EXPECT_EQ(saved["wlan0"], (std::vector<std::string>{"", "192.168.1.1", "home"}));

  // The file as it lies on disk: the count in its own section first, then the four
  // keys of each record, in the order of the records.
  std::vector<std::string> expected = {"[DnsNum]", "num=3", "[DnsInfo]"};
  for (size_t i = 0; i < dnsRecords.size(); ++i) {
    const std::string n = std::to_string(i);
    const std::string& name = dnsRecords[i]->name;
    const std::vector<std::string> values = name == "eth0"   ? std::vector<std::string>{"10.1.1.1", "", ""}
                                            : name == "eth2" ? std::vector<std::string>{"", "10.2.2.2 10.2.2.3", ""}
                                                             : std::vector<std::string>{"", "192.168.1.1", "home"};
    for (const std::string& line : {"name" + n + "=" + name, "ip" + n + "=" + values[0],
                                    "dhcpIp" + n + "=" + values[1], "hint" + n + "=" + values[2]})
      expected.push_back(line);
  }
  std::vector<std::string> lines;
  const std::string bytes = testsupport::ReadFileBytes(Ini());
  // Splits the file on CRLF and drops empty lines; when no CRLF is left, find returns npos and min
  // clamps the end to the size. For example, "[DnsNum]\r\nnum=3\r\n" gives two lines, and the
  // final at = end + 2 passes the size and ends the loop.
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = std::min(bytes.find("\r\n", at), bytes.size());
    if (end > at) lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(lines, expected) << bytes;
}

TEST_F(AdapterDns, NothingChangesWhenDnsIniCannotBeWritten) {
  // The redirect still returns 1, but with the old values not saved it changes no adapter and
  // keeps no record.
  ASSERT_EQ(::mkdir(Ini().c_str(), 0755), 0);  // a folder where the file should go
  SetVpnDns({"10.8.0.1"});
  EXPECT_EQ(RedirectDnsToLocalProxy(), 1);
  EXPECT_EQ(Interfaces(), original);
  EXPECT_EQ(dnsRecordCount, 0);
  EXPECT_TRUE(log.Contains("DNS values not saved")) << log.Text();
}

// Two servers make every redirected value differ from the original, so the equality after
// restoring proves each value was written back.
TEST_F(AdapterDns, TeardownRestoresEveryValueExactly) {
  SetVpnDns({"10.8.0.1", "10.8.0.2"});
  RedirectDnsToLocalProxy();
  ASSERT_NE(Interfaces(), original);
  RestoreDnsSettings();
  EXPECT_EQ(DeleteDnsIni(), 1);
  EXPECT_EQ(Interfaces(), original);
  EXPECT_FALSE(IniExists());
  EXPECT_EQ(dnsRecordCount, 0);
}

// Models a run that ended without its teardown: the registry stays redirected, dns.ini stays on
// disk and the wireless adapter has moved on.
TEST_F(AdapterDns, RunWithoutTeardownIsRestoredFromDnsIniAtTheNextSetUp) {
  SetVpnDns({"10.8.0.1"});
  RedirectDnsToLocalProxy();
  // The wireless adapter moved on before the run ended without its teardown.
  MoveWireless("home", "cafe", "172.16.9.9", "172.16.0.1");
  FreeDnsRecords();  // the run's memory is gone

  RestoreDnsFromIni();
  EXPECT_FALSE(IniExists());
  EXPECT_EQ(Value(Key("eth0"), "NameServer"), "10.1.1.1");
  // eth2's empty NameServer comes back empty; its DHCP servers had only been copied after the
  // relay address.
  EXPECT_EQ(Value(Key("eth2"), "NameServer"), "");
  // The saved network's values go to its subkey, the key of the present network stays.
  EXPECT_EQ(Value(Key("wlan0") + "\\home", "NameServer"), "");
  EXPECT_EQ(Value(Key("wlan0") + "\\home", "DhcpNameServer"), "192.168.1.1");
  EXPECT_EQ(Value(Key("wlan0"), "NameServer"), "172.16.9.9");
}

// eth0 holds an IPv6 server of its own; the loop runs the teardown path and then the dns.ini path,
// each from a fresh redirect, and both must write to the IPv4 interfaces tree and never create the
// IPv6 one.
TEST_F(AdapterDns, RestorePathsWriteTheKeyTheValueCameFrom) {
  SeedKey(Key("eth0"), "fd00::53", "");
  original = Interfaces();
  SetVpnDns({"10.8.0.1"});
  for (bool fromIni : {false, true}) {
    RedirectDnsToLocalProxy();
    // An IPv6 address among the adapter's own servers does not stop the redirect; only the VPN's
    // server list is checked for IPv6.
    ASSERT_EQ(Value(Key("eth0"), "NameServer"), "127.0.1.1,fd00::53");
    if (fromIni) {
      FreeDnsRecords();
      RestoreDnsFromIni();
    } else {
      RestoreDnsSettings();
      DeleteDnsIni();
    }
    EXPECT_EQ(Interfaces(), original) << (fromIni ? "from dns.ini" : "at teardown");
    EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, platform::kTcpip6InterfacesKey));
  }
}

TEST_F(AdapterDns, WirelessAdapterFollowedToANewNetworkAndBack) {
  SetVpnDns({"10.8.0.1"});
  RedirectDnsToLocalProxy();
  const std::string key = Key("wlan0");
  const std::string redirected = Value(key, "NameServer");

  // Moving to a network with no remembered subkey saves the redirected values into home's subkey
  // and brings an empty NameServer.
  MoveWireless("home", "airport", "", "10.9.9.9");
  EXPECT_EQ(CheckWirelessNetChange(), 1);
  EXPECT_TRUE(log.Contains("New Wireless Net"));
  EXPECT_EQ(Value(key, "NameServer"), "");  // the value from before the session

  // Back home the system brings its own view; the client writes what the home
  // network's subkey held when the adapter left it.
  MoveWireless("airport", "home", "", "192.168.1.1");
  CheckWirelessNetChange();
  EXPECT_TRUE(log.Contains("Wireless Net Changed"));
  // The redirected value was stored in home's subkey when the adapter left, so coming back writes
  // it to the key again.
  EXPECT_EQ(Value(key, "NameServer"), redirected);

  // A known network gets the value remembered for it.
  MoveWireless("home", "cafe", "", "172.16.0.1");
  CheckWirelessNetChange();
  EXPECT_EQ(Value(key, "NameServer"), "172.16.9.9");
}

// The saved values return to the subkey of the network that was current at the redirect, and the
// present network's key keeps its own values and hint.
TEST_F(AdapterDns, TeardownOnAnotherNetworkWritesTheSetUpNetworksSubkey) {
  SetVpnDns({"10.8.0.1"});
  RedirectDnsToLocalProxy();
  MoveWireless("home", "cafe", "172.16.9.9", "172.16.0.1");
  CheckWirelessNetChange();
  RestoreDnsSettings();
  EXPECT_EQ(Value(Key("wlan0") + "\\home", "NameServer"), "");
  EXPECT_EQ(Value(Key("wlan0") + "\\home", "DhcpNameServer"), "192.168.1.1");
  EXPECT_EQ(Value(Key("wlan0"), "NameServer"), "172.16.9.9");
  EXPECT_EQ(Value(Key("wlan0"), "DhcpNetworkHint"), "cafe");
}

// dns.ini read back without adapters of the namespace.
TEST_F(DnsStore, LeftBehindDnsIniIsWrittenBackAndDeleted) {
  // The keys start in the redirected state, and dns.ini is written by hand with the same four keys
  // per record that the redirect writes.
  SeedKey(Key("eth0"), "127.0.1.1,10.1.1.1", "");
  SeedKey(Key("wlan0"), "127.0.1.1,192.168.1.1", "192.168.1.1", "home");
  WritePrivateProfileString("DnsNum", "num", "2", Ini());
  for (auto [i, name, ip, dhcp, hint] : {std::tuple{0, "eth0", "10.1.1.1", "", ""},
                                         std::tuple{1, "wlan0", "", "192.168.1.1", "home"}}) {
    const std::string n = std::to_string(i);
    WritePrivateProfileString("DnsInfo", "name" + n, name, Ini());
    WritePrivateProfileString("DnsInfo", "ip" + n, ip, Ini());
    WritePrivateProfileString("DnsInfo", "dhcpIp" + n, dhcp, Ini());
    WritePrivateProfileString("DnsInfo", "hint" + n, hint, Ini());
  }
  // wlan0's saved hint matches the key's present hint, so its values go into the key itself,
  // unlike the run above where the adapter had moved to another network.
  RestoreDnsFromIni();
  EXPECT_EQ(Value(Key("eth0"), "NameServer"), "10.1.1.1");
  EXPECT_EQ(Value(Key("wlan0"), "NameServer"), "");
  EXPECT_EQ(Value(Key("wlan0"), "DhcpNameServer"), "192.168.1.1");
  EXPECT_FALSE(IniExists());
  // With dns.ini already removed by the restore, DeleteDnsIni has nothing to delete and returns 0.
  EXPECT_EQ(DeleteDnsIni(), 0);
}

// A record name with parent segments must not reach a key outside the adapters' keys, and a huge
// count must not stop the valid record at index 1 from being restored or the file from being
// removed.
TEST_F(DnsStore, DnsIniCannotAimAtOtherKeysOrRunAwayWithItsCount) {
  SeedKey(Key("eth0"), "127.0.1.1,10.1.1.1", "");
  RegSetString(Hive::LocalMachine, "SYSTEM\\Other", "NameServer", "keep");
  WritePrivateProfileString("DnsNum", "num", "999999999", Ini());
  WritePrivateProfileString("DnsInfo", "name0", "..\\..\\..\\..\\..\\Other", Ini());
  WritePrivateProfileString("DnsInfo", "ip0", "x", Ini());
  WritePrivateProfileString("DnsInfo", "name1", "eth0", Ini());
  WritePrivateProfileString("DnsInfo", "ip1", "10.1.1.1", Ini());
  RestoreDnsFromIni();
  EXPECT_EQ(Value("SYSTEM\\Other", "NameServer"), "keep");
  EXPECT_EQ(Value(Key("eth0"), "NameServer"), "10.1.1.1");
  EXPECT_FALSE(IniExists());
}

// Without dns.ini the restore changes nothing in the tree.
TEST_F(DnsStore, NoDnsIniRestoresNothing) {
  SeedKey(Key("eth0"), "127.0.1.1,10.1.1.1", "");
  const Snapshot before = Interfaces();
  RestoreDnsFromIni();
  EXPECT_EQ(Interfaces(), before);
}

struct FamilyCase {
  std::vector<const char*> servers;
  int32_t family;
};
class VpnDnsFamily : public ::testing::TestWithParam<FamilyCase> {
 protected:
  void TearDown() override { SetVpnDns({}); }
};
// The family follows the list: none gives -1, only IPv4 gives 0, only IPv6 gives 1, a mix in
// either order gives 2, and three servers give -1.
TEST_P(VpnDnsFamily, FollowsTheServersAddressFamilies) {
  SetVpnDns(GetParam().servers);
  EXPECT_EQ(GetVpnDnsFamily(), GetParam().family);
}
INSTANTIATE_TEST_SUITE_P(Servers, VpnDnsFamily,
                         ::testing::Values(FamilyCase{{}, -1}, FamilyCase{{"10.0.0.1"}, 0},
                                           FamilyCase{{"fd00::1"}, 1}, FamilyCase{{"10.0.0.1", "10.0.0.2"}, 0},
                                           FamilyCase{{"fd00::1", "fd00::2"}, 1},
                                           FamilyCase{{"10.0.0.1", "fd00::2"}, 2},
                                           FamilyCase{{"fd00::1", "10.0.0.2"}, 2},
                                           FamilyCase{{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, -1}),
                         [](const auto& info) {
                           // Servers are joined with spaces, or "None" for an empty list, and
                           // CaseName turns that into the test's name.
                           std::string servers = info.param.servers.empty() ? "None" : "";
                           for (const char* s : info.param.servers) servers += (servers.empty() ? "" : " ") + std::string(s);
                           return testsupport::CaseName({servers});
                         });

}  // namespace

// A value the saved records cannot hold whole would come back cut or empty after the
// session: such an adapter is not redirected, and the others are.
TEST_F(AdapterDns, AnAdapterWithAValueLongerThan256CharactersIsLeftAlone) {
  std::string longList;
  while (longList.size() <= 256) longList += "10.9.9." + std::to_string(longList.size() % 250) + ",";
  // Each case puts the long list in one value: eth0's NameServer, eth0's DhcpNameServer, or the
  // NameServer remembered for wlan0's cafe network.
  struct Case {
    const char* name;
    std::string keyPath;
    const char* valueName;
  } cases[] = {
      {"NameServer", Key("eth0"), "NameServer"},
      {"DhcpNameServer", Key("eth0"), "DhcpNameServer"},
      {"ANetworksNameServer", Key("wlan0") + "\\cafe", "NameServer"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetString(Hive::LocalMachine, c.keyPath, c.valueName, longList), 0);
    // The snapshot is taken after the long value is written, so the restore must bring that value
    // back whole as well.
    const Snapshot before = Interfaces();
    SetVpnDns({"10.8.0.1"});
    RedirectDnsToLocalProxy();
    const std::string adapter = c.keyPath == Key("eth0") ? "eth0" : "wlan0";
    // Only the adapter holding the long value is left out, so two of the three usual records
    // remain.
    EXPECT_EQ(dnsRecordCount, 2) << c.name;
    EXPECT_TRUE(log.Contains(adapter + " holds a DNS value longer than 256 characters")) << c.name;
    RestoreDnsSettings();
    DeleteDnsIni();
    EXPECT_EQ(Interfaces(), before) << c.name << ": every value is back whole";
    // Resetting eth0 and the cafe subkey leaves exactly one long value in place for the next case.
    SeedKey(Key("eth0"), "10.1.1.1", "");
    SeedKey(Key("wlan0") + "\\cafe", "172.16.9.9", "172.16.0.1", "cafe");
  }
}

// The host's programs ask the system's resolver, not the registry store: it follows
// the redirected values while the session runs and has its own back afterwards.
TEST_F(AdapterDns, TheSystemResolverFollowsTheRedirectedAdapters) {
  // The resolver file starts with a search line and one server of its own.
  const std::string original = "search corp.example\nnameserver 192.0.2.53\n";
  testsupport::WriteFileBytes(resolver.ResolvConf(), original);
  SetVpnDns({"10.8.0.1", "10.8.0.2"});
  RedirectDnsToLocalProxy();
  const std::string connected = testsupport::ReadFileBytes(resolver.ResolvConf());
  std::vector<std::string> servers;
  // Takes each "nameserver " line from the 11 characters after its start up to its newline.
  for (size_t at = connected.find("nameserver "); at != std::string::npos;
       at = connected.find("nameserver ", at + 1))
    servers.push_back(connected.substr(at + 11, connected.find('\n', at) - at - 11));
  // Relay addresses come first, then each redirected adapter's old servers one per line, with
  // eth2's space-separated pair split in two, then the file's own server last.
  EXPECT_EQ(servers, (std::vector<std::string>{"127.0.1.1", "127.0.1.2", "10.1.1.1", "10.2.2.2", "10.2.2.3",
                                               "192.168.1.1", "192.0.2.53"}))
      << connected;
  EXPECT_NE(connected.find("search corp.example\n"), std::string::npos);
  RestoreDnsSettings();
  // After the restore the file must match its starting bytes exactly.
  EXPECT_EQ(testsupport::ReadFileBytes(resolver.ResolvConf()), original);
}
