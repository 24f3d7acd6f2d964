// The host operations the resource code uses by default.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "client/net/resources.h"

namespace {

// Legacy mode's address table: the IPv4 addresses of every interface with their masks.
int32_t GetIpv4AddressMask(const char* address, uint8_t mask[4]) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return -1;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
  in_addr wanted{};
  wanted.s_addr = inet_addr(address);
  int32_t found = 0;
  for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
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

}  // namespace

ResourceHostOps resourceHostOps = {
    .legacyMode = nullptr,
    .setTapdevRoute = nullptr,
    .setIpv4Route = nullptr,
    .tapInterfaceIndex = nullptr,
    .getPhysicalAdapterInfo = nullptr,
    .getIpv4AddressMask = GetIpv4AddressMask,
    .localAddress = nullptr,
};
