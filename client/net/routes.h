#pragma once
// Host routing around the virtual adapter: IPv4 routes on the adapter, the host route
// to the gateway along the physical network, and the adapter's place in the TCP/IP
// binding order.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ip_helper.h"

// Metric of the IPv4 routes on the adapter: the adapter's interface metric once read,
// 2 on Windows XP.
constexpr uint32_t kInitialRouteMetric = 9999;
constexpr uint32_t kXpRouteMetric = 2;
extern uint32_t routeMetric;

// The gateway host route made on Windows XP and whether this client created it.
extern platform::MibIpForwardRow serverRouteRow;
extern int32_t serverRouteAdded;

constexpr const char* kBindValue = "Bind";

// Adds (add not 0) or deletes one IPv4 route on the TAP adapter; addresses and mask in
// network byte order. 1 when the route is in the state asked for (created, already
// there on add, deleted or already gone on delete), 0 when the system refused.
int32_t SetIpv4Route(uint32_t destination, uint32_t mask, uint32_t nextHop, int32_t add);

// The host route to the gateway: 1 done or nothing to do, 0 failed.
int32_t SetVpnServerRoute(int32_t add);

// The session's refusal of IPv6: an unreachable route for ::/0 ahead of every other
// default route, made while VPN-only sends IPv6 to an adapter whose MTU can no longer
// carry IPv6 (the kernel takes IPv6 off such an adapter, and its routes with it), so
// that IPv6 is refused rather than sent outside. It carries the session routes' mark.
constexpr uint32_t kIpv6RefusalMetric = 1;
// 1 made (or there already), 0 when the system refused (logged).
int32_t AddIpv6Refusal();
// Deletes every refusal there is: this session's at its teardown, or one that a client
// which ended without its teardown left, at the next set-up.
void DeleteIpv6Refusal();

// Puts the TAP adapter first in "Bind": 1 when the value was rewritten.
int32_t MoveTapFirstInBindOrder();

// The rewrite itself: the value with the entry of guid moved first, the others in
// their old order, at least as long as the value read. Empty when nothing is to change
// (the adapter is first already, or not bound).
std::vector<uint8_t> ReorderBindValue(const std::vector<uint8_t>& value, const std::string& guid);
