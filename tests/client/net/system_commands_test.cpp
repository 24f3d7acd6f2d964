/*
 * Tests ExecSysCmd, which runs a command line and returns 1 for exit code 0 and 0 for anything
 * else, and RegSetHklmString. Both run against a per-test store and log. The NetshOnAdapter
 * fixture adds a TUN interface in the test's network namespace. It also adds a connection entry in
 * the store naming that interface tap0, so netsh lines can address the adapter either by name or
 * by interface index. DNS servers end up as comma-joined NameServer strings under per-family
 * interface keys, and addresses are checked through ip output.
 */
#include "client/net/system_commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/netsh.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/text.h"
#include "support/client_log.h"
#include "support/netns.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::ClientLog;
using testsupport::IpOutput;
using testsupport::RunIp;
using testsupport::TempTree;

namespace {

class SystemCommands : public ::testing::Test {
 protected:
  // Only the store root is redirected; each test opens its own ClientLog on logs.
  void SetUp() override { SetStateRoot(state.path()); }
  TempTree state;
  TempTree logs;
};

// The result is 1 only for a zero exit code. A nonzero code, a program that cannot be started and
// an empty line all give 0.
TEST_F(SystemCommands, ExitCodeDecidesTheResult) {
  ClientLog log(logs);
  EXPECT_EQ(ExecSysCmd("true"), 1);
  EXPECT_EQ(ExecSysCmd("sh -c \"exit 3\""), 0);
  // The log quotes the line as given, inner quotes included, followed by the exit code.
  EXPECT_TRUE(log.Contains("\"sh -c \"exit 3\"\" returned with code 3")) << log.Text();
  EXPECT_EQ(ExecSysCmd("/nonexistent/program --flag"), 0);
  EXPECT_TRUE(log.Contains("ExecSysCmd(): cannot execute cmd: /nonexistent/program --flag"));
  EXPECT_EQ(ExecSysCmd(""), 0);
}

// The command buffer holds 259 UTF-16 units: a longer line is refused whole, never
// cut and run as another command.
TEST_F(SystemCommands, ALineLongerThan259UnitsIsRefusedAndNotRun) {
  // Each case builds a line that touches a marker file and pads the line to the given UTF-16
  // length. At 259 units the line runs; at 260 it is refused.
  struct Case {
    const char* name;
    size_t units;
    const char* padding;  // one UTF-16 unit each
    bool runs;
  } cases[] = {
      {"Ascii259", 259, "a", true},
      {"Ascii260", 260, "a", false},
      {"Chinese259", 259, "\xE6\xB1\x89", true},  // three bytes, one unit
      {"Chinese260", 260, "\xE6\xB1\x89", false},
  };
  for (const Case& c : cases) {
    // The marker sits in the logs tree, so its presence proves the shell actually ran the line.
    const std::string marker = logs.File(std::string(c.name) + ".ran");
    // The padding is appended to the trailing word, which sh -c takes as $0. The touched path
    // therefore stays the same whatever the length.
    std::string line = "sh -c \"touch " + marker + "\" x";
    // The count starts from the byte length of the prefix, and each padding piece adds one unit
    // whatever its bytes. The ASSERT below confirms the total.
    size_t units = line.size();
    while (units < c.units) {
      line += c.padding;
      ++units;
    }
    ASSERT_EQ(Utf16Length(line), c.units) << c.name;
    TempTree caseLogs;
    ClientLog log(caseLogs);
    // A refused line returns 0 and is logged as not executable, the same as a missing program.
    EXPECT_EQ(ExecSysCmd(line), c.runs ? 1 : 0) << c.name;
    EXPECT_EQ(testsupport::FileExists(marker), c.runs) << c.name;
    EXPECT_EQ(log.Contains("ExecSysCmd(): cannot execute cmd: sh -c"), !c.runs) << c.name;
  }
}

// The cases are an unknown form, an unknown interface family, an index that matches no interface,
// a name that matches no adapter and a bare netsh. Each ends with exit code 1, which ExecSysCmd
// logs and returns as 0.
TEST_F(SystemCommands, UnknownNetshFormsFailWithCodeOne) {
  ClientLog log(logs);
  for (const char* line : {"netsh wlan show profiles", "netsh interface ip show config",
                           "netsh interface ipx set dnsservers 1 static 10.0.0.53 primary",
                           "netsh interface ip set dnsservers 999999 static 10.0.0.53 primary validate=no",
                           "netsh interface ip set dnsservers \"No Such Adapter\" static 10.0.0.53",
                           "netsh"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ExecSysCmd(line), 0);
    EXPECT_TRUE(log.Contains(std::string("\"") + line + "\" returned with code 1")) << log.Text();
  }
}

// RegSetHklmString returns 1 after writing exactly the given number of bytes as REG_SZ to an
// existing key, and 0 on any failure.
TEST_F(SystemCommands, HklmStringIsWrittenWithExactlyTheGivenSize) {
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{X}";
  ASSERT_EQ(RegCreateKey(Hive::LocalMachine, key), 0);
  ClientLog log(logs);
  const std::string servers = "10.0.0.53,10.0.0.54";
  // The size passed excludes any terminator, and the value read back holds exactly those bytes.
  EXPECT_EQ(RegSetHklmString(key, "NameServer", servers.c_str(), static_cast<uint32_t>(servers.size())), 1);
  auto v = RegGetValue(Hive::LocalMachine, key, "NameServer");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, REG_SZ);
  EXPECT_EQ(std::string(v->data.begin(), v->data.end()), servers);

