/*
 * Tests how the TAP adapter's DNS servers are set and cleared. On a newer reported Windows version
 * they go through netsh for each address family, on an old one through the registry NameServer
 * value, and in both cases into the system resolver file. The fixture runs in a network namespace,
 * opens a TAP device with a fixed address, and builds the registry key from the adapter's GUID.
 * TearDown closes and removes the adapter and restores the version and the server list. Each test
 * fills TunnelInfo's server list, then calls setTapInformation or TapdevSetDNS with 1 to set and 0
 * to clear.
 */
#include "client/net/adapter_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/core/tunnel_info.h"
#include "client/net/tap_adapter.h"
#include "platform/netsh.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/tun_device.h"
#include "platform/winver.h"
#include "support/ip_packets.h"
#include "support/net_sysctl.h"
#include "support/netns.h"
#include "support/client_log.h"
#include "support/private_resolver.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::Ipv4Address;

namespace {

void SetDnsServers(const std::vector<std::string>& servers) {
  // The whole table is zeroed first, so slots past the new count hold no earlier server.
  std::memset(TunnelInfo.dnsServers, 0, sizeof TunnelInfo.dnsServers);
  for (size_t i = 0; i < servers.size(); ++i)
    std::strncpy(TunnelInfo.dnsServers[i], servers[i].c_str(), 64);
  TunnelInfo.dnsCount = static_cast<int32_t>(servers.size());
}

class AdapterDns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    testsupport::ShareStateRoot(tree.path() + "state");
    ASSERT_EQ(chdir(CORVANE_BINARY_DIR "/client"), 0);
    testsupport::WriteNetSysctl("ipv6/conf/default/disable_ipv6", "1");
    tapAddressCheckPauseMs = 5;
    // 10.0.19045 is the version the netsh tests run under; the registry tests switch to 5.1.2600.
    SetReportedVersion(WindowsVersion{10, 0, 19045});
    std::strcpy(TunnelInfo.virtualIp, "10.7.0.2");
    // TapdevOpen returns 1 on success; the index and GUID are read only after it.
    ASSERT_EQ(TapdevOpen(Ipv4Address("10.7.0.2"), Ipv4Address("255.255.255.0")), 1u);
    index = tapDevice->interfaceIndex;
    nameServerKey = std::string(platform::kTcpipInterfacesKey) + "\\" + tapDevice->adapterGuid;
  }
  void TearDown() override {
    TapdevClose();
    TapRemoveAdapters(kTapHardwareId);
    SetReportedVersion(WindowsVersion{10, 0, 19045});
    SetDnsServers({});
  }
  std::string NameServer() {
    return RegGetString(Hive::LocalMachine, nameServerKey, kNameServerValue).value_or("<missing>");
  }

  testsupport::TempTree tree;
  testsupport::PrivateSystemResolver resolver{tree.path()};
  uint32_t index = 0;
  std::string nameServerKey;
  testsupport::KeptWorkingDirectory cwd;
};

TEST_F(AdapterDns, NetshSetsEachFamilyOnTheAdapterAndClearingRemovesThem) {
  struct Case {
    std::vector<std::string> servers;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
  };
  // Servers are split by family in their given order; a list with no IPv6 server expects an empty
  // IPv6 list.
  const Case cases[] = {
      {{"10.0.0.53", "fd00::53"}, {"10.0.0.53"}, {"fd00::53"}},
      {{"10.0.0.53", "10.0.0.54"}, {"10.0.0.53", "10.0.0.54"}, {}},
      {{"fd00::53", "10.0.0.54", "fd00::54"}, {"10.0.0.54"}, {"fd00::53", "fd00::54"}},
  };
  for (const Case& c : cases) {
    SetDnsServers(c.servers);
    ASSERT_EQ(setTapInformation(1), 1);
    EXPECT_EQ(NetshDnsServers(index, AF_INET), c.ipv4);
    EXPECT_EQ(NetshDnsServers(index, AF_INET6), c.ipv6);
    ASSERT_EQ(setTapInformation(0), 1);
    EXPECT_TRUE(NetshDnsServers(index, AF_INET).empty());
    EXPECT_TRUE(NetshDnsServers(index, AF_INET6).empty());
  }
}

TEST_F(AdapterDns, WithoutNetshTheRegistryValueHoldsTheIpv4ServersAndIsEmptiedAtClearing) {
  // On this older version the registry path is taken, and the value joins the IPv4 servers with
  // commas.
  SetReportedVersion(WindowsVersion{5, 1, 2600});
  SetDnsServers({"10.0.0.53", "10.0.0.54"});
  ASSERT_EQ(TapdevSetDNS(1), 1);
  EXPECT_EQ(NameServer(), "10.0.0.53,10.0.0.54");
  ASSERT_EQ(TapdevSetDNS(0), 1);
  EXPECT_EQ(NameServer(), "");
}

