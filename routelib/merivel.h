#pragma once
// The exports of the route library merivel, loaded at run time by the client. The
// client binds them by these exact names; the typedefs give the pointer types.
#include <cstddef>
#include <cstdint>

#include "platform/ip_helper.h"

#if defined(MERIVEL_BUILD)
#define MERIVEL_EXPORT __attribute__((visibility("default")))
#else
#define MERIVEL_EXPORT
#endif

extern "C" {

MERIVEL_EXPORT const char* Inet_ntop(int32_t family, const void* address, char* buffer,
                                     size_t size);
MERIVEL_EXPORT int32_t Inet_pton(int32_t family, const char* text, void* address);
MERIVEL_EXPORT uint32_t Set_route_vpn_to_server(uint32_t interfaceIndex, const char* localAddress,
                                                const char* gatewayAddress, int32_t add);
MERIVEL_EXPORT int32_t Set_tapdev_route(uint32_t interfaceIndex, const char* destination,
                                        uint8_t prefixLength, int32_t add);
MERIVEL_EXPORT int32_t Set_static_ip(uint32_t interfaceIndex, const platform::SockAddrInet* address,
                                     uint8_t prefixLength);
MERIVEL_EXPORT void Delete_nonnative_route(uint32_t interfaceIndex, const char* adapterAddress,
                                           uint16_t prefixLength);
MERIVEL_EXPORT void Delete_adapter_ip(uint32_t interfaceIndex);
MERIVEL_EXPORT uint8_t Get_physical_adapter_info(const char* address, uint16_t* prefixLength,
                                                 uint32_t* interfaceIndex);

}  // extern "C"

using InetNtopFn = decltype(&Inet_ntop);
using InetPtonFn = decltype(&Inet_pton);
using SetRouteVpnToServerFn = decltype(&Set_route_vpn_to_server);
using SetTapdevRouteFn = decltype(&Set_tapdev_route);
using SetStaticIpFn = decltype(&Set_static_ip);
using DeleteNonnativeRouteFn = decltype(&Delete_nonnative_route);
using DeleteAdapterIpFn = decltype(&Delete_adapter_ip);
using GetPhysicalAdapterInfoFn = decltype(&Get_physical_adapter_info);

// The route protocol number of the routes made for a session that are neither on the
// adapter nor the system's: the gateway host route (made here) and the client's own.
// A route with it that is still there when a session starts was left by a client that
// ended without its teardown (only one client runs at a time).
constexpr uint32_t kSessionRouteProtocol = 197;

// Statuses of Set_static_ip besides the system's own: -1000 - the address state.
constexpr int32_t kStaticIpStateBase = -1000;
