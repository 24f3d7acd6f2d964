/*
 * Tests the emulated TAP adapter against the kernel inside a network namespace. TapInstallAdapter
 * or the installer tool creates the registry entries and a kernel interface. TunDevice::Open then
 * hands out one handle to it, and the device controls give it an address through the masquerade.
 * Reads follow an overlapped model: ReadFile answers pending, the Overlapped's event is set on
 * completion, and GetOverlappedResult collects the length. ReadMany and WriteMany move batches of
 * packets. ICMP echo requests sent to the interface's own address make the kernel answer back
 * through the device.
 */
#include "platform/tun_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/ip_helper.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "support/ip_packets.h"
#include "support/net_sysctl.h"
#include "support/netns.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::Ipv4Address;

namespace {

// The installer tool runs as a process of its own, so it is reached by its path in the build's
// binary folder.
const std::string kTool = std::string(CORVANE_BINARY_DIR) + "/client/driver/tapinstall";
const std::string kSetupFile = std::string(CORVANE_BINARY_DIR) + "/client/driver/OemWin2k.inf";

// The shell discards the tool's output. Any end other than a normal exit gives -1, which never
// matches the exit codes 0 and 1 the tests expect.
int RunTool(const std::string& args) {
  int status = std::system((kTool + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Searches the IPv4 adapter list for the address on that interface index, and a failed listing
// counts as absent. The address is compared with s_addr as is, so it must be in the same byte
// order as sin_addr.
bool HasAddress(uint32_t ifIndex, uint32_t address) {
  std::vector<AdapterAddresses> adapters;
  if (GetAdaptersAddresses(AF_INET, &adapters) != 0) return false;
  for (const AdapterAddresses& a : adapters) {
    for (const UnicastAddress& u : a.Unicast) {
      if (a.IfIndex == ifIndex && u.Address.Ipv4.sin_addr.s_addr == address) return true;
    }
  }
  return false;
}

// Copies each word in host memory order into consecutive four-byte slots of a zeroed 16-byte
// control payload. Callers pass at most four words.
std::array<uint8_t, 16> Words(std::initializer_list<uint32_t> words) {
  std::array<uint8_t, 16> b{};
  size_t i = 0;
  for (uint32_t w : words) {
    std::memcpy(&b[i], &w, 4);
    i += 4;
  }
  return b;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETWORK_NAMESPACE();
    // The installer tool is another process: it finds the same store.
    testsupport::ShareStateRoot(tree.path() + "state");
  }
  // Removing the adapters after each test lets the next one expect a single class key and the
  // first connection name.
  void TearDown() override { TapRemoveAdapters(kTapHardwareId); }

  // Installs one adapter, opens it and gives it address/mask through the masquerade.
  std::unique_ptr<TunDevice> OpenAddressed(const char* address, const char* mask) {
    // Fails the test, rather than returning early, when the install fails. The open that follows
    // then reports the error.
    std::string guid;
    EXPECT_EQ(TapInstallAdapter(kTapHardwareId, &guid), 0);
    // Without IPv6 the kernel sends nothing of its own on the interface.
    testsupport::WriteNetSysctl("ipv6/conf/" + TapInterfaceName(guid) + "/disable_ipv6", "1");
    int error = -1;
    // The same path form is used throughout: "\\.\Global\" followed by the adapter's GUID and
    // ".tap".
    auto dev = TunDevice::Open("\\\\.\\Global\\" + guid + ".tap", &error);
    EXPECT_EQ(error, 0);
    if (!dev) return nullptr;
    // These are the masquerade's four words, of which the address and mask come first.
    // ControlsCheckTheirPayloads shows the control needs all 16 bytes, a contiguous mask and a
    // nonzero address.
    auto masq = Words({Ipv4Address(address), Ipv4Address(mask), 0, 0xFFFFFFFFu});
    EXPECT_EQ(dev->DeviceIoControl(kTapIoctlDhcpMasq, masq, 16, nullptr), 0);
    // The media status control takes exactly four bytes; a two-byte payload is refused in
    // ControlsCheckTheirPayloads.
    auto media = Words({1});
    EXPECT_EQ(dev->DeviceIoControl(kTapIoctlSetMediaStatus, media, 4, nullptr), 0);
    return dev;
  }

  // Keeps the state folder shared with the installer tool alive for the whole test.
  testsupport::TempTree tree;
};

TEST_F(TunDeviceTest, InstallToolCreatesAdapterAndRemoveDeletesEverything) {
  // With a setup file that does not exist, the tool exits 1 and creates nothing, which is why
  // exactly one class key is expected after the real install.
  ASSERT_EQ(RunTool("install driver\\missing.inf tap0901"), 1);
  ASSERT_EQ(RunTool("install " + kSetupFile + " tap0901"), 0);

  auto classKeys = RegSubkeys(Hive::LocalMachine, platform::kNetAdapterClassKey);
  ASSERT_EQ(classKeys.size(), 1u);
  std::string classKey = std::string(platform::kNetAdapterClassKey) + "\\" + classKeys[0];
  EXPECT_EQ(RegGetString(Hive::LocalMachine, classKey, "ComponentId"), "tap0901");
  auto guid = RegGetString(Hive::LocalMachine, classKey, "NetCfgInstanceId");
  ASSERT_TRUE(guid.has_value());
  // 38 characters is the braced GUID form: 36 characters plus two braces.
  ASSERT_EQ(guid->size(), 38u);
  std::string connection = std::string(platform::kNetworkConnectionsKey) + "\\" + *guid + "\\Connection";
  EXPECT_EQ(RegGetString(Hive::LocalMachine, connection, "Name"), "Local Area Connection");
  const std::string ifName = TapInterfaceName(*guid);
  EXPECT_NE(if_nametoindex(ifName.c_str()), 0u);
  // The admin status reads 1 for up and 2 for down, as the disable and enable steps below show.
  EXPECT_EQ(InterfaceAdminStatus(ifName), 1);
  EXPECT_EQ(RegGetMultiString(Hive::LocalMachine, platform::kTcpipLinkageKey, "Bind"),
            std::vector<std::string>{"\\Device\\" + *guid});

  // Disabled behind our back: enable brings it up again.
  ASSERT_EQ(SetInterfaceUp(ifName, false), 0);
  EXPECT_EQ(InterfaceAdminStatus(ifName), 2);
  ASSERT_EQ(RunTool("enable tap0901"), 0);
  EXPECT_EQ(InterfaceAdminStatus(ifName), 1);

  // Removal must undo everything the install made: the kernel interface, the class key, the
  // connection key and the entry in the Bind list.
  ASSERT_EQ(RunTool("remove tap0901"), 0);
  EXPECT_EQ(if_nametoindex(ifName.c_str()), 0u);
  EXPECT_TRUE(RegSubkeys(Hive::LocalMachine, platform::kNetAdapterClassKey).empty());
  EXPECT_FALSE(RegKeyExists(Hive::LocalMachine, connection));
  EXPECT_EQ(RegGetMultiString(Hive::LocalMachine, platform::kTcpipLinkageKey, "Bind"), std::vector<std::string>{});
  EXPECT_EQ(RunTool("enable tap0901"), 1);  // nothing left to enable
}

TEST_F(TunDeviceTest, SecondAdapterGetsItsOwnInterfaceAndConnectionName) {
  std::string first, second;
  // The hardware id is accepted in either case, while an unknown id such as "tap0801" fails with
  // kErrorNoSuchDevice and installs nothing.
  ASSERT_EQ(TapInstallAdapter("TAP0901", &first), 0);
  ASSERT_EQ(TapInstallAdapter(kTapHardwareId, &second), 0);
  EXPECT_NE(TapInterfaceName(first), TapInterfaceName(second));
  // The second adapter's connection name takes the suffix " 2", so two adapters never share a
  // name.
  EXPECT_EQ(RegGetString(Hive::LocalMachine,
                         std::string(platform::kNetworkConnectionsKey) + "\\" + second + "\\Connection", "Name"),
            "Local Area Connection 2");
  EXPECT_EQ(TapInstallAdapter("tap0801", nullptr), kErrorNoSuchDevice);
}

TEST_F(TunDeviceTest, DevicePathOpensOnlyAnInstalledAdapterAndOnlyOnce) {
  int error = 0;
  // An empty GUID and a well-formed GUID of no installed adapter both fail with
  // kErrorFileNotFound.
  EXPECT_EQ(TunDevice::Open("\\\\.\\Global\\.tap", &error), nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(TunDevice::Open("\\\\.\\Global\\{0A0B0C0D-0000-4000-8000-000000000000}.tap", &error),
            nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);

  std::string guid;
  ASSERT_EQ(TapInstallAdapter(kTapHardwareId, &guid), 0);
  auto dev = TunDevice::Open("\\\\.\\Global\\" + guid + ".tap", &error);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->interfaceName(), TapInterfaceName(guid));
  // While one handle is open, a second open fails with kErrorSharingViolation. Only after
  // dev.reset() releases the first can the device be opened again.
  EXPECT_EQ(TunDevice::Open("\\\\.\\Global\\" + guid + ".tap", &error), nullptr);
  EXPECT_EQ(error, kErrorSharingViolation);
  dev.reset();
  EXPECT_NE(TunDevice::Open("\\\\.\\Global\\" + guid + ".tap", &error), nullptr);
}

TEST_F(TunDeviceTest, ControlsCheckTheirPayloads) {
  auto dev = OpenAddressed("10.8.0.2", "255.255.255.0");
  ASSERT_NE(dev, nullptr);
  struct Case {
    uint32_t code;
    std::array<uint8_t, 16> payload;
    uint32_t size;
    int expected;
  };
  // Each case misses one rule: a short media payload, a 12-byte masquerade, a gapped mask, a zero
  // address, an 8-byte ConfigTun, or a code the device does not know. Only the 12-byte ConfigTun
  // succeeds.
  const Case cases[] = {
      {kTapIoctlSetMediaStatus, Words({1}), 2, kErrorInvalidParameter},
      {kTapIoctlDhcpMasq, Words({Ipv4Address("10.8.0.2"), Ipv4Address("255.255.255.0"), 0, 0}), 12,
       kErrorInvalidParameter},
      {kTapIoctlDhcpMasq, Words({Ipv4Address("10.8.0.2"), Ipv4Address("255.0.255.0"), 0, 0}), 16,
       kErrorInvalidParameter},
      {kTapIoctlDhcpMasq, Words({0, Ipv4Address("255.255.255.0"), 0, 0}), 16, kErrorInvalidParameter},
      {kTapIoctlConfigTun, Words({Ipv4Address("10.8.0.2"), 0, 0}), 8, kErrorInvalidParameter},
      {kTapIoctlConfigTun, Words({Ipv4Address("10.8.0.2"), 0, 0}), 12, 0},
      {0x220004, Words({0}), 4, kErrorNotSupported},
  };
  for (const Case& c : cases) {
    // The case table is const, so each call gets its own copy of the payload.
    auto payload = c.payload;
    EXPECT_EQ(dev->DeviceIoControl(c.code, payload, c.size, nullptr), c.expected)
        << std::hex << c.code << " size " << c.size;
  }
  // Refused controls leave the configuration from OpenAddressed in place: the address stays and
  // the interface stays up.
  EXPECT_TRUE(HasAddress(dev->interfaceIndex(), Ipv4Address("10.8.0.2")));
  EXPECT_EQ(InterfaceAdminStatus(dev->interfaceName()), 1);
}

TEST_F(TunDeviceTest, EchoRequestToOwnAddressComesBackThroughPendingRead) {
  auto dev = OpenAddressed("10.8.0.2", "255.255.255.0");
  ASSERT_NE(dev, nullptr);
  Event readDone(true, false);
  std::vector<uint8_t> buffer(2048);
  Overlapped readOv{};
  readOv.hEvent = &readDone;
  // The read is started before the request is written, so the kernel's reply finds a read waiting.
  // Until a packet arrives the event stays unset.
  ASSERT_EQ(dev->ReadFile(buffer.data(), 2048, &readOv), kErrorIoPending);
  EXPECT_FALSE(readDone.IsSet());

  auto request = testsupport::IcmpEchoRequest("10.8.0.99", "10.8.0.2", 0x4242, 1);
  Overlapped writeOv{};
  ASSERT_EQ(dev->WriteFile(request.data(), static_cast<uint32_t>(request.size()), &writeOv), 0);
  uint32_t written = 0;
  // With wait set to true, GetOverlappedResult blocks until the write's length is known.
  ASSERT_EQ(dev->GetOverlappedResult(&writeOv, &written, true), 0);
  EXPECT_EQ(written, request.size());

  bool replied = false;
  // Packets other than the reply may come first. Each one re-arms the read, with up to 20 tries
  // and 5 seconds per wait.
  for (int i = 0; i < 20 && !replied; ++i) {
    ASSERT_TRUE(readDone.Wait(5000));
    uint32_t got = 0;
    ASSERT_EQ(dev->GetOverlappedResult(&readOv, &got, false), 0);
    replied = testsupport::IsIcmpEchoReply({buffer.data(), got}, "10.8.0.2", "10.8.0.99", 0x4242);
    if (!replied) {
      readOv = Overlapped{&readDone, 0, 0};
      int rc = dev->ReadFile(buffer.data(), 2048, &readOv);
      // A re-armed read may finish at once (0) when a packet is already queued, or stay pending.
      ASSERT_TRUE(rc == 0 || rc == kErrorIoPending);
    }
  }
  EXPECT_TRUE(replied);
}

int TunDeviceTestWrite(TunDevice& dev, const std::vector<uint8_t>& packet) {
  Overlapped ov{};
  return dev.WriteFile(packet.data(), static_cast<uint32_t>(packet.size()), &ov);
}

// The echo sequence number of an ICMP echo packet (20-byte IPv4 header).
uint16_t EchoSequence(const std::vector<uint8_t>& packet) {
  // Bytes 26 and 27 are the 20-byte IPv4 header plus offset 6 in the ICMP header, read big-endian.
  // A shorter packet gives 0xFFFF, which no sequence here uses.
  return packet.size() >= 28 ? static_cast<uint16_t>(packet[26] << 8 | packet[27]) : 0xFFFF;
}

TEST_F(TunDeviceTest, PacketsBehindACompletedReadAreDrainedInOrderAndNotWhileAReadIsPending) {
  auto dev = OpenAddressed("10.8.2.2", "255.255.255.0");
  ASSERT_NE(dev, nullptr);
  Event readDone(true, false);
  std::vector<uint8_t> first(2048);
  Overlapped ov{&readDone, 0, 0};
  ASSERT_EQ(dev->ReadFile(first.data(), 2048, &ov), kErrorIoPending);

  // Echo requests to the interface's own address, written together; a packet that is
  // no IP packet among them fails alone. The kernel answers each on the device.
  constexpr uint16_t kEchoes = 12;
  std::vector<std::vector<uint8_t>> requests;
  for (uint16_t i = 0; i < kEchoes; ++i) requests.push_back(testsupport::IcmpEchoRequest("10.8.2.99", "10.8.2.2", 0x4343, i));
  const std::vector<uint8_t> notIp(40, 0x00);
  std::vector<std::span<const uint8_t>> packets;
  for (uint16_t i = 0; i < kEchoes; ++i) {
    packets.emplace_back(requests[i]);
    // The non-IP packet sits at index 4, after the fourth request, so packets holds 13 entries.
    if (i == 3) packets.emplace_back(notIp);
  }
  bool written[kEchoes + 1];
  int error = 0;
  // WriteMany returns 12, the number written. It sets a nonzero error for the failed packet and
  // marks only written[4] false.
  EXPECT_EQ(dev->WriteMany(packets, written, &error), kEchoes);
  EXPECT_NE(error, 0);
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(written[i], i != 4) << "packet " << i;

  // The pending read takes the first answer; nothing is drained before it has.
  std::vector<std::vector<uint8_t>> buffers(kEchoes, std::vector<uint8_t>(2048));
  std::vector<uint8_t*> pointers;
  for (auto& b : buffers) pointers.push_back(b.data());
  uint32_t lengths[kEchoes] = {};
  ASSERT_TRUE(readDone.Wait(5000));
  uint32_t got = 0;
  ASSERT_EQ(dev->GetOverlappedResult(&ov, &got, false), 0);
  first.resize(got);
  ASSERT_TRUE(testsupport::IsIcmpEchoReply(first, "10.8.2.2", "10.8.2.99", 0x4343));
  EXPECT_EQ(EchoSequence(first), 0);

  // ReadMany returns the remaining replies in the order they were sent, so buffer i holds sequence
  // i + 1.
  uint32_t read = dev->ReadMany(pointers, 2048, lengths, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(read, kEchoes - 1u);
  for (uint32_t i = 0; i < read; ++i) {
    buffers[i].resize(lengths[i]);
    EXPECT_TRUE(testsupport::IsIcmpEchoReply(buffers[i], "10.8.2.2", "10.8.2.99", 0x4343)) << i;
    EXPECT_EQ(EchoSequence(buffers[i]), i + 1);
  }
  // Drained: nothing waits, and a pending read keeps the device to itself.
  EXPECT_EQ(dev->ReadMany(pointers, 2048, lengths, &error), 0u);
  ov = Overlapped{&readDone, 0, 0};
  // With a read pending, ReadMany takes nothing, even once the new reply is queued. The pending
  // read gets it and sets readDone.
  ASSERT_EQ(dev->ReadFile(first.data(), 2048, &ov), kErrorIoPending);
  Overlapped writeOv{};
  ASSERT_EQ(dev->WriteFile(requests[0].data(), static_cast<uint32_t>(requests[0].size()), &writeOv), 0);
  EXPECT_EQ(dev->ReadMany(pointers, 2048, lengths, &error), 0u);
  EXPECT_TRUE(readDone.Wait(5000));
}

TEST_F(TunDeviceTest, AReadWhoseEventFollowsTheDeviceCompletesWhenItsWaiterCollectsIt) {
  auto dev = OpenAddressed("10.8.3.2", "255.255.255.0");
  ASSERT_NE(dev, nullptr);
  DeviceReadEvent follows;
  std::vector<uint8_t> buffer(2048);
  Overlapped ov{&follows, 0, 0};
  ASSERT_EQ(dev->ReadFile(buffer.data(), 2048, &ov), kErrorIoPending);
  // While the read is pending, the event waits on the device's own descriptor. Waiting on the
  // event is therefore waiting for a packet.
  EXPECT_EQ(follows.fd(), dev->fd()) << "the pending read's event does not follow the device";
  uint32_t got = 0;
  // GetOverlappedResult without waiting reports kErrorIoIncomplete and leaves the event unset.
  EXPECT_EQ(dev->GetOverlappedResult(&ov, &got, false), kErrorIoIncomplete);
  EXPECT_FALSE(follows.Wait(0));

  auto request = testsupport::IcmpEchoRequest("10.8.3.99", "10.8.3.2", 0x4444, 1);
  ASSERT_EQ(TunDeviceTestWrite(*dev, request), 0);
  ASSERT_TRUE(follows.Wait(5000));
  ASSERT_EQ(dev->GetOverlappedResult(&ov, &got, false), 0);
  EXPECT_TRUE(testsupport::IsIcmpEchoReply({buffer.data(), got}, "10.8.3.2", "10.8.3.99", 0x4444));
  // After GetOverlappedResult collects the packet, the event no longer follows the device.
  EXPECT_NE(follows.fd(), dev->fd()) << "a completed read's event still follows the device";

  // A waiting collector gets the packet that comes later.
  follows.Reset();
  ov = Overlapped{&follows, 0, 0};
  ASSERT_EQ(dev->ReadFile(buffer.data(), 2048, &ov), kErrorIoPending);
  // The write comes 50 ms later, so GetOverlappedResult with wait set to true has to block until
  // the reply completes the read.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TunDeviceTestWrite(*dev, testsupport::IcmpEchoRequest("10.8.3.99", "10.8.3.2", 0x4444, 2));
  });
  EXPECT_EQ(dev->GetOverlappedResult(&ov, &got, true), 0);
  later.join();
  EXPECT_TRUE(testsupport::IsIcmpEchoReply({buffer.data(), got}, "10.8.3.2", "10.8.3.99", 0x4444));

  // A cancel ends the read and wakes its waiter through the event itself.
  follows.Reset();
  ov = Overlapped{&follows, 0, 0};
  ASSERT_EQ(dev->ReadFile(buffer.data(), 2048, &ov), kErrorIoPending);
  // CancelIo sets the event itself, so Wait(0) succeeds at once, and the collected result is
  // kErrorOperationAborted.
  dev->CancelIo();
  EXPECT_TRUE(follows.Wait(0));
  EXPECT_EQ(dev->GetOverlappedResult(&ov, &got, true), kErrorOperationAborted);
}

TEST_F(TunDeviceTest, CancelEndsThePendingReadAndSetsItsEvent) {
  auto dev = OpenAddressed("10.8.1.2", "255.255.255.0");
  ASSERT_NE(dev, nullptr);
  Event readDone(true, false);
  std::vector<uint8_t> buffer(2048);
  Overlapped ov{&readDone, 0, 0};
  ASSERT_EQ(dev->ReadFile(buffer.data(), 2048, &ov), kErrorIoPending);
  uint32_t got = 0;
  EXPECT_EQ(dev->GetOverlappedResult(&ov, &got, false), kErrorIoIncomplete);
  dev->CancelIo();
  // The event is already set right after CancelIo returns, before the result is collected.
  EXPECT_TRUE(readDone.IsSet());
  EXPECT_EQ(dev->GetOverlappedResult(&ov, &got, true), kErrorOperationAborted);
}

TEST_F(TunDeviceTest, ReleaseDropsTheLeaseAndRenewHandsItOutAgain) {
  auto dev = OpenAddressed("10.8.2.2", "255.255.255.0");
  ASSERT_NE(dev, nullptr);
  const uint32_t index = dev->interfaceIndex();
  ASSERT_TRUE(HasAddress(index, Ipv4Address("10.8.2.2")));
  // Release removes the address, and a second release fails because nothing is leased. Renew then
  // restores the address the masquerade holds.
  ASSERT_EQ(TapReleaseMasquerade(index), 0);
  EXPECT_FALSE(HasAddress(index, Ipv4Address("10.8.2.2")));
  EXPECT_NE(TapReleaseMasquerade(index), 0);  // nothing leased any more
  ASSERT_EQ(TapRenewMasquerade(index), 0);
  EXPECT_TRUE(HasAddress(index, Ipv4Address("10.8.2.2")));

  // With the masquerade's answers turned off, renew ends in kErrorSemTimeout and leaves no
  // address. Answers are turned back on before the next step.
  SetTapMasqueradeAnswers(false);
  ASSERT_EQ(TapReleaseMasquerade(index), 0);
  EXPECT_EQ(TapRenewMasquerade(index), kErrorSemTimeout);
  EXPECT_FALSE(HasAddress(index, Ipv4Address("10.8.2.2")));
  SetTapMasqueradeAnswers(true);

  // Without an open device, renew times out the same way.
  dev.reset();  // without an open device nobody answers
  EXPECT_EQ(TapRenewMasquerade(index), kErrorSemTimeout);
}

}  // namespace

// The start's check of the kernel's TUN device takes nothing else at its name: another
// device (here /dev/null's numbers), a file or a FIFO there fail it as a missing driver
// does, and the check never waits on what it opens. Run in a mount namespace of its
// own, with a folder of its own over /dev/net.
TEST(TunControl, OnlyTheTunDeviceAtItsNamePassesTheCheck) {
  // A mount namespace needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string real = TunControlPath();
  // The host's real TUN node supplies the device numbers for the first case.
  ASSERT_EQ(TunControlError(), 0) << "this host has no TUN device to compare with";
  struct stat device {};
  ASSERT_EQ(::stat(real.c_str(), &device), 0);
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;  // puts it at the name
    int error;
  } cases[] = {
      {"the TUN device's own node",
       [&](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, device.st_rdev) == 0; }, 0},
      {"another device",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, ENODEV},
      {"a file",
       [](const std::string& p) { return ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0; },
       ENODEV},
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, ENODEV},
      {"nothing", [](const std::string&) { return true; }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a forked child, so the private mounts and the node made there never reach
    // the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string folder = real.substr(0, real.rfind('/'));
      // Making "/" private keeps the tmpfs from spreading to the host. The tmpfs hides the real
      // folder, leaving the name free for the case to fill. Exit codes 77 and 78 are kept for
      // setup failures.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0)
        ::_exit(77);
      if (!c.make(real)) ::_exit(78);
      ::_exit(TunControlError());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the check ended with signal " << WTERMSIG(status);
    // Exit code 77 means the child could not get a private namespace, so the test is skipped.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_NE(WEXITSTATUS(status), 78) << "could not put it there";
    // The child's exit code is TunControlError's value, so each case compares an errno value: 0,
    // ENODEV or ENOENT.
    EXPECT_EQ(WEXITSTATUS(status), c.error) << std::strerror(WEXITSTATUS(status));
  }
}
