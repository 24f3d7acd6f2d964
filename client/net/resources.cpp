#include "client/net/resources.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "client/core/json_items.h"
#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/address_text.h"
#include "client/net/packet_mapping.h"

int32_t fullTunnel = 0;

namespace {

// Owners of the two tables that TunnelInfo points into.
std::unique_ptr<ResourceEntry[]> entryTable;
std::unique_ptr<ResourceRoute[]> routeTable;
int32_t tableSize = 0;

// Whether the tables TunnelInfo points to are ours and have room for one more.
bool TableHasRoom() {
  return TunnelInfo.resources != nullptr && TunnelInfo.resources == entryTable.get() &&
         TunnelInfo.resourceCount >= 0 && TunnelInfo.resourceCount < tableSize;
}


// A numeric address text of at most 64 characters, copied into a 65-byte field.
bool ReadAddress(const cJSON* object, const char* key, char* field) {
  const cJSON* item = cJSON_GetObjectItem(object, key);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  size_t length = std::strlen(item->valuestring);
  if (length >= kAddressTextSize) return false;
  AddressBytes parsed;
  if (!ParseAddressStrict(item->valuestring, &parsed)) return false;
  std::memcpy(field, item->valuestring, length + 1);
  return true;
}

// The k-th element of "Range" as {Min, Max}; false when it is not such an object.
bool ReadRange(const cJSON* ranges, int k, int* min, int* max) {
  const cJSON* element = cJSON_GetArrayItem(ranges, k);
  return cJSON_IsObject(element) && ReadJsonInt(element, "Min", min) && ReadJsonInt(element, "Max", max);
}

// How many ranges of {"Number", "Range"} to take into `room` free slots: never more
// than "Number", the slots, or the elements of "Range". Stops at a malformed element.
template <typename Range, typename Field>
int32_t ReadRanges(const cJSON* item, const char* key, Range* table, int32_t room) {
  const cJSON* rangeItem = cJSON_GetObjectItem(item, key);
  int number = 0;
  if (!cJSON_IsObject(rangeItem) || !ReadJsonInt(rangeItem, "Number", &number)) return 0;
  const cJSON* ranges = cJSON_GetObjectItem(rangeItem, "Range");
  if (!cJSON_IsArray(ranges)) return 0;
  int32_t n = number;
  if (n > room) n = room;
  int size = cJSON_GetArraySize(ranges);
  if (n > size) n = size;
  int32_t taken = 0;
  for (int32_t k = 0; k < n; ++k) {
    int min = 0, max = 0;
    if (!ReadRange(ranges, k, &min, &max)) break;
    table[k].min = static_cast<Field>(min);
    table[k].max = static_cast<Field>(max);
    ++taken;
  }
  return taken;
}

bool FillIpEntry(const cJSON* item, ResourceEntry* e) {
  if (!ReadAddress(item, "Net", e->network)) return false;
  if (GetAddressFamily(e->network) == kFamilyIpv4) {
    AddressBytes mask;
    if (!ReadAddress(item, "Mask", e->mask) || !ParseAddressStrict(e->mask, &mask)) return false;
    e->prefixLength = MaskToPrefixLength(mask.bytes);
  } else {
    int prefix = 0;
    if (!ReadJsonInt(item, "Mask", &prefix)) return false;
    e->prefixLength = static_cast<uint16_t>(prefix);
  }
  int access = 0;
  if (!ReadJsonInt(item, "access_contrl", &access)) return false;
  e->accessControl = access;
  if (access != 0) {
    e->tcpCount = ReadRanges<PortRange, uint16_t>(item, "TCP", e->tcpRanges, kMaxTcpRanges);
    e->udpCount = ReadRanges<PortRange, uint16_t>(item, "UDP", e->udpRanges, kMaxUdpRanges);
    e->protocolCount = ReadRanges<ProtocolRange, uint8_t>(item, "Protocol", e->protocolRanges,
                                                          kMaxProtocolRanges);
  }
  return true;
}

constexpr int kUrlProtocolTcp = 6;

bool FillShortCutEntry(const cJSON* item, ResourceEntry* e) {
  e->accessControl = 1;
  if (!ReadAddress(item, "Host", e->network)) return false;
  if (GetAddressFamily(e->network) == kFamilyIpv4) {
    std::strcpy(e->mask, "255.255.255.255");
    e->prefixLength = 32;
  } else {
    e->prefixLength = 128;
  }
  int protocol = 0;
  if (!ReadJsonInt(item, "URLProtocol", &protocol)) return false;
  if (protocol != kUrlProtocolTcp) return true;
  int port = 0;
  if (!ReadJsonInt(item, "URLPort", &port)) return false;
  e->tcpRanges[0].min = static_cast<uint16_t>(port);
  e->tcpRanges[0].max = static_cast<uint16_t>(port);
  e->tcpCount = 1 + ReadRanges<PortRange, uint16_t>(item, "Port", e->tcpRanges + 1,
                                                    kMaxTcpRanges - 1);
  return true;
}

void FillEntries(const cJSON* group, const char* key, bool (*fill)(const cJSON*, ResourceEntry*)) {
  const cJSON* items = cJSON_GetObjectItem(group, key);
  if (items == nullptr) return;
  if (!cJSON_IsArray(items)) {
    LogError("ProcessResource: \"%s\" is not an array, skipped", key);
    return;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, items) {
    if (!TableHasRoom()) {
      LogError("ProcessResource: more \"%s\" items than the resource table holds", key);
      return;
    }
    ResourceEntry e{};
    if (!cJSON_IsObject(item) || !fill(item, &e)) {
      LogError("ProcessResource: malformed \"%s\" item skipped", key);
      continue;
    }
    // The windows read the tables by their count, under the lock.
    std::lock_guard g(ResourceTablesLock());
    TunnelInfo.resources[TunnelInfo.resourceCount++] = e;
  }
}

bool IsSpecialNetwork(const char* network) {
  return std::strcmp(network, "0.0.0.0") == 0 || std::strcmp(network, "::") == 0 ||
         std::strcmp(network, "255.255.255.255") == 0 || std::strcmp(network, "ff00::") == 0;
}

bool IsSingleHost(const ResourceEntry& e) {
  unsigned bits = GetAddressFamily(e.network) == kFamilyIpv6 ? 128 : 32;
  return e.prefixLength >= bits;
}

bool LegacyMode() { return resourceHostOps.legacyMode != nullptr && resourceHostOps.legacyMode(); }

uint32_t TapIndex() {
  return resourceHostOps.tapInterfaceIndex != nullptr ? resourceHostOps.tapInterfaceIndex() : 0;
}

// A dotted-decimal text as the 32-bit value of its bytes in network order.
uint32_t Ipv4Value(const char* text) { return inet_addr(text); }

void SetResourceRoute(const ResourceEntry& e, const ResourceRoute& route, int32_t add) {
  if (!LegacyMode()) {
    if (resourceHostOps.setTapdevRoute == nullptr ||
        resourceHostOps.setTapdevRoute(TapIndex(), route.mappedNetwork,
                                       static_cast<uint8_t>(route.prefixLength), add) != 1)
      LogError("Set_tapdev_route %s/%u failed", route.mappedNetwork, unsigned{route.prefixLength});
    return;
  }
  // Legacy mode has no IPv6 routing: IPv6 resources get no route there.
  if (GetAddressFamily(route.mappedNetwork) != kFamilyIpv4) return;
  if (resourceHostOps.setIpv4Route == nullptr) {
    LogError("SetIpv4Route %s unavailable", route.mappedNetwork);
    return;
  }
  resourceHostOps.setIpv4Route(Ipv4Value(route.mappedNetwork), Ipv4Value(e.mask),
                               Ipv4Value(TunnelInfo.routeGateway), add);
}

void HandleSpecialNetwork(const ResourceEntry& e) {
  if (e.prefixLength != 0 || OnlyVPN != 0) return;
  if (std::strcmp(e.network, "0.0.0.0") == 0) {
    if (resourceHostOps.setIpv4Route == nullptr) {
      LogError("SetIpv4Route unavailable: no full-tunnel routes");
      return;
    }
    uint32_t half = htonl(0x80000000u);
    uint32_t gateway = Ipv4Value(TunnelInfo.routeGateway);
    resourceHostOps.setIpv4Route(0, half, gateway, 1);
    resourceHostOps.setIpv4Route(half, half, gateway, 1);
    fullTunnel = 1;
  } else if (std::strcmp(e.network, "::") == 0 && !LegacyMode()) {
    if (resourceHostOps.setTapdevRoute == nullptr ||
        resourceHostOps.setTapdevRoute(TapIndex(), "::", 0, 1) != 1)
      LogError("Set_tapdev_route ::/0 failed");
    fullTunnel = 1;
  }
}

// A replacement network must not share an address with the local network, with
// the network of any resource that is routed as it is (earlier or later in the
// table), or with the replacement of an earlier resource: otherwise a more specific
// route would take part of it and some of its hosts would be unreachable. The real
// networks of overlapping resources are not routed on the adapter, so a replacement
// may lie in one of them. Needs the overlap decision of every entry.
bool ReplacementIsFree(const AddressBytes& candidate, unsigned prefix, int32_t self,
                       const AddressBytes& local, unsigned localPrefix) {
  if (NetworksOverlap(candidate, prefix, local, localPrefix)) return false;
  const ResourceEntry* entries = TunnelInfo.resources;
  const ResourceRoute* routes = TunnelInfo.resourceRoutes;
  for (int32_t j = 0; j < TunnelInfo.resourceCount; ++j) {
    if (IsSpecialNetwork(entries[j].network)) continue;
    if (!routes[j].overlaps) {
      if (NetworksOverlap(candidate, prefix, ParseAddressText(entries[j].network),
                          entries[j].prefixLength))
        return false;
    } else if (j < self && routes[j].mappedNetwork[0] != '\0' &&
               NetworksOverlap(candidate, prefix, ParseAddressText(routes[j].mappedNetwork),
                               routes[j].prefixLength)) {
      return false;
    }
  }
  return true;
}

// Searches the replacement network of entry i, stepping with IncrementAddress over
// the first `step` bits. False when none was found within the bound.
bool FindReplacement(int32_t i, unsigned step, char* out) {
  const ResourceEntry& e = TunnelInfo.resources[i];
  AddressBytes local = ParseAddressText(physicalNetwork);
  char candidate[kAddressTextSize];
  std::memcpy(candidate, e.network, kAddressTextSize);
  for (int attempt = 0; attempt < kMaxReplacementCandidates; ++attempt) {
    char next[kAddressTextSize];
    if (!IncrementAddress(candidate, step, next)) return false;
    std::memcpy(candidate, next, kAddressTextSize);
    if (ReplacementIsFree(ParseAddressText(candidate), e.prefixLength, i, local,
                          physicalPrefixLength)) {
      std::memcpy(out, candidate, kAddressTextSize);
      return true;
    }
  }
  return false;
}

bool OverlapsLocalNetwork(const ResourceEntry& e) {
  if (IsSingleHost(e)) return false;
  char network[kAddressTextSize] = {};
  GetNetworkAddress(e.network, physicalPrefixLength, network);
  if (std::strcmp(network, physicalNetwork) == 0) return true;
  GetNetworkAddress(physicalNetwork, e.prefixLength, network);
  return std::strcmp(network, e.network) == 0;
}

}  // namespace

