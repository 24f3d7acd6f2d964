/*
 * Finds, installs, enables and opens the TAP virtual adapter, gives it its address, and carries
 * packets to and from it. TapdevOpen for IPv4 and TapdevOpenIpv6 both go through PrepareAdapter,
 * which creates the record tapDevice points to; any later failure releases it through
 * ReleaseRecord. IPv4 gets its address by DHCP masquerade, falling back to a renew, a release and
 * then a static address. IPv6 gets its address from the route library. Both are confirmed by
 * polling the host's adapter addresses. Reads, writes and the close share recordLock: I/O holds it
 * shared and the release holds it exclusively.
 */
#include "client/net/tap_adapter.h"

#include <arpa/inet.h>
#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <span>
#include <string>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/afd_settings.h"
#include "client/net/route_library.h"
#include "client/net/routes.h"
#include "client/net/tap_installer.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/terminal_line.h"
#include "platform/text.h"
#include "platform/thread.h"

TapDevice* tapDevice = nullptr;
std::atomic<uint32_t> tapdevMtu{1500};
std::atomic<uint32_t> tunnelPacketLimit{1500};
// Set by AddIPAddress when the static fallback runs. A nonzero value later tells TapdevClose to
// delete the adapter's addresses.
uint32_t staticAddressContext = 0;
// Read by AddressAppears as the pause before each of its checks.
uint32_t tapAddressCheckPauseMs = kAddressCheckPauseMs;