TEST_F(AdapterDns, Ipv6ServersTheRegistryCannotHoldAreAFailure) {
  // netsh refuses the malformed IPv6 server; the fallback keeps the IPv4 one only.
  SetDnsServers({"10.0.0.53", "fd00::zz"});
  // One server failing makes the call return 0, but the registry still gets the IPv4 one.
  EXPECT_EQ(TapdevSetDNS(1), 0);
  EXPECT_EQ(NameServer(), "10.0.0.53");

  SetReportedVersion(WindowsVersion{5, 1, 2600});
  SetDnsServers({"fd00::53"});
  // With only an IPv6 server on the old version nothing can be written: failure, and an empty
  // value.
  EXPECT_EQ(TapdevSetDNS(1), 0);
  EXPECT_EQ(NameServer(), "");
  EXPECT_EQ(TapdevSetDNS(0), 1);  // clearing still succeeds
}

// The command lines as they are run, byte for byte: a line that fails is logged whole.
TEST_F(AdapterDns, NetshLinesAreRunAsWritten) {
  const std::string idx = std::to_string(index);
  struct Case {
    const char* what;
    std::vector<std::string> servers;
    const char* connection;  // null: the adapter's own
    // flag 1 sets and 0 clears; result is TapdevSetDNS's expected return. The delete lines keep
    // two spaces before validate=no, byte for byte.
    int32_t flag;
    uint32_t result;
    std::vector<std::string> failedLines;
  } cases[] = {
      {"clearing on a connection netsh does not know",
       {"10.0.0.53"},
       "No Such Connection",
       0,
       1,
       {"netsh interface ip delete dnsservers \"No Such Connection\" all  validate=no",
        "netsh interface ipv6 delete dnsservers \"No Such Connection\" all  validate=no"}},
      {"a second server of a family gets the add line",
       {"10.0.0.53", "10.0.0.53"},
       nullptr,
       1,
       1,
       {"netsh interface ip add dnsservers " + idx + " 10.0.0.53 index=2 validate=no"}},
      {"the first server of a family gets the set line",
       {"fd00::zz"},
       nullptr,
       1,
       0,
       {"netsh interface ipv6 set dnsservers " + idx + " static fd00::zz primary validate=no"}},
  };
  // The connection name is swapped per case and put back after the loop.
  const std::string ownConnection = tapDevice->connectionName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempTree logs;
    testsupport::ClientLog log(logs);
    std::strcpy(tapDevice->connectionName, c.connection ? c.connection : ownConnection.c_str());
    SetDnsServers(c.servers);
    // Clearing an unknown connection returns 1 though both delete lines fail; the repeated
    // server's add line fails yet returns 1; the malformed IPv6 set line fails and returns 0.
    EXPECT_EQ(TapdevSetDNS(c.flag), c.result);
    for (const std::string& line : c.failedLines)
      EXPECT_TRUE(log.Contains("\"" + line + "\" returned with code 1")) << line << "\n" << log.Text();
  }
  std::strcpy(tapDevice->connectionName, ownConnection.c_str());
}

TEST_F(AdapterDns, NoServersChangeNothing) {
  // A value written beforehand must survive both calls when the list is empty.
  ASSERT_EQ(RegSetString(Hive::LocalMachine, nameServerKey, kNameServerValue, "192.0.2.1"), 0);
  SetDnsServers({});
  EXPECT_EQ(TapdevSetDNS(1), 1);
  EXPECT_EQ(TapdevSetDNS(0), 1);
  EXPECT_EQ(NameServer(), "192.0.2.1");
}

}  // namespace

// The adapter's servers reach the system's resolver first, both families, and leave it
// again when they are cleared.
TEST_F(AdapterDns, TheSystemResolverAsksTheAdaptersServersFirstWhileTheyAreSet) {
  // Setting puts a marker line, then the adapter's servers with IPv4 first, ahead of the previous
  // entries; clearing brings back the exact original bytes.
  const std::string original = "nameserver 192.0.2.53\n";
  testsupport::WriteFileBytes(resolver.ResolvConf(), original);
  SetDnsServers({"fd00::53", "10.0.0.53"});
  ASSERT_EQ(setTapInformation(1), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(resolver.ResolvConf()),
            "# corvane: a VPN session runs; the previous file comes back when it ends\n"
            "nameserver 10.0.0.53\nnameserver fd00::53\nnameserver 192.0.2.53\n");
  ASSERT_EQ(setTapInformation(0), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(resolver.ResolvConf()), original);
}