std::mutex& ResourceTablesLock() {
  static std::mutex lock;
  return lock;
}

namespace {

void ReleaseTablesLocked() {
  TunnelInfo.resourceCount = 0;
  TunnelInfo.resources = nullptr;
  TunnelInfo.resourceRoutes = nullptr;
  entryTable.reset();
  routeTable.reset();
  tableSize = 0;
}

}  // namespace

int AllocateResourceTables(int32_t count) {
  std::lock_guard g(ResourceTablesLock());
  ReleaseTablesLocked();
  if (count < 0) count = 0;
  entryTable.reset(new (std::nothrow) ResourceEntry[count]());
  routeTable.reset(new (std::nothrow) ResourceRoute[count]());
  if (!entryTable || !routeTable) {
    ReleaseTablesLocked();
    return 0;
  }
  tableSize = count;
  TunnelInfo.resources = entryTable.get();
  TunnelInfo.resourceRoutes = routeTable.get();
  TunnelInfo.resourceCount = 0;
  return 1;
}

void ReleaseResourceTables() {
  std::lock_guard g(ResourceTablesLock());
  ReleaseTablesLocked();
}

void ProcessIpResource(const cJSON* group) { FillEntries(group, "IP", FillIpEntry); }

void ProcessShortCutResource(const cJSON* group) {
  FillEntries(group, "ShortCut", FillShortCutEntry);
}