namespace {

constexpr const char* kDevicePathPrefix = "\\\\.\\Global\\";
constexpr const char* kDevicePathSuffix = ".tap";
constexpr const char* kAdapterNamePrefix = "\\DEVICE\\TCPIP_";
constexpr size_t kDevicePathSize = 260;
constexpr size_t kAdapterNameSize = 128;
// Room for any IPv4 or IPv6 text form with its terminating zero.
constexpr size_t kAddressTextSize = 65;

// Owns the record `tapDevice` points to. Writes (the send thread among them) hold the
// lock shared; the close holds it exclusively while it releases the record, so no
// write can use a record that is going away.
std::unique_ptr<TapDevice> openRecord;
std::shared_mutex recordLock;

// Totals of packets the device did not take and of reads too long to carry. Relaxed order is
// enough because they are plain counters read only as totals.
std::atomic<uint64_t> writeFailures{0};
std::atomic<uint64_t> oversizePackets{0};

// A length read with kTapReadSize: kept, or 0 for a packet too long to carry (counted).
uint32_t CarriedLength(uint32_t read) {
  if (read <= kTapMaxPacketSize) return read;
  oversizePackets.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
// Set by a batch with failures and cleared by a fully written one, so a run of failed batches logs
// a single line.
std::atomic<bool> lastWriteFailed{false};

uint32_t AdapterIndexOf(const char* guid) {
  // The adapter name is cut at its buffer's size, as the query takes it.
  std::string name = std::string(kAdapterNamePrefix) + guid;
  // Example: with the 128-byte buffer the name keeps at most 127 characters, leaving room for the
  // zero.
  if (name.size() >= kAdapterNameSize) name.resize(kAdapterNameSize - 1);
  uint32_t index = kUnknownInterfaceIndex;
  if (platform::GetAdapterIndex(name, &index) != platform::kIpErrorSuccess)
    return kUnknownInterfaceIndex;
  return index;
}

void ReleaseRecord() {
  std::unique_lock g(recordLock);
  // Pending I/O is cancelled before the record and its device are destroyed. The exclusive lock
  // first waits for every read or write holding it shared.
  if (openRecord && openRecord->deviceHandle) openRecord->deviceHandle->CancelIo();
  openRecord.reset();
  // tapDevice is cleared under the same lock, so a shared holder sees either the whole record or
  // null.
  tapDevice = nullptr;
}

// Steps shared by both opens: find (or install) the adapter, enable it when needed,
// open its device and name it. On failure nothing is left open.
uint32_t PrepareAdapter(bool ipv4, uint32_t address, uint32_t mask) {
  char guid[kAdapterGuidSize] = {};
  if (!FindTapAdapterGuid(guid, sizeof guid)) {
    LogError("TapdevOpen(): Cannot find any more devices,install a new tapdevice!");
    SetAfdDisableRawSecurity();
    if (!InstallTapDriver()) {
      LogError("TapdevOpen(): install tapdevice failed!");
      return 0;
    }
    // One installation per open: when the adapter still is not there, the device
    // open below fails on the empty GUID.
    FindTapAdapterGuid(guid, sizeof guid);
  }

  uint32_t index = AdapterIndexOf(guid);
  // An adapter without an index is treated as disabled, and so is one whose admin status reads
  // down. A failed status query leaves the adapter as it is.
  bool enable = index == kUnknownInterfaceIndex;
  if (!enable) {
    platform::MibIfRow row;
    row.dwIndex = index;
    uint32_t status = platform::GetIfEntry(&row);
    if (status != platform::kIpErrorSuccess)
      LogError("GetIfEntry return value is %d", static_cast<int>(status));
    else if (row.dwAdminStatus == platform::kIfAdminStatusDown)
      enable = true;
  }
  // The index is read again after enabling, since the one read before may have been unknown.
  if (enable && EnableTapDevice()) index = AdapterIndexOf(guid);

  {
    std::unique_lock g(recordLock);
    // The record exists before the device opens, so the failure path below can release it like any
    // other.
    openRecord = std::make_unique<TapDevice>();
    tapDevice = openRecord.get();
  }

  std::string path = std::string(kDevicePathPrefix) + guid + kDevicePathSuffix;
  // The device path is cut to 259 characters, the same way as the adapter name.
  if (path.size() >= kDevicePathSize) path.resize(kDevicePathSize - 1);
  int error = 0;
  std::unique_ptr<platform::TunDevice> device = platform::TunDevice::Open(path, &error);
  if (!device) {
    LogError("TapdevOpen(): Cannot open device %s: %d", path.c_str(), error);
    // The log's device path and number are the system's; the terminal gets the cause.
    if (const int tun = platform::TunControlError(); tun != 0)
      platform::TerminalLine(std::string("cannot open ") + platform::TunControlPath() + ": " + platform::ErrorText(tun));
    else
      platform::TerminalLine("cannot open the virtual adapter " + platform::TapInterfaceName(guid) + ": " +
                             platform::TapErrorText(error));
    ReleaseRecord();
    return 0;
  }
  LogInfo("TapdevOpen(): Success open device %s:", path.c_str());
  // The record takes ownership of the device, and from here ReleaseRecord closes it.
  tapDevice->deviceHandle = std::move(device);
  if (ipv4) {
    tapDevice->ipv4Address = address;
    tapDevice->ipv4Mask = mask;
  }
  tapDevice->interfaceIndex = index;
  platform::CopyText(std::span<char>(tapDevice->adapterGuid), guid);

  // The connection name comes from the registry, and without it the open fails. Only the IPv4 open
  // logs this.
  if (!TapdevGetName()) {
    if (ipv4) LogError("TapdevGetName error!");
    ReleaseRecord();
    return 0;
  }
  return 1;
}

// Waits up to kAddressCheckRounds pauses for the virtual address to be in effect; not
// past abort.
bool AddressAppears(platform::Waitable* abort) {
  for (int i = 0; i < kAddressCheckRounds; ++i) {
    // Each round pauses first and then checks. An abort during any pause ends the wait with false.
    if (platform::SleepUnlessSignalled(tapAddressCheckPauseMs, abort)) return false;
    if (TapdevCheckIpEffective()) return true;
  }
  return false;
}

bool IsIpv6Text(const char* text) { return std::strchr(text, ':') != nullptr; }

// The text form of an adapter address, as TunnelInfo's virtualIp is written.
void AddressText(const platform::SockAddrInet& a, char text[kAddressTextSize]) {
  text[0] = '\0';
  if (a.si_family == AF_INET) {
    // Each branch writes a zero-terminated text or leaves the empty one set above. IPv6 uses the
    // route library's formatter when it is bound and the system's otherwise.
    inet_ntop(AF_INET, &a.Ipv4.sin_addr, text, kAddressTextSize);
  } else if (a.si_family == AF_INET6) {
    if (routeLibrary.Inet_ntop)
      routeLibrary.Inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, kAddressTextSize);
    else
      inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, kAddressTextSize);
  }
}

