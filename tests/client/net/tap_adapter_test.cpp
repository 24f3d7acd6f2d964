/*
 * Tests the TAP adapter layer: finding the adapter's GUID under the network class keys, running
 * the installer tool, opening with an IPv4 or IPv6 address, reading and writing packets, checking
 * the address, pruning routes and closing. AdapterFixture shares a state root in a temporary tree
 * and can replace the installer with a shell script that records each call in tool.calls, so
 * install paths are tested without a real driver. AdapterInNamespace instead runs the real tool
 * from the build directory against TUN interfaces in the test's network namespace, and removes the
 * adapters it made at teardown. Tests fill TunnelInfo's virtual address before each open.
 * tapDevice holds the open adapter and is null when none is open.
 */
#include "client/net/tap_adapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/core/tunnel_info.h"
#include "client/net/route_library.h"
#include "client/net/tap_installer.h"
#include "platform/ip_helper.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/thread.h"
#include "platform/tun_device.h"
#include "platform/unique_fd.h"
#include "support/client_log.h"
#include "support/ip_packets.h"
#include "support/net_sysctl.h"
#include "support/netns.h"
#include "support/process_environment.h"
#include "support/standard_error.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::Ipv4Address;

namespace {

// Lists the adapters of one family and reports whether the interface with ifIndex has a unicast
// address whose text form equals text. A failed query counts as not found. Texts are compared in
// inet_ntop's canonical form, so fd00:9::2 matches but a zero-padded spelling of the same address
// would not.
bool HasAddress(uint32_t ifIndex, int family, const std::string& text) {
  std::vector<AdapterAddresses> adapters;
  if (GetAdaptersAddresses(family, &adapters) != 0) return false;
  for (const AdapterAddresses& a : adapters) {
    if (a.IfIndex != ifIndex) continue;
    for (const UnicastAddress& u : a.Unicast) {
      // Room for any IPv6 text form plus its terminator.
      char t[65] = {};
      if (family == AF_INET) inet_ntop(AF_INET, &u.Address.Ipv4.sin_addr, t, sizeof t);
      else inet_ntop(AF_INET6, &u.Address.Ipv6.sin6_addr, t, sizeof t);
      if (text == t) return true;
    }
  }
  return false;
}

// Runs the line through the shell and returns its exit code, or -1 when the shell did not exit
// normally.
int RunShell(const std::string& line) {
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// virtualIp is cleared first and at most its size minus one bytes are copied, so the text stays
// terminated even when it is too long.
void SetVirtualIp(const char* text, uint16_t prefixLength) {
  std::memset(TunnelInfo.virtualIp, 0, sizeof TunnelInfo.virtualIp);
  std::strncpy(TunnelInfo.virtualIp, text, sizeof TunnelInfo.virtualIp - 1);
  TunnelInfo.prefixLength = prefixLength;
}

// Keeps the working directory of the test (the adapter code runs the installer tool
// relative to it) and the store root, and restores them.
class AdapterFixture : public ::testing::Test {
 protected:
  // Besides sharing the state root, this cuts the address check pause to 5 ms and puts the tool
  // wait limit back to its default, because some tests lower it.
  void SetUp() override {
    testsupport::ShareStateRoot(tree.path() + "state");
    tapAddressCheckPauseMs = 5;
    tapToolWaitLimitMs = kTapToolWaitLimitMs;
  }
  // Closes any adapter a test left open and turns masquerade answers back on, because one test
  // turns them off.
  void TearDown() override {
    TapdevClose();
    SetTapMasqueradeAnswers(true);
  }

  // A fake installer tool in the tree: it appends its arguments to "tool.calls" and
  // runs `body`.
  void FakeTool(const std::string& body) {
    // The tool is looked up as driver/tapinstall relative to the working directory. The script is
    // therefore placed there and the working directory moves to the tree; cwd restores it after
    // the test.
    RunShell("mkdir -p " + tree.path() + "driver");
    const std::string script = tree.path() + "driver/tapinstall";
    testsupport::WriteFileBytes(script, "#!/bin/sh\necho \"$@\" >> " + tree.path() +
                                            "tool.calls\n" + body + "\n");
    RunShell("chmod +x " + script);
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
  }
  // Splits tool.calls into one line per call, holding that call's arguments. A missing file gives
  // no calls, and since echo always ends with a newline, no line is lost at the end.
  std::vector<std::string> ToolCalls() {
    std::vector<std::string> lines;
    std::string text = testsupport::FileExists(tree.path() + "tool.calls")
                           ? testsupport::ReadFileBytes(tree.path() + "tool.calls")
                           : "";
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }

  testsupport::TempTree tree;
  testsupport::KeptWorkingDirectory cwd;
};

// Registry fixtures for the adapter search.
struct ClassEntry {
  std::string subkey;
  uint32_t componentType;
  std::string componentId;
  uint32_t instanceType;
  std::string instanceId;  // empty: value missing
};

// found is the value FindTapAdapterGuid must return, and guid is the text it must leave in the
// buffer.
struct SearchCase {
  const char* name;
  std::vector<ClassEntry> entries;
  uint32_t found;
  std::string guid;
};

class AdapterSearch : public AdapterFixture, public ::testing::WithParamInterface<SearchCase> {};

// Subkeys are visited in order and the first tap0901 entry wins, so FirstOfTwo gives kGuidA and
// not kGuidB. An entry is skipped when its id or GUID has a non-REG_SZ type or when the GUID is
// missing. TAP0901 still matches, so case is ignored. tap0801 and tap09011 match nothing, and the
// buffer stays empty.
TEST_P(AdapterSearch, FirstMatchingEntryWinsAndOddValuesAreSkipped) {
  for (const ClassEntry& e : GetParam().entries) {
    const std::string key = std::string(platform::kNetAdapterClassKey) + "\\" + e.subkey;
    ASSERT_EQ(RegSetValue(Hive::LocalMachine, key, "ComponentId", e.componentType,
                          {reinterpret_cast<const uint8_t*>(e.componentId.data()), e.componentId.size()}),
              0);
    if (!e.instanceId.empty()) {
      ASSERT_EQ(RegSetValue(Hive::LocalMachine, key, "NetCfgInstanceId", e.instanceType,
                            {reinterpret_cast<const uint8_t*>(e.instanceId.data()), e.instanceId.size()}),
                0);
    }
  }
  char guid[kAdapterGuidSize] = {};
  EXPECT_EQ(FindTapAdapterGuid(guid, sizeof guid), GetParam().found);
  EXPECT_EQ(std::string(guid), GetParam().guid);
}

const std::string kGuidA = "{11111111-0000-4000-8000-00000000000A}";
const std::string kGuidB = "{22222222-0000-4000-8000-00000000000B}";
const std::string kGuidC = "{33333333-0000-4000-8000-00000000000C}";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, AdapterSearch,
    ::testing::Values(
        SearchCase{"FirstOfTwo",
                   {{"0000", REG_SZ, "vmnet", REG_SZ, kGuidC},
                    {"0001", REG_SZ, "tap0901", REG_SZ, kGuidA},
                    {"0002", REG_SZ, "tap0901", REG_SZ, kGuidB}},
                   1, kGuidA},
        SearchCase{"WrongTypesSkipped",
                   {{"0000", REG_BINARY, "tap0901", REG_SZ, kGuidA},
                    {"0001", REG_SZ, "tap0901", REG_BINARY, kGuidB},
                    {"0002", REG_SZ, "tap0901", REG_SZ, ""},
                    {"0003", REG_SZ, "TAP0901", REG_SZ, kGuidC}},
                   1, kGuidC},
        SearchCase{"NoneFound",
                   {{"0000", REG_SZ, "tap0801", REG_SZ, kGuidA},
                    {"0001", REG_SZ, "tap09011", REG_SZ, kGuidB}},
                   0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake tool reports success but makes no adapter, so the search after it still finds none.
// Counting the install lines in tool.calls shows the install ran once and was not retried.
TEST_F(AdapterFixture, MissingAdapterIsInstalledOnceAndTheOpenFailsWhenItStillIsMissing) {
  testsupport::ClientLog log(tree);
  FakeTool("exit 0");  // claims success but installs nothing
  SetVirtualIp("10.9.0.2", 24);
  EXPECT_EQ(TapdevOpen(Ipv4Address("10.9.0.2"), Ipv4Address("255.255.255.0")), 0u);
  EXPECT_EQ(tapDevice, nullptr);
  int installs = 0;
  for (const std::string& call : ToolCalls()) installs += call == "install driver\\OemWin2k.inf tap0901";
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(log.Contains("TapdevOpen(): Cannot find any more devices,install a new tapdevice!"));
  // The open goes on with an empty GUID and fails at the device.
  EXPECT_TRUE(log.Contains("TapdevOpen(): Cannot open device \\\\.\\Global\\.tap: 2")) << log.Text();
}

// A nonzero exit from the install ends the open at once: the tool is called exactly once, with the
// install arguments only.
TEST_F(AdapterFixture, FailedInstallEndsTheOpenWithoutTryingFurther) {
  testsupport::ClientLog log(tree);
  FakeTool("exit 1");
  SetVirtualIp("10.9.0.2", 24);
  EXPECT_EQ(TapdevOpen(Ipv4Address("10.9.0.2"), Ipv4Address("255.255.255.0")), 0u);
  EXPECT_TRUE(log.Contains("TapdevOpen(): install tapdevice failed!"));
  EXPECT_EQ(ToolCalls(), std::vector<std::string>{"install driver\\OemWin2k.inf tap0901"});
}

struct ToolCase {
  const char* body;
  uint32_t expected;
};

// Every body is run through all three operations, and only exit 0 gives 1. exec sleep 30 replaces
// the shell with a sleep, so the tool hangs until the 300 ms limit ends it.
TEST_F(AdapterFixture, ToolSucceedsOnlyWithExitCodeZeroAndAHangingToolIsEnded) {
  const ToolCase cases[] = {{"exit 0", 1}, {"exit 3", 0}, {"exit 255", 0}, {"exec sleep 30", 0}};
  tapToolWaitLimitMs = 300;
  for (const ToolCase& c : cases) {
    FakeTool(c.body);
    EXPECT_EQ(InstallTapDriver(), c.expected) << c.body;
    EXPECT_EQ(EnableTapDevice(), c.expected) << c.body;
    EXPECT_EQ(RemoveTapDriver(), c.expected) << c.body;
  }
  // The script echoes its arguments before running the body, so even the hanging tool's last call
  // is recorded.
  EXPECT_EQ(ToolCalls().back(), "remove tap0901");
}

// "install" and "uninstall" run before the logs open: a tool that cannot run, or
// hangs, is told on the terminal.
TEST_F(AdapterFixture, AToolThatCannotRunOrHangsIsToldOnTheTerminal) {
  const std::string said = tree.path() + "stderr";
  FakeTool("exec sleep 30");
  tapToolWaitLimitMs = 300;
  {
    testsupport::StandardErrorTo terminal(said);
    EXPECT_EQ(InstallTapDriver(), 0u);
    // Deleting the script makes the next run fail to start at all, which produces the second
    // terminal line.
    ASSERT_EQ(::unlink((tree.path() + "driver/tapinstall").c_str()), 0);
    EXPECT_EQ(RemoveTapDriver(), 0u);
  }
  const std::vector<std::string> lines = testsupport::TerminalTexts(said);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "the adapter's installer tool driver/tapinstall did not end within 1 s: ended");
  EXPECT_EQ(lines[1], "cannot run the adapter's installer tool driver/tapinstall: No such file or directory");
}

TEST(StrayRoutes, OnlyRoutesOfTheAdaptersOwnNetworkAndBroadcastsAreKept) {
  const Ipv4AddressMask own{Ipv4Address("10.9.0.2"), Ipv4Address("255.255.255.0")};
  struct Row {
    const char* dest;
    const char* mask;
    bool kept;
  };
  const Row rows[] = {
      {"10.9.0.0", "255.255.255.0", true},       // own network
      {"10.9.0.2", "255.255.255.255", true},     // own address
      {"10.9.0.255", "255.255.255.255", true},   // subnet broadcast
      {"255.255.255.255", "255.255.255.255", true},
      {"224.0.0.0", "240.0.0.0", true},
      {"0.0.0.0", "0.0.0.0", false},             // a default route
      {"192.0.2.0", "255.255.255.0", false},
      {"224.0.0.0", "255.0.0.0", false},
  };
  for (const Row& r : rows) {
    MibIpForwardRow row;
    row.dwForwardDest = Ipv4Address(r.dest);
    row.dwForwardMask = Ipv4Address(r.mask);
    row.dwForwardIfIndex = 0x7FFFFFF0;  // no such interface: a deletion fails, never 0
    EXPECT_EQ(DeleteRouteUnlessLocal(row, own) == 0, r.kept) << r.dest << "/" << r.mask;
  }
}

// Namespace tests: the real installer tool and a real TUN interface.
class AdapterInNamespace : public AdapterFixture {
 protected:
  // Works from the client build directory so the real installer tool is found there.
  void SetUp() override {
    AdapterFixture::SetUp();
    REQUIRE_NETWORK_NAMESPACE();
    ASSERT_EQ(chdir(CORVANE_BINARY_DIR "/client"), 0);
    // The IPv4 tests want no IPv6 chatter of the kernel on new interfaces.
    testsupport::WriteNetSysctl("ipv6/conf/default/disable_ipv6", "1");
  }
  // Removing every adapter with the TAP hardware id after the close lets each test start with none
  // installed.
  void TearDown() override {
    AdapterFixture::TearDown();
    TapRemoveAdapters(platform::kTapHardwareId);
  }

  // Sets TunnelInfo to the address and prefix, then opens with the same address and mask. Callers
  // keep the two consistent, for example 24 with 255.255.255.0.
  uint32_t OpenIpv4(const char* address, const char* mask, uint16_t prefix) {
    SetVirtualIp(address, prefix);
    return TapdevOpen(Ipv4Address(address), Ipv4Address(mask));
  }
};

// No adapter exists beforehand, so this open installs one and then assigns the address. The
// address check then succeeds.
TEST_F(AdapterInNamespace, OpenInstallsTheAdapterAndGivesItTheAddress) {
  ASSERT_EQ(OpenIpv4("10.9.0.2", "255.255.255.0", 24), 1u);
  ASSERT_NE(tapDevice, nullptr);
  EXPECT_STREQ(tapDevice->connectionName, "Local Area Connection");
  EXPECT_EQ(tapDevice->ipv4Address, Ipv4Address("10.9.0.2"));
  EXPECT_NE(tapDevice->interfaceIndex, kUnknownInterfaceIndex);
  EXPECT_TRUE(HasAddress(tapDevice->interfaceIndex, AF_INET, "10.9.0.2"));
  EXPECT_EQ(TapdevCheckIpEffective(), 1u);
}

// The read is started first and stays pending. slot keeps kTapReadHeadroom bytes in front of where
// the packet lands.
TEST_F(AdapterInNamespace, EchoRequestWrittenToTheAdapterComesBackThroughTapdevRead) {
  ASSERT_EQ(OpenIpv4("10.9.1.2", "255.255.255.0", 24), 1u);
  Event readDone(true, false);
  std::vector<uint8_t> slot(kTapReadHeadroom + kTapReadSize);
  ASSERT_EQ(TapdevRead(slot.data(), &readDone), 1u);

  // The write comes from another thread while the read is pending, as the send thread
  // writes while the session thread reads: it completes on its own.
  auto request = testsupport::IcmpEchoRequest("10.9.1.77", "10.9.1.2", 0x5151, 7);
  uint32_t written = 0;
  std::thread writer([&] { written = TapdevWrite(request.data(), static_cast<uint32_t>(request.size())); });
  writer.join();
  EXPECT_EQ(written, 1u);

  bool replied = false;
  // Other packets may arrive first. Up to 20 reads are therefore checked for the reply to this
  // request, matched by its addresses and the identifier 0x5151, and each miss starts a new read.
  for (int i = 0; i < 20 && !replied; ++i) {
    ASSERT_TRUE(readDone.Wait(5000));
    uint32_t length = 0;
    ASSERT_EQ(TapdevReadResult(&length), 1u);
    replied = testsupport::IsIcmpEchoReply({slot.data() + kTapReadHeadroom, length}, "10.9.1.2",
                                           "10.9.1.77", 0x5151);
    if (!replied) {
      ASSERT_EQ(TapdevRead(slot.data(), &readDone), 1u);
    }
  }
  EXPECT_TRUE(replied);
  EXPECT_EQ(TapdevWriteFailures(), 0u);
}

// With an MTU above 2048 the host hands the adapter longer packets than a ring slot
// takes; the kernel would pass on their first 2048 bytes as if they were whole. They are
// dropped and counted instead, whether the pending read or the drain behind it meets
// them, and the packets around them come through unharmed.
TEST_F(AdapterInNamespace, PacketsLongerThanTheReadBufferAreDroppedAndCounted) {
  ASSERT_EQ(OpenIpv4("10.9.5.2", "255.255.255.0", 24), 1u);
  const std::string name = platform::InterfaceNameOfIndex(tapDevice->interfaceIndex);
  // An MTU of 3000 lets the host send packets larger than a read slot holds.
  ASSERT_EQ(testsupport::RunIp("link set dev " + name + " mtu 3000"), 0);
  // The oversize counter only grows, so the test compares its increase.
  const uint64_t oversize = TapdevOversizePackets();
  std::vector<uint8_t> slot(kTapReadHeadroom + kTapReadSize);
  Event readDone(true, false);
  ASSERT_EQ(TapdevRead(slot.data(), &readDone), 1u);

  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.9.5.77", &to.sin_addr);
  // Long, short, long, short: IP packets of 2528 and 128 bytes.
  for (size_t payload : {2500u, 100u, 2500u, 100u}) {
    // Each payload byte equals the payload length's low byte. The short packets are therefore
    // filled with 100, which the check at the end reads back.
    const std::vector<char> bytes(payload, static_cast<char>(payload & 0xFF));
    ASSERT_EQ(::sendto(s.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload));
  }

  // Collects one length per packet: first the pending read's result, then the drain's.
  std::vector<uint32_t> lengths;
  ASSERT_TRUE(readDone.Wait(5000));
  uint32_t first = 0;
  ASSERT_EQ(TapdevReadResult(&first), 1u);
  lengths.push_back(first);
  std::vector<std::vector<uint8_t>> drained(8, std::vector<uint8_t>(kTapReadHeadroom + kTapReadSize));
  std::vector<uint8_t*> buffers;
  for (auto& b : drained) buffers.push_back(b.data());
  uint32_t more[8] = {};
  bool failed = false;
  // Drains until four lengths are seen or 50 rounds have passed, sleeping 10 ms whenever nothing
  // was ready.
  for (int i = 0; i < 50 && lengths.size() < 4; ++i) {
    const uint32_t read = TapdevReadMany(buffers, more, &failed);
    lengths.insert(lengths.end(), more, more + read);
    if (read == 0) platform::SleepMs(10);
  }
  EXPECT_FALSE(failed);
  // A dropped packet shows as length 0 in its place, so long, short, long, short reads as 0, 128,
  // 0, 128. 128 is 100 payload bytes plus 8 of UDP and 20 of IPv4 header.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{0, 128, 0, 128}));
  EXPECT_EQ(TapdevOversizePackets() - oversize, 2u);
  const uint8_t* shortOne = drained[0].data() + kTapReadHeadroom;
  // Offset 28 is the first payload byte after the 20-byte IPv4 header and the 8-byte UDP header.
  EXPECT_EQ(shortOne[28], 100) << "the short packet came through changed";
}

// Deleting the address straight at the interface, without going through the client, turns the
// check from 1 to 0.
TEST_F(AdapterInNamespace, AddressRemovedBehindTheClientsBackIsNoticed) {
  ASSERT_EQ(OpenIpv4("10.9.2.2", "255.255.255.0", 24), 1u);
  ASSERT_EQ(TapdevCheckIpEffective(), 1u);
  ASSERT_EQ(TunDeleteIpv4Address(tapDevice->interfaceIndex, Ipv4Address("10.9.2.2")), 0);
  EXPECT_EQ(TapdevCheckIpEffective(), 0u);
}

// After the close, tapDevice is null, the address is gone, the check fails and a write returns 0.
TEST_F(AdapterInNamespace, CloseRemovesTheAddressAndTheDevice) {
  ASSERT_EQ(OpenIpv4("10.9.3.2", "255.255.255.0", 24), 1u);
  const uint32_t index = tapDevice->interfaceIndex;
  const std::string guid = tapDevice->adapterGuid;
  testsupport::ClientLog log(tree);
  TapdevClose();
  EXPECT_TRUE(log.Contains("]TAP: DHCP address released succeeded\r\n")) << log.Text();
  EXPECT_EQ(tapDevice, nullptr);
  EXPECT_FALSE(HasAddress(index, AF_INET, "10.9.3.2"));
  EXPECT_EQ(TapdevCheckIpEffective(), 0u);
  EXPECT_EQ(TapdevWrite(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
  // The device handle is closed: the adapter opens again.
  int error = -1;
  EXPECT_NE(TunDevice::Open("\\\\.\\Global\\" + guid + ".tap", &error), nullptr);
}

TEST_F(AdapterInNamespace, ForeignRoutesOnTheAdapterGoAtOpenAndItsOwnNetworkStays) {
  ASSERT_EQ(OpenIpv4("10.9.4.2", "255.255.255.0", 24), 1u);
  const std::string ifName = InterfaceNameOfIndex(tapDevice->interfaceIndex);
  TapdevClose();
  ASSERT_EQ(RunShell("ip route add 192.0.2.0/24 dev " + ifName), 0);
  ASSERT_EQ(RunShell("ip route add 198.51.100.0/24 dev lo"), 0);
  ASSERT_EQ(OpenIpv4("10.9.4.2", "255.255.255.0", 24), 1u);
  std::vector<MibIpForwardRow> table;
  ASSERT_EQ(GetIpForwardTable(&table), 0u);
  bool stray = false, ownNetwork = false, elsewhere = false;
  for (const MibIpForwardRow& r : table) {
    if (r.dwForwardDest == Ipv4Address("192.0.2.0")) stray = true;
    if (r.dwForwardDest == Ipv4Address("10.9.4.0") && r.dwForwardIfIndex == tapDevice->interfaceIndex)
      ownNetwork = true;
    if (r.dwForwardDest == Ipv4Address("198.51.100.0")) elsewhere = true;
  }
  EXPECT_FALSE(stray);
  EXPECT_TRUE(ownNetwork);
  EXPECT_TRUE(elsewhere);  // routes of other interfaces are not touched
}

// With masquerade answers off, the address lease fails and the open falls back to a static
// address, recorded in staticAddressContext. Close deletes that address.
TEST_F(AdapterInNamespace, SilentMasqueradeFallsBackToAStaticAddressThatCloseDeletes) {
  testsupport::ClientLog log(tree);
  SetTapMasqueradeAnswers(false);
  ASSERT_EQ(OpenIpv4("10.9.5.2", "255.255.255.0", 24), 1u);
  const uint32_t index = tapDevice->interfaceIndex;
  EXPECT_NE(staticAddressContext, 0u);
  EXPECT_TRUE(HasAddress(index, AF_INET, "10.9.5.2"));
  TapdevClose();
  EXPECT_FALSE(HasAddress(index, AF_INET, "10.9.5.2"));
  // The renewal that fails is followed by a release before the static address; the
  // close releases again (nothing is leased) and says so. The statuses end in the
  // letter their lines' format prints after them.
  const std::string text = log.Text();
  // Each line is searched from one past the previous match, so the lines must appear in this
  // order. The release line is listed twice and must match two separate log lines.
  size_t at = 0;
  for (const char* line : {"]TapdevOpen: DHCP failed, renewing...\r\n", "]TAP: DHCP address renew falied:121l\r\n",
                           "]TAP: DHCP address released failed:31l\r\n", "]Setting static ip address Successfully\r\n",
                           "]TAP: DHCP address released failed:31l\r\n", "]TapdevClose Realse DHCP IP failed!\r\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in\n" << text;
    ++at;
  }
}

// 2 is the status left by SetInterfaceUp(ifName, false). The second open must bring the interface
// back to 1.
TEST_F(AdapterInNamespace, DisabledAdapterIsEnabledBeforeItIsOpened) {
  ASSERT_EQ(OpenIpv4("10.9.6.2", "255.255.255.0", 24), 1u);
  const std::string ifName = InterfaceNameOfIndex(tapDevice->interfaceIndex);
  TapdevClose();
  ASSERT_EQ(SetInterfaceUp(ifName, false), 0);
  ASSERT_EQ(InterfaceAdminStatus(ifName), 2);
  ASSERT_EQ(OpenIpv4("10.9.6.2", "255.255.255.0", 24), 1u);
  EXPECT_EQ(InterfaceAdminStatus(ifName), 1);
}

class AdapterIpv6InNamespace : public AdapterInNamespace {
 protected:
  void SetUp() override {
    AdapterInNamespace::SetUp();
    // A skip in the base SetUp returns only from that function, so the rest of this setup must not
    // run.
    if (IsSkipped()) return;
    testsupport::WriteNetSysctl("ipv6/conf/default/disable_ipv6", "0");
    SetProgramFolder(CORVANE_BINARY_DIR "/client/");
    legacyMode = 0;
    // The route library is loaded from the program folder set above. The adapter is then installed
    // while IPv6 is on, so it exists with IPv6 enabled before the open.
    ASSERT_EQ(LoadRouteLibrary(), 1u);
    // Install the adapter first, so that it exists with IPv6 on.
    ASSERT_EQ(InstallTapDriver(), 1u);
  }
  void TearDown() override {
    AdapterInNamespace::TearDown();
    UnloadRouteLibrary();
  }
  // Only the family and address are set; the port and scope stay zero.
  static SockAddrInet Ipv6(const char* text) {
    SockAddrInet a{};
    a.Ipv6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.Ipv6.sin6_addr);
    return a;
  }
};

// The IPv6 open leaves ipv4Address at 0 and places the address through the route library. Close
// removes the address.
TEST_F(AdapterIpv6InNamespace, OpenSetsTheAddressThroughTheRouteLibraryAndCloseRemovesIt) {
  SetVirtualIp("fd00:9::2", 64);
  SockAddrInet address = Ipv6("fd00:9::2");
  ASSERT_EQ(TapdevOpenIpv6(&address), 1u);
  ASSERT_NE(tapDevice, nullptr);
  const uint32_t index = tapDevice->interfaceIndex;
  EXPECT_EQ(tapDevice->ipv4Address, 0u);
  EXPECT_TRUE(HasAddress(index, AF_INET6, "fd00:9::2"));
  EXPECT_EQ(TapdevCheckIpEffective(), 1u);
  TapdevClose();
  EXPECT_FALSE(HasAddress(index, AF_INET6, "fd00:9::2"));
}

// Another interface already holds fd00:a::2, added with nodad so it is usable at once. The open
// must fail, leave tapDevice null and not put the address on the adapter.
TEST_F(AdapterIpv6InNamespace, AddressHeldByAnotherAdapterFailsTheOpenWithoutAssigningIt) {
  testsupport::TunInterface other("conflict0");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(RunShell("ip link set conflict0 up && ip -6 addr add fd00:a::2/64 dev conflict0 nodad"), 0);
  SetVirtualIp("fd00:a::2", 64);
  SockAddrInet address = Ipv6("fd00:a::2");
  EXPECT_EQ(TapdevOpenIpv6(&address), 0u);
  EXPECT_EQ(tapDevice, nullptr);
  uint32_t tapIndex = 0;
  char guid[kAdapterGuidSize] = {};
  ASSERT_EQ(FindTapAdapterGuid(guid, sizeof guid), 1u);
  // The adapter still exists after the failed open. Its index is looked up from its GUID in the
  // \DEVICE\TCPIP_ form that GetAdapterIndex takes.
  ASSERT_EQ(GetAdapterIndex(std::string("\\DEVICE\\TCPIP_") + guid, &tapIndex), 0u);
  EXPECT_FALSE(HasAddress(tapIndex, AF_INET6, "fd00:a::2"));
}

}  // namespace
