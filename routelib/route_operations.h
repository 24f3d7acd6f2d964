#pragma once
// The route and address operations behind the library's exports.
#include <cstdint>

#include "platform/ip_helper.h"
#include "routelib/merivel.h"

namespace merivel {

// Duplicate-address detection: up to 12 reads, 500 ms apart.
constexpr int kDadPolls = 12;
constexpr uint32_t kDadPollIntervalMs = 500;

// The next hop of IPv6 routes on the virtual adapter, and their metric.
constexpr const char* kTapIpv6NextHop = "fe80::8";
constexpr uint32_t kTapRouteMetric = 10;

// The route protocol number the gateway host route is made with. It marks the routes
// this library made, so that one a client left behind when it was killed is known as
// such by the next one (only one client runs at a time).
constexpr uint32_t kGatewayRouteProtocol = kSessionRouteProtocol;

uint32_t SetRouteVpnToServer(uint32_t interfaceIndex, const char* localAddress,
                             const char* gatewayAddress, int32_t add);
int32_t SetTapdevRoute(uint32_t interfaceIndex, const char* destination, uint8_t prefixLength,
                       int32_t add);
int32_t SetStaticIp(uint32_t interfaceIndex, const platform::SockAddrInet* address,
                    uint8_t prefixLength);
void DeleteNonnativeRoute(uint32_t interfaceIndex, const char* adapterAddress,
                          uint16_t prefixLength);
void DeleteAdapterIp(uint32_t interfaceIndex);
uint8_t GetPhysicalAdapterInfo(const char* address, uint16_t* prefixLength,
                               uint32_t* interfaceIndex);

// The saved gateway route's flag (tests look at it).
bool GatewayRouteCreated();

}  // namespace merivel
