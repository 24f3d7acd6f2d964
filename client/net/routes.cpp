/*
 * Changes the host's routing for the tunnel in four ways: IPv4 routes bound to the TAP adapter,
 * the host route that keeps traffic to the gateway on the physical network, an unreachable IPv6
 * default route, and the adapter's place in the TCP/IP Bind value. Outside legacy mode the gateway
 * route is handed to the route library's Set_route_vpn_to_server. In legacy mode it is built from
 * the system's best route to the gateway and remembered in serverRouteRow with serverRouteAdded,
 * so a later delete removes only a route this client created. routeMetric is shared with the TAP
 * code, which sets it from the adapter's interface metric.
 */
#include "client/net/routes.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string_view>

#include "client/core/local_address.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/net/packet_mapping.h"
#include "client/net/route_library.h"
#include "client/net/tap_adapter.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"

using namespace platform;

// Starts high and is replaced by GetTapInterfaceMetric's reading or, below Windows 6, by the fixed
// metric that SetIpv4Route writes back.
uint32_t routeMetric = kInitialRouteMetric;
MibIpForwardRow serverRouteRow;
int32_t serverRouteAdded = 0;

namespace {

// Written into metric slots 2 to 5, which these routes do not use.
constexpr uint32_t kUnusedMetric = 0xFFFFFFFFu;
// Device names in "Bind": "\Device\" and the GUID in braces.
constexpr size_t kDevicePrefixLength = 8;
// Example: an entry of 46 characters, "\Device\" followed by a braced GUID, holds the GUID at
// offsets 8 to 45.
constexpr size_t kGuidLength = 38;

// The dotted-decimal parser; a text that is no address gives false.
bool ParseIpv4(const char* text, uint32_t* out) {
  in_addr a{};
  // The result stays in network byte order, as the route rows take addresses.
  if (!text || inet_aton(text, &a) == 0) return false;
  *out = a.s_addr;
  return true;
}

// The physical adapter that holds the local address now: an earlier session's index
// may name an interface that is gone or no longer leads to the gateway. Unknown, it is
// 0 and the lookup considers every interface.
void RefreshPhysicalIfIndex() {
  uint16_t prefix = 0;
  uint32_t index = 0;
  // No bound function, or any answer other than 1, leaves the index 0.
  if (routeLibrary.Get_physical_adapter_info == nullptr ||
      routeLibrary.Get_physical_adapter_info(localAddress, &prefix, &index) != 1)
    index = 0;
  physicalIfIndex = index;
}

}  // namespace

int32_t SetIpv4Route(uint32_t destination, uint32_t mask, uint32_t nextHop, int32_t add) {
  MibIpForwardRow row{};
  // Route type and metric depend on the system. From 6 on, the route is indirect and uses the
  // adapter's metric. Below 6, it is direct with the fixed metric, which also becomes the shared
  // routeMetric.
  if (IsVistaOrLater()) {
    row.dwForwardType = kIpRouteTypeIndirect;
    row.dwForwardMetric1 = routeMetric;
  } else {
    row.dwForwardType = kIpRouteTypeDirect;
    row.dwForwardMetric1 = kXpRouteMetric;
    routeMetric = kXpRouteMetric;
  }
  row.dwForwardDest = destination;
  row.dwForwardMask = mask;
  row.dwForwardNextHop = nextHop;
  row.dwForwardIfIndex = tapDevice ? tapDevice->interfaceIndex : 0xFFFFFFFFu;
  row.dwForwardProto = kIpProtoNetmgmt;
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 =
      kUnusedMetric;

  const uint32_t status = add ? CreateIpForwardEntry(&row) : DeleteIpForwardEntry(&row);
  if (status == kIpErrorSuccess) return 1;
  // An existing route on add and a missing one on delete both count as success, since the route
  // ends in the state asked for; both cases are only logged.
  if (status == kIpErrorObjectAlreadyExists && add) {
    LogError("!!!  ADD ROUTE: %ul:%ul ALREADY_EXISTS", destination, mask);
    return 1;
  }
  if (status == kIpErrorNotFound && !add) {
    LogError("!!!  DEL ROUTE: %ul:%ul NOT_FOUND", destination, mask);
    return 1;
  }
  // The layer reports its failure through the status alone; it stands for the last error too.
  LogError("CreateIpForwardEntry failed: %d, ret: %d", static_cast<int>(status), static_cast<int>(status));
  return 0;
}