int32_t SetIpResourceRoutes() {
  fullTunnel = 0;
  ResourceEntry* entries = TunnelInfo.resources;
  ResourceRoute* routes = TunnelInfo.resourceRoutes;
  int32_t count = entries != nullptr && routes != nullptr ? TunnelInfo.resourceCount : 0;
  // Every overlap is decided first: the search for replacements must know which
  // resources keep their own network on the adapter, later ones included. The
  // windows read the routes under the tables' lock: they are written under it too.
  {
    std::lock_guard g(ResourceTablesLock());
    for (int32_t i = 0; i < count; ++i) {
      const ResourceEntry& e = entries[i];
      ResourceRoute& route = routes[i];
      route = ResourceRoute{};
      if (IsSpecialNetwork(e.network)) continue;
      std::memcpy(route.network, e.network, kAddressTextSize);
      route.prefixLength = e.prefixLength;
      route.overlaps = OverlapsLocalNetwork(e) ? 1 : 0;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    const ResourceEntry& e = entries[i];
    ResourceRoute& route = routes[i];
    if (IsSpecialNetwork(e.network)) {
      HandleSpecialNetwork(e);
      continue;
    }
    // Left empty without a replacement: no route, and the mapping never matches it.
    char mapped[kAddressTextSize] = {};
    bool found = true;
    if (!route.overlaps) {
      std::memcpy(mapped, e.network, kAddressTextSize);
    } else {
      TunnelInfo.overlapFound = 1;
      unsigned step = e.prefixLength < physicalPrefixLength ? e.prefixLength : physicalPrefixLength;
      found = FindReplacement(i, step, mapped);
      if (!found) mapped[0] = '\0';
    }
    {
      std::lock_guard g(ResourceTablesLock());
      std::memcpy(route.mappedNetwork, mapped, kAddressTextSize);
    }
    if (!found) {
      LogError("ProcessResource: no free network to map %s/%u to, resource not routed",
               e.network, unsigned{e.prefixLength});
      continue;
    }
    SetResourceRoute(e, route, 1);
  }
  LogInfo("ProcessResource: End set ip resource");
  return 0;
}

int32_t DeleteIpResourceRoute() {
  const ResourceEntry* entries = TunnelInfo.resources;
  const ResourceRoute* routes = TunnelInfo.resourceRoutes;
  int32_t count = entries != nullptr && routes != nullptr ? TunnelInfo.resourceCount : 0;
  for (int32_t i = 0; i < count; ++i) {
    if (routes[i].mappedNetwork[0] == '\0') continue;
    SetResourceRoute(entries[i], routes[i], 0);
  }
  LogInfo("DeleteIpResourceRoute: End delete ip resource");
  return 1;
}
