/*
 * Serves IP Helper style IPv4 adapter calls from Linux interfaces. Virtual adapters are named by
 * the instance GUID found through the Tap* lookups, and other interfaces by their kernel name. One
 * process-wide ContextTable gives each (interface, address, prefix) a number. GetAdaptersInfo and
 * AddIPAddress both register numbers there, and DeleteIPAddress maps a number back to its
 * interface and address. Every call returns 0 or an error number, and output vectors are cleared
 * before they are filled.
 */
#include "platform/adapter_ip_helper.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <tuple>

#include "platform/tun_device.h"

namespace platform {
namespace {

constexpr const char* kTcpipAdapterPrefix = "\\DEVICE\\TCPIP_";

// Linux addresses have no context number: each (interface, address, prefix) seen gets
// one for the rest of the run, so that a context read from the list deletes the same
// address later.
struct ContextTable {
  std::mutex lock;
  // Both maps are kept in step under lock. Entries are never erased, so a number always names the
  // same triple.
  std::map<std::tuple<uint32_t, uint32_t, int>, uint32_t> byAddress;
  std::map<uint32_t, std::tuple<uint32_t, uint32_t, int>> byContext;
  // Numbering starts at 1 and increases, so 0 never names an address.
  uint32_t next = 1;

  uint32_t ContextOf(uint32_t ifIndex, uint32_t address, int prefix) {
    std::lock_guard g(lock);
    auto key = std::make_tuple(ifIndex, address, prefix);
    auto it = byAddress.find(key);
    // A triple seen before keeps its number. For example, the first listed address gets 1 and
    // every later listing returns 1 for it again.
    if (it != byAddress.end()) return it->second;
    uint32_t c = next++;
    byAddress[key] = c;
    byContext[c] = key;
    return c;
  }
  bool Lookup(uint32_t context, std::tuple<uint32_t, uint32_t, int>* key) {
    std::lock_guard g(lock);
    auto it = byContext.find(context);
    if (it == byContext.end()) return false;
    *key = it->second;
    return true;
  }
};

ContextTable& contexts() {
  // A function-local static, built once and thread-safely on first use and shared by all callers.
  static ContextTable t;
  return t;
}

std::string AdapterNameOf(uint32_t ifIndex, const std::string& kernelName) {
  std::string guid = TapGuidOfInterface(ifIndex);
  return guid.empty() ? kernelName : guid;
}

}  // namespace

uint32_t GetAdapterIndex(std::string_view adapterName, uint32_t* ifIndex) {
  if (!ifIndex) return kIpErrorInvalidParameter;
  // A name that yields a GUID is looked up through that adapter's kernel interface name. Any other
  // name is taken as a kernel name itself.
  std::string guid = TapGuidFromAdapterName(adapterName);
  std::string name = guid.empty() ? std::string(adapterName) : TapInterfaceName(guid);
  // Only an installed virtual adapter resolves by its GUID.
  if (!guid.empty() && (guid.front() != '{' || name.size() < 11)) return kIpErrorInvalidParameter;
  // if_nametoindex returns 0 for an unknown name, which falls through to the parameter error.
  uint32_t index = name.empty() ? 0 : if_nametoindex(name.c_str());
  if (index == 0) return kIpErrorInvalidParameter;
  *ifIndex = index;
  return kIpErrorSuccess;
}

uint32_t GetAdaptersInfo(std::vector<IpAdapterInfo>* adapters) {
  if (!adapters) return kIpErrorInvalidParameter;
  adapters->clear();
  std::vector<AdapterAddresses> all;
  uint32_t status = GetAdaptersAddresses(AF_INET, &all);
  if (status) return status;
  for (const AdapterAddresses& a : all) {
    IpAdapterInfo info;
    info.Index = a.IfIndex;
    info.AdapterName = AdapterNameOf(a.IfIndex, a.AdapterName);
    for (const UnicastAddress& u : a.Unicast) {
      // The address stays in network byte order, as read from the sockaddr.
      uint32_t address = u.Address.Ipv4.sin_addr.s_addr;
      IpAddrString s;
      s.IpAddress = DottedAddress(address);
      s.IpMask = DottedAddress(PrefixLengthToMask(u.OnLinkPrefixLength));
      s.Context = contexts().ContextOf(a.IfIndex, address, u.OnLinkPrefixLength);
      info.IpAddressList.push_back(std::move(s));
    }
    adapters->push_back(std::move(info));
  }
  return kIpErrorSuccess;
}

uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t ifIndex, uint32_t* context) {
  int prefix = MaskToPrefixLength(mask);
  // A mask that MaskToPrefixLength answers with a negative value is rejected before the kernel is
  // touched.
  if (prefix < 0 || ifIndex == 0 || !context) return kIpErrorInvalidParameter;
  int rc = TunAddIpv4Address(ifIndex, address, mask);
  if (rc != 0) return static_cast<uint32_t>(rc);
  *context = contexts().ContextOf(ifIndex, address, prefix);
  return kIpErrorSuccess;
}