int32_t SetVpnServerRoute(int32_t add) {
  const char* gateway = ClientSettings.gatewayAddress;
  // Outside legacy mode the library does the whole job from the physical index, the local address
  // and the gateway text.
  if (!legacyMode) {
    if (!routeLibrary.Set_route_vpn_to_server) {
      LogError("SetVpnServerRoute failed: %d, ret: %d", 0, static_cast<int>(kIpErrorNotFound));
      return 0;
    }
    // Only an add re-reads the physical index. A delete reuses the index the add used, so it names
    // the same interface.
    if (add) RefreshPhysicalIfIndex();
    const uint32_t status =
        routeLibrary.Set_route_vpn_to_server(physicalIfIndex, localAddress, gateway, add);
    if (status == kIpErrorSuccess) {
      LogInfo("SetVpnServerRoute: %s success", gateway);
      return 1;
    }
    if (status == kIpErrorObjectAlreadyExists) {
      LogInfo("SetVpnServerRoute: %s ALREADY_EXISTS", gateway);
      return 1;
    }
    LogError("SetVpnServerRoute failed: %d, ret: %d", static_cast<int>(status), static_cast<int>(status));
    return 0;
  }

  if (!add) {
    // Nothing is removed unless this client created the route, so a route that existed before the
    // add stays.
    if (!serverRouteAdded) return 1;
    if (DeleteIpForwardEntry(&serverRouteRow) == kIpErrorSuccess) {
      LogInfo("SetVpnServerRoute:Delete VPN server route successfully");
      serverRouteAdded = 0;
      return 1;
    }
    // On failure serverRouteAdded stays 1, so a later delete tries again.
    LogError("SetVpnServerRoute:Delete VPN server route by XP faild,try WIN7");
    return 0;
  }

  uint32_t gatewayIp = 0, localIp = 0;
  if (!ParseIpv4(gateway, &gatewayIp) || !ParseIpv4(localAddress, &localIp)) {
    LogError("SetVpnServerRoute failed: %d, ret: %d", 0, static_cast<int>(kIpErrorInvalidParameter));
    return 0;
  }
  // The best route from the local address to the gateway supplies the interface, next hop and
  // metric, which the host route keeps from this row.
  if (GetBestRoute(gatewayIp, localIp, &serverRouteRow) != kIpErrorSuccess) return 0;
  // A best route already aimed at the gateway address needs no copy. serverRouteAdded is left
  // unchanged, so a later delete leaves that route alone.
  if (serverRouteRow.dwForwardDest == gatewayIp) {
    LogInfo("SetVpnServerRoute: %s ALREADY_EXISTS", gateway);
    return 1;
  }
  serverRouteRow.dwForwardDest = gatewayIp;
  serverRouteRow.dwForwardMask = 0xFFFFFFFFu;
  serverRouteRow.dwForwardType = kIpRouteTypeDirect;
  serverRouteRow.dwForwardProto = kIpProtoNetmgmt;
  serverRouteRow.dwForwardPolicy = 0;
  serverRouteRow.dwForwardMetric2 = serverRouteRow.dwForwardMetric3 =
      serverRouteRow.dwForwardMetric4 = serverRouteRow.dwForwardMetric5 = kUnusedMetric;
  const uint32_t status = CreateIpForwardEntry(&serverRouteRow);
  // A route that already exists is treated as done but not marked as this client's, so the delete
  // path leaves it.
  if (status == kIpErrorObjectAlreadyExists) {
    LogInfo("SetVpnServerRoute: %s ALREADY_EXISTS", gateway);
    return 1;
  }
  if (status == kIpErrorSuccess) {
    LogInfo("SetVpnServerRoute: %s success", gateway);
    serverRouteAdded = 1;
    return 1;
  }
  LogError("SetVpnServerRoute failed: %d, ret: %d", static_cast<int>(status), static_cast<int>(status));
  return 0;
}

namespace {

bool IsIpv6Refusal(const MibIpForwardRow2& row) {
  // A route counts as a refusal only when all five fields agree: unreachable type, the session's
  // protocol mark, the main table, IPv6 family and prefix length 0. A regular ::/0 default route
  // does not match.
  return row.Type == RTN_UNREACHABLE && row.Protocol == kSessionRouteProtocol && row.Table == kMainRouteTable &&
         row.DestinationPrefix.Prefix.si_family == AF_INET6 && row.DestinationPrefix.PrefixLength == 0;
}

}  // namespace