  // A size of zero stores an empty value; it does not remove the value.
  EXPECT_EQ(RegSetHklmString(key, "NameServer", "", 0), 1);
  v = RegGetValue(Hive::LocalMachine, key, "NameServer");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->data.empty());

  // For a key that does not exist, opening fails, the code and subkey are logged, and the key is
  // not created.
  EXPECT_EQ(RegSetHklmString("SYSTEM\\NoSuchKey", "NameServer", "x", 1), 0);
  EXPECT_TRUE(log.Contains("RegOpenKeyEx failed with 2,subKey is SYSTEM\\NoSuchKey"));
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, "SYSTEM\\NoSuchKey")) << "missing keys are not made";
  // A null subkey, value name or data pointer each makes the call return 0.
  EXPECT_EQ(RegSetHklmString(nullptr, "NameServer", "x", 1), 0);
  EXPECT_EQ(RegSetHklmString(key, nullptr, "x", 1), 0);
  EXPECT_EQ(RegSetHklmString(key, "NameServer", nullptr, 4), 0);
}

// The netsh lines of the adapter's DNS servers and addresses, carried out on a TUN
// interface in a namespace of the test's own.
class NetshOnAdapter : public SystemCommands {
 protected:
  // Creates tap0 in the test's namespace and brings it up. It then names the store's connection
  // entry tap0 so netsh lines can find the adapter by name; index keeps the decimal interface
  // index for the lines that use it instead.
  void SetUp() override {
    SystemCommands::SetUp();
    REQUIRE_NETWORK_NAMESPACE();
    tun = std::make_unique<testsupport::TunInterface>("tap0");
    ASSERT_TRUE(tun->ok());
    ASSERT_EQ(RunIp("link set tap0 up"), 0);
    index = std::to_string(tun->index());
    RegSetString(Hive::LocalMachine, std::string(platform::kNetworkConnectionsKey) + "\\" + kGuid + "\\Connection",
                 "Name", "tap0");
  }
  static std::string Servers(const char* root) {
    return RegGetString(Hive::LocalMachine, std::string(root) + "\\" + kGuid, "NameServer").value_or("<none>");
  }
  // Ties the connection entry written in SetUp to the per-family interface keys that Servers
  // reads.
  static constexpr const char* kGuid = "{6C9E1A2B-3D4F-4A5B-8C7D-9E0F1A2B3C4D}";
  std::unique_ptr<testsupport::TunInterface> tun;
  std::string index;
};