int ControlWords(std::initializer_list<uint32_t> words, uint32_t code) {
  // Holds up to four 32-bit words copied in host order; at ends as the byte count, for example 12
  // for three words.
  uint8_t buffer[16] = {};
  size_t at = 0;
  for (uint32_t w : words) {
    std::memcpy(buffer + at, &w, 4);
    at += 4;
  }
  uint32_t returned = 0;
  // The same buffer serves as input and output with its length as both sizes. Callers treat a 0
  // return as success.
  return tapDevice->deviceHandle->DeviceIoControl(code, std::span<uint8_t>(buffer, at),
                                                  static_cast<uint32_t>(at), &returned);
}

}  // namespace

uint32_t FindTapAdapterGuid(char* guid, int size) {
  if (!guid || size <= 0) return 0;
  using namespace platform;
  std::string name;
  // Subkeys are enumerated until the call stops succeeding. The first adapter whose ComponentId
  // matches the TAP id, ignoring case, wins.
  for (uint32_t i = 0; RegEnumKey(Hive::LocalMachine, platform::kNetAdapterClassKey, i, name) == kErrorSuccess; ++i) {
    const std::string key = std::string(platform::kNetAdapterClassKey) + "\\" + name;
    auto id = RegGetValue(Hive::LocalMachine, key, "ComponentId");
    // A value of another type is skipped before its text is read.
    if (!id || id->type != REG_SZ) continue;
    auto idText = RegGetString(Hive::LocalMachine, key, "ComponentId");
    if (!idText || !EqualsIgnoreCase(*idText, kTapComponentId)) continue;
    auto instance = RegGetValue(Hive::LocalMachine, key, "NetCfgInstanceId");
    if (!instance || instance->type != REG_SZ) continue;
    auto text = RegGetString(Hive::LocalMachine, key, "NetCfgInstanceId");
    CopyText(std::span<char>(guid, static_cast<size_t>(size)), text.value_or(""));
    return 1;
  }
  return 0;
}

uint32_t TapdevGetName() {
  if (!tapDevice) return 0;
  // The Name value under Network Connections\<GUID>\Connection holds the adapter's connection
  // name.
  std::string key = std::string(platform::kNetworkConnectionsKey) + "\\" + tapDevice->adapterGuid +
                    "\\Connection";
  auto value = platform::RegGetValue(platform::Hive::LocalMachine, key, "Name");
  if (!value || value->type != platform::REG_SZ) return 0;
  auto name = platform::RegGetString(platform::Hive::LocalMachine, key, "Name");
  if (!name) return 0;
  platform::CopyText(std::span<char>(tapDevice->connectionName), *name);
  return 1;
}

uint32_t TapdevSetStatus() {
  if (!tapDevice || !tapDevice->deviceHandle) return 0;
  // CONFIG_TUN with the words 1, 0, 0 comes first, then the media status is set to 1. The first
  // failure stops the sequence.
  int rc = ControlWords({1, 0, 0}, platform::kTapIoctlConfigTun);
  if (rc != 0) {
    LogError("TapdevSetStatus(): TAP_IOCTL_CONFIG_TUN failed: %d", rc);
    return 0;
  }
  rc = ControlWords({1}, platform::kTapIoctlSetMediaStatus);
  if (rc != 0) {
    LogError("TapdevSetStatus(): TAP_IOCTL_SET_MEDIA_STATUS failed: %d", rc);
    return 0;
  }
  return 1;
}

