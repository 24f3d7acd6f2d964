/*
 * Applies or clears the tunnel's DNS servers on the TAP adapter. From Vista on, TapdevSetDNS first
 * deletes both families' servers with netsh and then applies each family with ApplyFamily. When a
 * family fails, and always before Vista, it writes the adapter's NameServer registry value
 * instead. That value holds IPv4 servers only. setTapInformation wraps it and hands DNS to the
 * system resolver whatever the result.
 */
#include "client/net/adapter_dns.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/route_library.h"
#include "client/net/system_commands.h"
#include "client/net/system_resolver_dns.h"
#include "client/net/tap_adapter.h"
#include "platform/registry_keys.h"

namespace {

constexpr size_t kCommandSize = 520;
constexpr size_t kKeyPathSize = 260;
constexpr int kMaxDnsEntries = 4;

bool IsIpv6(const char* text) { return std::strchr(text, ':') != nullptr; }

int DnsEntryCount() {
  // Clamps the count into 0..4: a dnsCount of 6 reads as 4, and -1 as 0.
  return TunnelInfo.dnsCount < 0 ? 0 : (TunnelInfo.dnsCount > kMaxDnsEntries ? kMaxDnsEntries : TunnelInfo.dnsCount);
}

std::string Server(int i) {
  // strnlen keeps the text within its field even when the field has no terminator.
  return std::string(TunnelInfo.dnsServers[i], strnlen(TunnelInfo.dnsServers[i], sizeof TunnelInfo.dnsServers[i]));
}

// Runs the set command for the first server of the family and the add command for the
// ones after a success. true when every command succeeded.
bool ApplyFamily(int family) {
  const char* word = family == AF_INET6 ? "ipv6" : "ip";
  bool anySucceeded = false, allSucceeded = true;
  for (int i = 0; i < DnsEntryCount(); ++i) {
    const std::string server = Server(i);
    // The family is chosen by the presence of ':' alone.
    if (IsIpv6(server.c_str()) != (family == AF_INET6)) continue;
    char command[kCommandSize];
    // Only a success switches to the add command. With servers A, B and C where A fails, the
    // commands are set A, set B, add C.
    snprintf(command, sizeof command, anySucceeded ? kAddDnsCommand : kSetDnsCommand, word,
             static_cast<unsigned long>(tapDevice->interfaceIndex), server.c_str());
    if (ExecSysCmd(command))
      anySucceeded = true;
    else
      allSucceeded = false;
  }
  // A family with no servers counts as succeeded.
  return allSucceeded;
}

// The registry path: "NameServer" of the adapter's TCP/IP key.
int32_t SetNameServerValue(int32_t flag) {
  std::string key = std::string(platform::kTcpipInterfacesKey) + "\\" + tapDevice->adapterGuid;
  // The path is cut to 259 characters.
  if (key.size() >= kKeyPathSize) key.resize(kKeyPathSize - 1);
  // The value is emptied first, so clearing (flag 0) ends here with 1.
  RegSetHklmString(key.c_str(), kNameServerValue, "", 0);
  if (flag == 0) return 1;
  std::string list;
  for (int i = 0; i < DnsEntryCount(); ++i) {
    const std::string server = Server(i);
    if (IsIpv6(server.c_str())) continue;
    if (!list.empty()) list += ',';
    list += server;
  }
  return RegSetHklmString(key.c_str(), kNameServerValue, list.data(), static_cast<uint32_t>(list.size()));
}

}  // namespace

int32_t TapdevSetDNS(int32_t flag) {
  // With no servers configured there is nothing to set or clear, and that counts as done.
  if (TunnelInfo.dnsServers[0][0] == '\0' || TunnelInfo.dnsCount == 0) return 1;
  // Without an open adapter, clearing counts as done and applying fails.
  if (!tapDevice) return flag == 0 ? 1 : 0;

  bool ipv6Unapplied = false;
  if (IsVistaOrLater()) {
    char command[kCommandSize];
    snprintf(command, sizeof command, kClearIpv4DnsCommand, tapDevice->connectionName);
    ExecSysCmd(command);
    snprintf(command, sizeof command, kClearIpv6DnsCommand, tapDevice->connectionName);
    ExecSysCmd(command);
    // On Vista and later, clearing needs only the two netsh deletes.
    if (flag == 0) return 1;
    const bool ipv4Done = ApplyFamily(AF_INET);
    const bool ipv6Done = ApplyFamily(AF_INET6);
    if (ipv4Done && ipv6Done) return 1;
    // A failed IPv4 family is covered by the registry write below. A failed IPv6 family is not,
    // and it makes the result fail.
    ipv6Unapplied = !ipv6Done;
  } else if (flag != 0) {
    // Before Vista the registry is written anyway, but any IPv6 server makes the apply fail.
    for (int i = 0; i < DnsEntryCount(); ++i) ipv6Unapplied |= IsIpv6(TunnelInfo.dnsServers[i]);
  }
  int32_t result = SetNameServerValue(flag);
  // The registry value holds IPv4 servers only: IPv6 servers left out are a failure.
  if (flag != 0 && ipv6Unapplied) {
    LogError("TapdevSetDNS: IPv6 DNS servers cannot be set through the registry");
    return 0;
  }
  return result;
}

int32_t setTapInformation(int32_t flag) {
  const int32_t result = TapdevSetDNS(flag);
  // Runs on failure too, before the result is checked.
  HandDnsToSystemResolver();
  if (result == 0) {
    LogError("setTapInformation TapdevSetDNS failed.");
    return 0;
  }
  return 1;
}