uint32_t DeleteIPAddress(uint32_t context) {
  std::tuple<uint32_t, uint32_t, int> key;
  if (!contexts().Lookup(context, &key)) return kIpErrorInvalidParameter;
  // Only the interface and address are passed, and the prefix in the key is not used. The table
  // entry stays, so a later lookup of this context still succeeds.
  return static_cast<uint32_t>(TunDeleteIpv4Address(std::get<0>(key), std::get<1>(key)));
}

uint32_t GetInterfaceInfo(std::vector<IpAdapterIndexMap>* table) {
  if (!table) return kIpErrorInvalidParameter;
  table->clear();
  std::vector<AdapterAddresses> all;
  uint32_t status = GetAdaptersAddresses(AF_INET, &all);
  if (status) return status;
  for (const AdapterAddresses& a : all) {
    std::string guid = TapGuidOfInterface(a.IfIndex);
    // For example, GUID "{…}" becomes "\DEVICE\TCPIP_{…}". Interfaces without a GUID keep their
    // kernel name.
    table->push_back({a.IfIndex, guid.empty() ? a.AdapterName : kTcpipAdapterPrefix + guid});
  }
  return kIpErrorSuccess;
}

uint32_t IpReleaseAddress(const IpAdapterIndexMap& adapter) {
  // Release and renew act on the adapter's index only, and the Name field is not read.
  return static_cast<uint32_t>(TapReleaseMasquerade(adapter.Index));
}

uint32_t IpRenewAddress(const IpAdapterIndexMap& adapter) {
  return static_cast<uint32_t>(TapRenewMasquerade(adapter.Index));
}

uint32_t GetIpForwardTable(std::vector<MibIpForwardRow>* table) {
  if (!table) return kIpErrorInvalidParameter;
  table->clear();
  std::vector<MibIpForwardRow2> rows;
  uint32_t status = GetIpForwardTable2(AF_INET, &rows);
  if (status) return status;
  for (const MibIpForwardRow2& r : rows) {
    MibIpForwardRow row;
    row.dwForwardDest = r.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr;
    row.dwForwardMask = PrefixLengthToMask(r.DestinationPrefix.PrefixLength);
    row.dwForwardNextHop = r.NextHop.Ipv4.sin_addr.s_addr;
    row.dwForwardIfIndex = r.InterfaceIndex;
    // A zero next hop marks an on-link route as direct. Any other next hop makes the route
    // indirect.
    row.dwForwardType = row.dwForwardNextHop == 0 ? kIpRouteTypeDirect : kIpRouteTypeIndirect;
    row.dwForwardProto = r.Protocol;
    row.dwForwardMetric1 = r.Metric;
    // Metrics 2 to 5 have no source in the row, so they are set to all ones.
    row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 =
        0xFFFFFFFFu;
    table->push_back(row);
  }
  return kIpErrorSuccess;
}

}  // namespace platform