uint32_t TapdevSetDhcpAddress(uint32_t address, uint32_t mask) {
  if (!tapDevice || !tapDevice->deviceHandle) return 0;
  // The order is fixed: CONFIG_TUN with the address; DHCP masquerade with address, mask, a zero
  // and an all-ones word; then media status 1. The first failure stops the sequence.
  int rc = ControlWords({address, 0, 0}, platform::kTapIoctlConfigTun);
  if (rc != 0) {
    LogError("TapdevSetDhcpAddress(): TAP_IOCTL_CONFIG_TUN failed: %d", rc);
    return 0;
  }
  rc = ControlWords({address, mask, 0, 0xFFFFFFFFu}, platform::kTapIoctlDhcpMasq);
  if (rc != 0) {
    LogError("TapdevSetDhcpAddress(): TAP_IOCTL_DHCP_MASQ failed: %d", rc);
    return 0;
  }
  rc = ControlWords({1}, platform::kTapIoctlSetMediaStatus);
  if (rc != 0) {
    LogError("TapdevSetDhcpAddress(): TAP_IOCTL_SET_MEDIA_STATUS failed: %d", rc);
    return 0;
  }
  return 1;
}

uint32_t GetTapInterfaceMetric() {
  // The interface metric query exists from Vista on only.
  if (legacyMode || !tapDevice) return 1;
  platform::MibIpInterfaceRow row;
  row.Family = AF_INET;
  row.InterfaceIndex = tapDevice->interfaceIndex;
  if (platform::GetIpInterfaceEntry(&row) != platform::kIpErrorSuccess) {
    LogError("pFunGetInfEntry failed!");
    return 1;
  }
  routeMetric = row.Metric;
  return 1;
}

void DeleteAdapterIpAddresses(uint32_t interfaceIndex) {
  // An unknown index has nothing to match.
  if (interfaceIndex == kUnknownInterfaceIndex) return;
  std::vector<platform::IpAdapterInfo> adapters;
  if (platform::GetAdaptersInfo(&adapters) != platform::kIpErrorSuccess) return;
  for (const platform::IpAdapterInfo& a : adapters) {
    if (a.Index != interfaceIndex) continue;
    // Every address of the matching adapter is deleted by its context. Only access denied is
    // logged; other failures pass silently.
    for (const platform::IpAddrString& s : a.IpAddressList) {
      uint32_t status = platform::DeleteIPAddress(s.Context);
      if (status == platform::kIpErrorAccessDenied)
        LogError("ERROR_ACCESS_DENIED %ld", static_cast<long>(s.Context));
    }
    // Only the first adapter with this index is handled.
    return;
  }
}

bool GetInterfaceInfoTable(std::vector<platform::IpAdapterIndexMap>* table) {
  if (platform::GetInterfaceInfo(table) != platform::kIpErrorSuccess) {
    LogError("GetInterfaceInfo #2 failed");
    return false;
  }
  return true;
}

namespace {

// Releases or renews the DHCP lease of the adapter with this index, with the log lines
// of the one or the other.
bool ChangeDhcpLease(uint32_t interfaceIndex, uint32_t (*change)(const platform::IpAdapterIndexMap&),
                     const char* failedFormat, const char* succeeded) {
  std::vector<platform::IpAdapterIndexMap> table;
  if (!GetInterfaceInfoTable(&table)) return false;
  for (const platform::IpAdapterIndexMap& entry : table) {
    if (entry.Index != interfaceIndex) continue;
    uint32_t status = change(entry);
    // A nonzero status is the failure code, logged with the caller's format.
    if (status != 0) {
      LogError(failedFormat, status);
      return false;
    }
    LogError("%s", succeeded);
    return true;
  }
  // With no adapter of this index, the result is false and nothing is logged.
  return false;
}

}  // namespace

bool TapdevReleaseDhcp(uint32_t interfaceIndex) {
  return ChangeDhcpLease(interfaceIndex, platform::IpReleaseAddress, "TAP: DHCP address released failed:%ul",
                         "TAP: DHCP address released succeeded");
}

bool TapdevRenewDhcp(uint32_t interfaceIndex) {
  return ChangeDhcpLease(interfaceIndex, platform::IpRenewAddress, "TAP: DHCP address renew falied:%ul",
                         "TAP: DHCP address renew succeeded");
}