int32_t AddIpv6Refusal() {
  MibIpForwardRow2 row;
  // Initialized first, so the fields not set below hold defaults rather than leftover stack
  // contents.
  InitializeIpForwardEntry(&row);
  row.DestinationPrefix.Prefix.Ipv6.sin6_family = AF_INET6;
  row.DestinationPrefix.PrefixLength = 0;
  row.Type = RTN_UNREACHABLE;
  row.Protocol = kSessionRouteProtocol;
  row.Metric = kIpv6RefusalMetric;
  const uint32_t status = CreateIpForwardEntry2(&row);
  // A refusal that already exists counts as made, so one left by an earlier client does not fail
  // the set-up.
  if (status == kIpErrorSuccess || status == kIpErrorObjectAlreadyExists) return 1;
  LogError("Failed to refuse IPv6: %d", static_cast<int>(status));
  return 0;
}

void DeleteIpv6Refusal() {
  std::vector<MibIpForwardRow2> table;
  // If the table cannot be read, nothing is deleted and nothing is logged.
  if (GetIpForwardTable2(AF_INET6, &table) != kIpErrorSuccess) return;
  for (const MibIpForwardRow2& row : table)
    if (IsIpv6Refusal(row)) DeleteIpForwardEntry2(&row);
}

std::vector<uint8_t> ReorderBindValue(const std::vector<uint8_t>& value, const std::string& guid) {
  // The entries: every zero-terminated text up to the empty one that ends the list.
  std::vector<std::string_view> entries;
  const auto* bytes = reinterpret_cast<const char*>(value.data());
  size_t pos = 0;
  // Example: "A\0B\0\0" gives A and B, and parsing stops at the empty text. A value without its
  // final zero still yields its last entry, which then ends at the value's size.
  while (pos < value.size()) {
    const void* zero = std::memchr(bytes + pos, 0, value.size() - pos);
    const size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : value.size();
    if (end == pos) break;
    entries.emplace_back(bytes + pos, end - pos);
    pos = end + 1;
  }
  // tap stays 0 both when the GUID entry is first and when no entry matches; either way the
  // function returns empty because nothing moves. With duplicate matches, the last one wins.
  size_t tap = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view e = entries[i];
    // The GUID is compared, case included, over its 38 characters right after the 8-character
    // prefix.
    if (e.size() >= kDevicePrefixLength + kGuidLength && guid.size() >= kGuidLength &&
        e.substr(kDevicePrefixLength, kGuidLength) == std::string_view(guid).substr(0, kGuidLength))
      tap = i;
  }
  if (tap == 0) return {};

  std::vector<uint8_t> out;
  out.reserve(value.size() + 2);
  auto append = [&](std::string_view e) {
    out.insert(out.end(), e.begin(), e.end());
    out.push_back(0);
  };
  append(entries[tap]);
  for (size_t i = 0; i < entries.size(); ++i)
    if (i != tap) append(entries[i]);
  // This second zero is the empty text that ends the list.
  out.push_back(0);
  // Same size as read; a value that lacked its terminators grows by them instead of
  // being cut.
  if (out.size() < value.size()) out.resize(value.size(), 0);
  return out;
}

int32_t MoveTapFirstInBindOrder() {
  char guid[kAdapterGuidSize] = {};
  // The result is not checked. With no adapter found, guid stays shorter than a GUID, so no entry
  // matches and nothing is written.
  FindTapAdapterGuid(guid, kAdapterGuidSize);
  if (!RegKeyExists(Hive::LocalMachine, platform::kTcpipLinkageKey)) return 0;
  auto value = RegGetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue);
  if (!value) {
    LogError("Open Bind key err:%x", static_cast<unsigned>(kErrorFileNotFound));
    return 0;
  }
  const std::vector<uint8_t> reordered = ReorderBindValue(value->data, guid);
  if (reordered.empty()) return 0;
  // REG_MULTI_SZ keeps the value's type: a list of zero-terminated texts.
  const int status = RegSetValue(Hive::LocalMachine, platform::kTcpipLinkageKey, kBindValue, REG_MULTI_SZ, reordered);
  if (status == kErrorSuccess) {
    LogError("Set Bind value successed!");
    return 1;
  }
  LogError("Set Bind value failed:%x", static_cast<unsigned>(status));
  return 0;
}
