/*
 * Builds the text rows of the two connection list windows from the tunnel's shared records.
 * DetailsRows formats the virtual address and the prefix length; OverlapRows walks the resource
 * route table while holding its lock.
 */
#include "client/ui/connection_lists.h"

#include <mutex>

#include "client/net/resources.h"
#include "client/core/tunnel_info.h"
#include "platform/text.h"
#include "resources/strings.h"

namespace {

constexpr uint32_t kStringIp = 137;
constexpr uint32_t kStringMask = 138;

}  // namespace

std::vector<std::array<std::string, 2>> DetailsRows() {
  return {{LoadResString(kStringIp), std::string(platform::FieldText(TunnelInfo.virtualIp))},
          {LoadResString(kStringMask), std::to_string(TunnelInfo.prefixLength)}};
}

std::vector<std::array<std::string, 3>> OverlapRows() {
  std::vector<std::array<std::string, 3>> rows;
  std::lock_guard g(ResourceTablesLock());
  const ResourceRoute* routes = TunnelInfo.resourceRoutes;
  if (!routes) return rows;
  for (int32_t i = 0; i < TunnelInfo.resourceCount; ++i) {
    const ResourceRoute& r = routes[i];
    // Only routes whose overlaps field is exactly 1 make a row.
    if (r.overlaps != 1) continue;
    std::string mapped(platform::FieldText(r.mappedNetwork));
    bool listed = false;
    // A linear search over the rows built so far: when two resources map to the same network, only
    // the first one met is kept.
    for (const auto& row : rows) listed = listed || row[2] == mapped;
    if (listed) continue;
    rows.push_back({std::string(platform::FieldText(r.network)), std::to_string(r.prefixLength), mapped});
  }
  return rows;
}