uint32_t DeleteRouteUnlessLocal(const platform::MibIpForwardRow& row, Ipv4AddressMask own) {
  const uint32_t dest = row.dwForwardDest, mask = row.dwForwardMask;
  const uint32_t allOnes = 0xFFFFFFFFu;
  const uint32_t multicast = htonl(0xE0000000u), multicastMask = htonl(0xF0000000u);
  if ((own.mask & own.address) == (dest & mask)) return 0;          // the adapter's network
  if (own.address == (dest & mask)) return 0;                       // the adapter's address
  if (dest == (own.address | ~own.mask) && mask == allOnes) return 0;  // subnet broadcast
  if (dest == allOnes && mask == allOnes) return 0;                 // limited broadcast
  if ((dest & mask) == multicast && mask == multicastMask) return 0;  // multicast range
  return platform::DeleteIpForwardEntry(&row);
}

void TapdevDeleteStrayRoutes(uint32_t interfaceIndex, Ipv4AddressMask own) {
  std::vector<platform::MibIpForwardRow> table;
  // If there is no table, or it is empty, nothing is deleted.
  if (platform::GetIpForwardTable(&table) != platform::kIpErrorSuccess || table.empty()) return;
  for (const platform::MibIpForwardRow& row : table) {
    // Only routes on this adapter are considered, and the delete results are ignored.
    if (row.dwForwardIfIndex == interfaceIndex) DeleteRouteUnlessLocal(row, own);
  }
}

uint32_t TapdevCheckIpEffective() {
  // The family follows the text of the tunnel's virtual address: a colon means IPv6.
  const int family = IsIpv6Text(TunnelInfo.virtualIp) ? AF_INET6 : AF_INET;
  std::vector<platform::AdapterAddresses> adapters;
  uint32_t status = platform::GetAdaptersAddresses(family, &adapters);
  if (status != platform::kIpErrorSuccess) {
    LogError("TapdevCheckIpEffective Getlasterror: %d, status: %d", errno, static_cast<int>(status));
    return 0;
  }
  // The field is read up to its zero and compared as text, so both sides must use the same text
  // form.
  const std::string_view wanted = platform::FieldText(std::span<const char>(TunnelInfo.virtualIp));
  for (const platform::AdapterAddresses& a : adapters) {
    for (const platform::UnicastAddress& u : a.Unicast) {
      char text[kAddressTextSize];
      AddressText(u.Address, text);
      // Any adapter holding the address counts, not only the TAP adapter.
      if (wanted == text) return 1;
    }
  }
  return 0;
}

uint32_t IsIpUsedByOtherAdapter(uint32_t interfaceIndex, const char* address) {
  if (!address) return 0;
  std::vector<platform::AdapterAddresses> adapters;
  if (platform::GetAdaptersAddresses(AF_UNSPEC, &adapters) != platform::kIpErrorSuccess) return 0;
  for (const platform::AdapterAddresses& a : adapters) {
    // The adapter itself is skipped, so only another adapter's use counts. A failed query reports
    // no conflict.
    if (a.IfIndex == interfaceIndex) continue;
    for (const platform::UnicastAddress& u : a.Unicast) {
      char text[kAddressTextSize];
      AddressText(u.Address, text);
      if (std::strcmp(text, address) == 0) return 1;
    }
  }
  return 0;
}

