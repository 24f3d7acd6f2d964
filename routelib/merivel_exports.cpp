// The library's exported entry points: C linkage, exact names, nothing else visible.
#define MERIVEL_BUILD 1
#include "routelib/merivel.h"

#include <arpa/inet.h>

#include "routelib/route_operations.h"

extern "C" {

// Passes straight to inet_ntop: the result is buffer on success and null on failure, with size
// narrowed to socklen_t.
const char* Inet_ntop(int32_t family, const void* address, char* buffer, size_t size) {
  return inet_ntop(family, address, buffer, static_cast<socklen_t>(size));
}

// Forwards inet_pton's own result: 1 for a parsed address, 0 for a text that does not parse, and
// -1 for an unknown family.
int32_t Inet_pton(int32_t family, const char* text, void* address) {
  return inet_pton(family, text, address);
}

uint32_t Set_route_vpn_to_server(uint32_t interfaceIndex, const char* localAddress,
                                 const char* gatewayAddress, int32_t add) {
  // The status is SetRouteVpnToServer's, so a delete with no saved route still reports success.
  return merivel::SetRouteVpnToServer(interfaceIndex, localAddress, gatewayAddress, add);
}

int32_t Set_tapdev_route(uint32_t interfaceIndex, const char* destination, uint8_t prefixLength,
                         int32_t add) {
  // Returns 1 when the route was made or deleted, or already was in the asked-for state, and 0
  // otherwise.
  return merivel::SetTapdevRoute(interfaceIndex, destination, prefixLength, add);
}

int32_t Set_static_ip(uint32_t interfaceIndex, const platform::SockAddrInet* address,
                      uint8_t prefixLength) {
  // Returns 0 once the address is preferred; a timeout or failure comes back as a nonzero status.
  return merivel::SetStaticIp(interfaceIndex, address, prefixLength);
}

void Delete_nonnative_route(uint32_t interfaceIndex, const char* adapterAddress,
                            uint16_t prefixLength) {
  merivel::DeleteNonnativeRoute(interfaceIndex, adapterAddress, prefixLength);
}

void Delete_adapter_ip(uint32_t interfaceIndex) { merivel::DeleteAdapterIp(interfaceIndex); }

uint8_t Get_physical_adapter_info(const char* address, uint16_t* prefixLength,
                                  uint32_t* interfaceIndex) {
  // Returns 1 and fills both outputs for the first adapter holding exactly address; otherwise it
  // returns 0 and leaves the outputs unchanged.
  return merivel::GetPhysicalAdapterInfo(address, prefixLength, interfaceIndex);
}

}  // extern "C"