TEST_F(NetshOnAdapter, DnsServersAreSetAddedAndClearedPerFamily) {
  ClientLog log(logs);
  EXPECT_EQ(ExecSysCmd("netsh interface ip delete dnsservers \"tap0\" all  validate=no"), 1);
  EXPECT_EQ(ExecSysCmd("netsh interface ipv6 delete dnsservers \"tap0\" all  validate=no"), 1);
  EXPECT_EQ(ExecSysCmd("netsh interface ip set dnsservers " + index + " static 10.0.0.53 primary validate=no"), 1);
  EXPECT_EQ(ExecSysCmd("netsh interface ip add dnsservers " + index + " 10.0.0.54 index=2 validate=no"), 1);
  EXPECT_EQ(ExecSysCmd("netsh interface ipv6 set dnsservers " + index + " static 2001:db8::53 primary validate=no"), 1);
  EXPECT_EQ(Servers(platform::kTcpipInterfacesKey), "10.0.0.53,10.0.0.54");
  EXPECT_EQ(Servers(platform::kTcpip6InterfacesKey), "2001:db8::53");
  EXPECT_EQ(NetshDnsServers(tun->index(), AF_INET), (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));

  // A server of the other family, or a second copy, is refused.
  EXPECT_EQ(ExecSysCmd("netsh interface ip add dnsservers " + index + " 2001:db8::54 index=2 validate=no"), 0);
  // A duplicate add fails as well, and the stored list stays unchanged.
  EXPECT_EQ(ExecSysCmd("netsh interface ip add dnsservers " + index + " 10.0.0.54 index=2 validate=no"), 0);
  EXPECT_EQ(Servers(platform::kTcpipInterfacesKey), "10.0.0.53,10.0.0.54");

  // Deleting all servers for ip leaves an empty string, not a missing value, and does not touch
  // the IPv6 list.
  EXPECT_EQ(ExecSysCmd("netsh interface ip delete dnsservers \"tap0\" all  validate=no"), 1);
  EXPECT_EQ(Servers(platform::kTcpipInterfacesKey), "");
  EXPECT_EQ(Servers(platform::kTcpip6InterfacesKey), "2001:db8::53");
}

TEST_F(NetshOnAdapter, AddressesAreAddedReplacedAndDeleted) {
  EXPECT_EQ(ExecSysCmd("netsh interface ip set address \"tap0\" static 10.8.0.2 255.255.255.0"), 1);
  EXPECT_NE(IpOutput("-4 -o addr show dev tap0").find("10.8.0.2/24"), std::string::npos);
  EXPECT_EQ(ExecSysCmd("netsh interface ip set address tap0 static 10.9.0.2 255.255.0.0"), 1);
  const std::string v4 = IpOutput("-4 -o addr show dev tap0");
  EXPECT_NE(v4.find("10.9.0.2/16"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("10.8.0.2"), std::string::npos) << v4;

  EXPECT_EQ(ExecSysCmd("netsh interface ipv6 add address " + index + " 2001:db8:5::2/64"), 1);
  EXPECT_NE(IpOutput("-6 -o addr show dev tap0").find("2001:db8:5::2/64"), std::string::npos);
  EXPECT_EQ(ExecSysCmd("netsh interface ipv6 delete address tap0 2001:db8:5::2"), 1);
  EXPECT_EQ(IpOutput("-6 -o addr show dev tap0").find("2001:db8:5::2"), std::string::npos);

  EXPECT_EQ(ExecSysCmd("netsh interface ip set address tap0 static 10.9.0.2 255.0.255.0"), 0);
  EXPECT_EQ(ExecSysCmd("netsh interface ipv6 delete address tap0 2001:db8:5::2"), 0);
}

}  // namespace