uint32_t TapdevOpen(uint32_t address, uint32_t mask, platform::Waitable* abort) {
  if (!PrepareAdapter(true, address, mask)) return 0;
  if (!TapdevSetDhcpAddress(address, mask)) {
    ReleaseRecord();
    return 0;
  }
  const uint32_t index = tapDevice->interfaceIndex;
  // The fallbacks run in order: DHCP masquerade, then a renew (or a release when the renew fails),
  // then a static address. An abort between steps releases the record and returns 0.
  bool effective = AddressAppears(abort);
  // A zero-length sleep tests the abort signal without waiting.
  if (!effective && platform::SleepUnlessSignalled(0, abort)) {
    ReleaseRecord();
    return 0;
  }
  if (!effective) {
    LogError("TapdevOpen: DHCP failed, renewing...");
    if (index != kUnknownInterfaceIndex) {
      if (TapdevRenewDhcp(index))
        effective = AddressAppears(abort);
      else
        TapdevReleaseDhcp(index);
    }
  }
  if (!effective && platform::SleepUnlessSignalled(0, abort)) {
    ReleaseRecord();
    return 0;
  }
  if (!effective) {
    // Leftover addresses are removed before the static one is added. Its context is kept for the
    // close.
    DeleteAdapterIpAddresses(index);
    if (platform::AddIPAddress(address, mask, index, &staticAddressContext) !=
        platform::kIpErrorSuccess) {
      LogError("TapdevOpen(): Error when setting static ip address");
      ReleaseRecord();
      return 0;
    }
    if (!AddressAppears(abort)) {
      LogError("TapdevOpen(): Fail to Get Tapdev IfIndex");
      ReleaseRecord();
      return 0;
    }
    LogInfo("Setting static ip address Successfully");
  }
  // Routes the system put on the adapter are removed, apart from its network, address, broadcasts
  // and multicast. routeMetric then takes the adapter's metric.
  TapdevDeleteStrayRoutes(index, {address, mask});
  GetTapInterfaceMetric();
  return 1;
}

uint32_t TapdevOpenIpv6(const platform::SockAddrInet* address, platform::Waitable* abort) {
  // All three library calls used below must be bound; otherwise nothing is opened.
  if (!address || !routeLibrary.Set_static_ip || !routeLibrary.Delete_adapter_ip ||
      !routeLibrary.Delete_nonnative_route)
    return 0;
  if (!PrepareAdapter(false, 0, 0)) return 0;
  if (!TapdevSetStatus()) {
    LogError("Start virtual netcard  or CheckIpAddressOfConfict failed!");
    ReleaseRecord();
    return 0;
  }
  const uint32_t index = tapDevice->interfaceIndex;
  // Old addresses go before the conflict check, so only another adapter's use of the virtual
  // address stops the open.
  routeLibrary.Delete_adapter_ip(index);
  if (IsIpUsedByOtherAdapter(index, TunnelInfo.virtualIp)) {
    LogError("Check ip address confict");
    ReleaseRecord();
    return 0;
  }
  // Narrowed to 8 bits, which holds IPv6 prefix lengths 0 to 128.
  int32_t status = routeLibrary.Set_static_ip(index, address, static_cast<uint8_t>(TunnelInfo.prefixLength));
  if (status != 0) {
    LogError("Set static ip failed with error : %d", status);
    ReleaseRecord();
    return 0;
  }
  // The route library has waited for duplicate address detection: no pause here.
  for (int i = 0; i < kAddressCheckRounds && !platform::SleepUnlessSignalled(0, abort); ++i) {
    if (TapdevCheckIpEffective()) {
      // Once the address is in effect, the library's route clean-up runs with the address and
      // prefix length. Its result is not checked.
      routeLibrary.Delete_nonnative_route(index, TunnelInfo.virtualIp, TunnelInfo.prefixLength);
      return 1;
    }
  }
  LogError("Tapdev check ip effective failed");
  ReleaseRecord();
  return 0;
}

void TapdevClose() {
  char guid[kAdapterGuidSize] = {};
  if (!FindTapAdapterGuid(guid, sizeof guid)) LogError("TapdevClose(): Cannot find any more devices");
  // Looked up again: the record may be gone after a failed open.
  const uint32_t index = AdapterIndexOf(guid);
  // The IPv6 path removes the library's address. The IPv4 path releases the DHCP lease and, after
  // a static fallback, deletes the adapter's addresses.
  if (!legacyMode && IsIpv6Text(TunnelInfo.virtualIp)) {
    if (routeLibrary.Delete_adapter_ip) routeLibrary.Delete_adapter_ip(index);
  } else {
    if (index == kUnknownInterfaceIndex || !TapdevReleaseDhcp(index))
      LogError("TapdevClose Realse DHCP IP failed!");
    if (staticAddressContext != 0) DeleteAdapterIpAddresses(index);
  }
  // Released last; the steps above take the index from the registry, not from the record.
  ReleaseRecord();
}

