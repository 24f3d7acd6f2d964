/*
 * Collects DNS servers per interface from the registry's NameServer values and hands them to the
 * system resolver as a list of links. The virtual adapter's IPv4 and IPv6 interface keys are read
 * first, then those of every redirected physical adapter in dnsRecords. Interfaces with no index
 * or no numeric server are left out. An empty list restores the resolver's earlier servers
 * instead.
 */
#include "client/net/system_resolver_dns.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/core/log.h"
#include "client/net/adapter_dns.h"
#include "client/net/physical_dns.h"
#include "client/net/tap_adapter.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"
#include "platform/system_resolver.h"

namespace {

bool IsNumericAddress(const std::string& text) {
  unsigned char bytes[16];
  // Sixteen bytes hold either family. Text that neither family parses, such as a host name, is
  // dropped.
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// The servers of a "NameServer" value: numeric addresses separated by commas or blanks
// (DHCP lists keep their blanks after the relays' commas).
std::vector<std::string> ServersOf(const std::string& keyPath) {
  std::vector<std::string> servers;
  const std::string value =
      platform::RegGetString(platform::Hive::LocalMachine, keyPath, kNameServerValue).value_or("");
  size_t pos = 0;
  while (pos < value.size()) {
    const size_t end = std::min(value.find_first_of(", ", pos), value.size());
    const std::string word = value.substr(pos, end - pos);
    if (IsNumericAddress(word)) servers.push_back(word);
    pos = end + 1;
  }
  return servers;
}

void AddLink(uint32_t ifIndex, std::vector<std::string> servers, std::vector<platform::ResolverLink>* links) {
  // if_nametoindex gives 0 for an unknown name. Such interfaces, the unknown index and interfaces
  // without servers add no link.
  if (ifIndex == 0 || ifIndex == kUnknownInterfaceIndex || servers.empty()) return;
  links->push_back({ifIndex, std::move(servers)});
}

}  // namespace

void HandDnsToSystemResolver() {
  std::vector<platform::ResolverLink> links;
  // The virtual adapter first: it is first in the binding order, so its servers are
  // asked first.
  if (tapDevice != nullptr) {
    std::vector<std::string> servers = ServersOf(DnsInterfaceKey(tapDevice->adapterGuid));
    // IPv6 servers follow the IPv4 ones on the same link.
    for (std::string& s : ServersOf(std::string(platform::kTcpip6InterfacesKey) + "\\" + tapDevice->adapterGuid))
      servers.push_back(std::move(s));
    AddLink(tapDevice->interfaceIndex, std::move(servers), &links);
  }
  for (const auto& record : dnsRecords) {
    if (record) AddLink(::if_nametoindex(record->name.c_str()), ServersOf(DnsInterfaceKey(record->name)), &links);
  }
  if (links.empty()) {
    if (platform::RestoreSystemResolverDns() != 1)
      LogError("The system resolver did not get its DNS servers back; the next start tries again");
    return;
  }
  if (platform::SetSystemResolverDns(links) != 1)
    LogError("The system resolver did not take the session's DNS servers");
}
