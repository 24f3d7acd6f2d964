#include "routelib/route_operations.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/thread.h"
#include "routelib/address_text.h"

namespace merivel {

using namespace platform;

namespace {

// The gateway host route of the current session, kept for its deletion. The client
// calls the library from one thread at a time.
MibIpForwardRow2 savedGatewayRoute;
bool savedGatewayRouteCreated = false;

uint8_t FullPrefix(const SockAddrInet& a) { return a.si_family == AF_INET6 ? 128 : 32; }

bool TextIs(std::span<const char> text, std::string_view want) { return FieldText(text) == want; }

void DeleteGatewayRoutesLeftBehind() {
  std::vector<MibIpForwardRow2> table;
  if (GetIpForwardTable2(AF_UNSPEC, &table) != kIpErrorSuccess) return;
  for (const MibIpForwardRow2& row : table) {
    if (row.Protocol == kGatewayRouteProtocol && row.Table == kMainRouteTable &&
        row.DestinationPrefix.PrefixLength == FullPrefix(row.DestinationPrefix.Prefix))
      DeleteIpForwardEntry2(&row);
  }
}

}  // namespace

bool GatewayRouteCreated() { return savedGatewayRouteCreated; }

uint32_t SetRouteVpnToServer(uint32_t interfaceIndex, const char* localAddress,
                             const char* gatewayAddress, int32_t add) {
  if (add == 0) {
    if (!savedGatewayRouteCreated) return kIpErrorSuccess;
    const uint32_t status = DeleteIpForwardEntry2(&savedGatewayRoute);
    savedGatewayRouteCreated = false;
    return status;
  }
  SockAddrInet local, gateway;
  if (!ParseAddressText(localAddress, &local) || !ParseAddressText(gatewayAddress, &gateway) ||
      local.si_family != gateway.si_family)
    return kIpErrorInvalidParameter;
  // A host route with this library's mark that is still there was left by a client that
  // ended without its teardown (or by an add without its delete): it goes first, so
  // it neither leaks nor passes for a route of someone else.
  DeleteGatewayRoutesLeftBehind();
  savedGatewayRouteCreated = false;

  MibIpForwardRow2 best;
  SockAddrInet chosenSource{};
  uint32_t status = GetBestRoute2(interfaceIndex, &local, &gateway, &best, &chosenSource);
  if (status != kIpErrorSuccess) return status;

  char destination[kAddressTextSize];
  AddressToText(best.DestinationPrefix.Prefix, destination);
  // Someone else's route to exactly the gateway: nothing to make, nothing to delete later.
  if (FieldText(destination) == std::string_view(gatewayAddress)) return kIpErrorSuccess;

  best.DestinationPrefix.Prefix = gateway;
  best.DestinationPrefix.PrefixLength = FullPrefix(gateway);
  best.Protocol = kGatewayRouteProtocol;
  status = CreateIpForwardEntry2(&best);
  // The saved route is the one made here, and only when it was made.
  if (status == kIpErrorSuccess) {
    savedGatewayRoute = best;
    savedGatewayRouteCreated = true;
  }
  return status;
}

int32_t SetTapdevRoute(uint32_t interfaceIndex, const char* destination, uint8_t prefixLength,
                       int32_t add) {
  SockAddrInet target;
  if (!ParseAddressText(destination, &target)) return 0;
  MibIpForwardRow2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceIndex = interfaceIndex;
  row.DestinationPrefix.Prefix = target;
  row.DestinationPrefix.PrefixLength = prefixLength;
  if (target.si_family == AF_INET6) {
    ParseAddressText(kTapIpv6NextHop, &row.NextHop);
  } else {
    row.NextHop.Ipv4.sin_family = AF_INET;
  }
  row.Metric = kTapRouteMetric;
  const uint32_t status = add ? CreateIpForwardEntry2(&row) : DeleteIpForwardEntry2(&row);
  return status == kIpErrorSuccess || status == kIpErrorObjectAlreadyExists ||
                 status == kIpErrorNotFound
             ? 1
             : 0;
}

int32_t SetStaticIp(uint32_t interfaceIndex, const SockAddrInet* address, uint8_t prefixLength) {
  if (!address) return static_cast<int32_t>(kIpErrorInvalidParameter);
  MibUnicastIpAddressRow row;
  InitializeUnicastIpAddressEntry(&row);
  std::memcpy(&row.Address, address, sizeof(row.Address));
  row.InterfaceIndex = interfaceIndex;
  row.OnLinkPrefixLength = prefixLength;
  const uint32_t status = CreateUnicastIpAddressEntry(&row);
  if (status != kIpErrorSuccess) return static_cast<int32_t>(status);

  for (int i = 0; i < kDadPolls; ++i) {
    SleepMs(kDadPollIntervalMs);
    MibUnicastIpAddressRow current = row;
    // A read that fails leaves the state as it was last seen.
    GetUnicastIpAddressEntry(&current);
    row.DadState = current.DadState;
    if (row.DadState == IpDadStatePreferred) return 0;
    if (row.DadState != IpDadStateTentative) return -1000 - static_cast<int32_t>(row.DadState);
  }
  return static_cast<int32_t>(kIpErrorTimeout);
}

void DeleteNonnativeRoute(uint32_t interfaceIndex, const char* adapterAddress,
                          uint16_t prefixLength) {
  char network[kAddressTextSize] = {};
  char broadcast[kAddressTextSize] = {};
  // Without the adapter's own network nothing could be kept: delete nothing.
  if (!PrefixAddressToText(adapterAddress, prefixLength, network, kPrefixNetwork)) return;
  if (!std::strchr(adapterAddress, ':') &&
      !PrefixAddressToText(adapterAddress, prefixLength, broadcast, kPrefixBroadcast))
    return;

  // Only the main table's routes of the address's own family: the local table is the
  // kernel's (the adapter's own addresses, link-local ones included), and the other
  // family's routes are not this address's to judge.
  const int family = std::strchr(adapterAddress, ':') ? AF_INET6 : AF_INET;
  std::vector<MibIpForwardRow2> table;
  if (GetIpForwardTable2(family, &table) != kIpErrorSuccess) return;
  for (const MibIpForwardRow2& row : table) {
    if (row.InterfaceIndex != interfaceIndex || row.Table != kMainRouteTable) continue;
    char text[kAddressTextSize];
    if (!AddressToText(row.DestinationPrefix.Prefix, text)) continue;
    const unsigned p = row.DestinationPrefix.PrefixLength;
    const bool keep = (TextIs(text, network) && p == prefixLength) ||
                      (TextIs(text, adapterAddress) && (p == 32 || p == 128)) ||
                      (broadcast[0] && TextIs(text, broadcast) && p == 32) ||
                      (TextIs(text, "224.0.0.0") && p == 4) ||
                      (TextIs(text, "255.255.255.255") && p == 32) ||
                      (TextIs(text, "fe80::") && p == 64) || (TextIs(text, "ff00::") && p == 8);
    if (!keep) DeleteIpForwardEntry2(&row);
  }
}

void DeleteAdapterIp(uint32_t interfaceIndex) {
  std::vector<AdapterAddresses> adapters;
  if (GetAdaptersAddresses(AF_INET6, &adapters) != kIpErrorSuccess) return;
  for (const AdapterAddresses& adapter : adapters) {
    if (adapter.IfIndex != interfaceIndex) continue;
    for (const UnicastAddress& u : adapter.Unicast) {
      char text[kAddressTextSize], network[kAddressTextSize];
      if (!AddressToText(u.Address, text)) continue;
      if (!PrefixAddressToText(text, 16, network, kPrefixNetwork)) continue;
      if (EqualsIgnoreCase(FieldText(network), "fe80::")) continue;  // link-local stays
      MibUnicastIpAddressRow row;
      InitializeUnicastIpAddressEntry(&row);
      row.Address = u.Address;
      row.InterfaceIndex = adapter.IfIndex;
      DeleteUnicastIpAddressEntry(&row);
    }
  }
}

uint8_t GetPhysicalAdapterInfo(const char* address, uint16_t* prefixLength,
                               uint32_t* interfaceIndex) {
  if (!address || !prefixLength || !interfaceIndex) return 0;
  std::vector<AdapterAddresses> adapters;
  if (GetAdaptersAddresses(AF_UNSPEC, &adapters) != kIpErrorSuccess) return 0;
  for (const AdapterAddresses& adapter : adapters) {
    for (const UnicastAddress& u : adapter.Unicast) {
      char text[kAddressTextSize];
      if (!AddressToText(u.Address, text)) continue;
      if (FieldText(text) == std::string_view(address)) {
        *interfaceIndex = adapter.IfIndex;
        *prefixLength = u.OnLinkPrefixLength;
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace merivel
