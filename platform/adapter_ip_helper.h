#pragma once
// IP Helper's adapter calls of the IPv4 kind that the virtual adapter's code makes:
// adapter index by adapter name, the adapter information list with its address
// contexts, adding and deleting an IPv4 address by context, the interface name table,
// DHCP release and renew, and the IPv4 route table. Results are the system's error
// numbers (0 success). Adapter names of the virtual adapters are
// "\DEVICE\TCPIP_{GUID}" and resolve through their registry entry; other interfaces
// go by their kernel name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_helper.h"

namespace platform {

constexpr uint32_t kIpErrorInsufficientBuffer = 122;

uint32_t GetAdapterIndex(std::string_view adapterName, uint32_t* ifIndex);

struct IpAddrString {
  std::string IpAddress;  // dotted decimal
  std::string IpMask;     // dotted decimal
  uint32_t Context = 0;   // names the address for DeleteIPAddress
};
struct IpAdapterInfo {
  uint32_t Index = 0;
  std::string AdapterName;  // the instance GUID of a virtual adapter, else the kernel name
  std::vector<IpAddrString> IpAddressList;
};
uint32_t GetAdaptersInfo(std::vector<IpAdapterInfo>* adapters);

// Adds address/mask (network byte order) to the interface; *context names it.
uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t ifIndex, uint32_t* context);
uint32_t DeleteIPAddress(uint32_t context);

struct IpAdapterIndexMap {
  uint32_t Index = 0;
  std::string Name;  // "\DEVICE\TCPIP_{GUID}" for a virtual adapter, else the kernel name
};
uint32_t GetInterfaceInfo(std::vector<IpAdapterIndexMap>* table);
uint32_t IpReleaseAddress(const IpAdapterIndexMap& adapter);
uint32_t IpRenewAddress(const IpAdapterIndexMap& adapter);

// The IPv4 routes of the host (main and local tables), one row per next hop.
uint32_t GetIpForwardTable(std::vector<MibIpForwardRow>* table);

}  // namespace platform