uint32_t TapdevRead(uint8_t* buffer, platform::Event* event) {
  std::shared_lock g(recordLock);
  if (!tapDevice || !tapDevice->deviceHandle || !buffer) return 0;
  platform::Overlapped& ov = tapDevice->readOverlapped;
  // The overlapped record is reset and bound to the caller's event before each read. The data
  // lands after kTapReadHeadroom bytes, leaving space in front of the packet.
  ov = platform::Overlapped{};
  ov.hEvent = event;
  int rc = tapDevice->deviceHandle->ReadFile(buffer + kTapReadHeadroom, kTapReadSize, &ov);
  // Both immediate completion and a pending read count as started. TapdevReadResult then collects
  // the length.
  return rc == 0 || rc == platform::kErrorIoPending ? 1 : 0;
}

uint32_t TapdevReadResult(uint32_t* length) {
  std::shared_lock g(recordLock);
  if (!tapDevice || !tapDevice->deviceHandle) return 0;
  uint32_t bytes = 0;
  // false means no waiting, so this call belongs after the event is signalled.
  int rc = tapDevice->deviceHandle->GetOverlappedResult(&tapDevice->readOverlapped, &bytes, false);
  if (rc != 0) return 0;
  // An oversized read gives length 0 but still returns 1.
  if (length) *length = CarriedLength(bytes);
  return 1;
}

void TapdevCancelRead() {
  std::shared_lock g(recordLock);
  if (tapDevice && tapDevice->deviceHandle) tapDevice->deviceHandle->CancelIo();
}

uint32_t TapdevReadMany(std::span<uint8_t* const> buffers, uint32_t* lengths, bool* failed) {
  *failed = false;
  constexpr size_t kMaxBatch = 256;
  // Example: 300 buffers read at most 256 packets. The packet pointers are built before the lock
  // is taken.
  if (buffers.size() > kMaxBatch) buffers = buffers.first(kMaxBatch);
  uint8_t* packets[kMaxBatch];
  for (size_t i = 0; i < buffers.size(); ++i) packets[i] = buffers[i] + kTapReadHeadroom;
  std::shared_lock g(recordLock);
  if (!tapDevice || !tapDevice->deviceHandle) {
    *failed = true;
    return 0;
  }
  int error = 0;
  uint32_t read = tapDevice->deviceHandle->ReadMany(std::span<uint8_t* const>(packets, buffers.size()),
                                                    kTapReadSize, lengths, &error);
  *failed = error != 0;
  for (uint32_t i = 0; i < read; ++i) lengths[i] = CarriedLength(lengths[i]);
  return read;
}

uint32_t TapdevWrite(const uint8_t* packet, uint32_t length) {
  // The device takes a write at once: it completes before the call returns, so it needs
  // no overlapped record of its own to wait on.
  const std::span<const uint8_t> one[1] = {{packet, length}};
  return TapdevWriteMany(one, nullptr) == 1 ? 1 : 0;
}

uint32_t TapdevWriteMany(std::span<const std::span<const uint8_t>> packets, bool* written) {
  std::shared_lock g(recordLock);
  int error = 0;
  uint32_t count = 0;
  if (tapDevice && tapDevice->deviceHandle) {
    // When written is given, it gets one flag per packet.
    count = tapDevice->deviceHandle->WriteMany(packets, written, &error);
  } else {
    // No adapter (closed under a lingering send thread): every packet fails, and counts.
    for (size_t i = 0; written != nullptr && i < packets.size(); ++i) written[i] = false;
  }
  // Example: 8 packets with 5 written add 3 failures. Only the first failing batch after a success
  // logs.
  if (count < packets.size()) {
    writeFailures.fetch_add(packets.size() - count, std::memory_order_relaxed);
    if (!lastWriteFailed.exchange(true, std::memory_order_relaxed))
      LogError("%s", "TapdevWrite: Failed to write packet");
  } else if (count > 0) {
    lastWriteFailed.store(false, std::memory_order_relaxed);
  }
  return count;
}

uint64_t TapdevWriteFailures() { return writeFailures.load(std::memory_order_relaxed); }

uint64_t TapdevOversizePackets() { return oversizePackets.load(std::memory_order_relaxed); }
