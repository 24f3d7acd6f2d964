// The host operations the resource code uses by default.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "client/core/local_address.h"
#include "client/net/resources.h"
#include "client/net/route_library.h"
#include "client/net/routes.h"
#include "client/net/tap_adapter.h"

namespace {

// Legacy mode's address table: the IPv4 addresses of every interface with their masks.
int32_t GetIpv4AddressMask(const char* address, uint8_t mask[4]) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return -1;
  // The unique_ptr hands the list to freeifaddrs on every return, the early break included.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
  in_addr wanted{};
  // inet_addr yields network byte order, the same order as sin_addr, so the two values compare
  // directly.
  wanted.s_addr = inet_addr(address);
  int32_t found = 0;
  for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    // Entries without an address or mask, and non-IPv4 entries, are skipped.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET)
      continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (in->sin_addr.s_addr != wanted.s_addr) continue;
    const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    std::memcpy(mask, &m->sin_addr.s_addr, 4);
    found = 1;
    break;
  }
  return found;
}

int32_t LegacyModeFlag() { return legacyMode; }

// The route library's operations as bound at start-up; unbound they fail.
int32_t BoundSetTapdevRoute(uint32_t interfaceIndex, const char* destination, uint8_t prefixLength,
                            int32_t add) {
  // An unbound operation returns 0, the library's failure value, without making any call.
  return routeLibrary.Set_tapdev_route
             ? routeLibrary.Set_tapdev_route(interfaceIndex, destination, prefixLength, add)
             : 0;
}

uint8_t BoundGetPhysicalAdapterInfo(const char* address, uint16_t* prefixLength,
                                    uint32_t* interfaceIndex) {
  return routeLibrary.Get_physical_adapter_info
             ? routeLibrary.Get_physical_adapter_info(address, prefixLength, interfaceIndex)
             : 0;
}

uint32_t TapIpv4Route(uint32_t destination, uint32_t mask, uint32_t nextHop, int32_t add) {
  // The int result of SetIpv4Route is passed on, cast to unsigned.
  return static_cast<uint32_t>(SetIpv4Route(destination, mask, nextHop, add));
}

// Without an open virtual adapter the index is 0xFFFFFFFF.
uint32_t TapInterfaceIndex() { return tapDevice ? tapDevice->interfaceIndex : 0xFFFFFFFFu; }

const char* LocalAddressText() { return localAddress; }

}  // namespace

// Every entry is bound here, yet the resource code still checks each one for null, because tests
// may replace the entries.
ResourceHostOps resourceHostOps = {
    .legacyMode = LegacyModeFlag,
    .setTapdevRoute = BoundSetTapdevRoute,
    .setIpv4Route = TapIpv4Route,
    .tapInterfaceIndex = TapInterfaceIndex,
    .getPhysicalAdapterInfo = BoundGetPhysicalAdapterInfo,
    .getIpv4AddressMask = GetIpv4AddressMask,
    .localAddress = LocalAddressText,
};
