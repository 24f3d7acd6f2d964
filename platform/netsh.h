#pragma once
// The "netsh" command lines the client runs, carried out by the layer itself: the DNS
// servers and the addresses of an interface. Forms it does not know fail with exit
// code 1, as the tool does.
//
//   interface {ip|ipv4|ipv6} delete dnsservers <if> {all|<address>} [validate=no]
//   interface {ip|ipv4|ipv6} set dnsservers <if> static <address> [primary] [validate=no]
//   interface {ip|ipv4|ipv6} add dnsservers <if> <address> [index=<n>] [validate=no]
//   interface {ip|ipv4|ipv6} add address <if> <address>[/<prefix>] [<mask>]
//   interface {ip|ipv4|ipv6} delete address <if> <address>
//   interface {ip|ipv4} set address <if> static <address> <mask>
//
// <if> is an interface index or an interface name. An interface's DNS servers are the
// "NameServer" value (comma separated) of its TCP/IP interface key in the registry
// store: "...\Services\Tcpip\Parameters\Interfaces\<id>" for IPv4, "Tcpip6" for IPv6,
// where <id> is the GUID of the network connection whose "Name" is the interface's
// name, or the interface's name when no connection carries it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry_keys.h"

namespace platform {

// args: the words after the program name. Returns the exit code (0 done).
uint32_t RunNetsh(const std::vector<std::string>& args);

// The DNS servers netsh keeps for an interface (by index) and family, in order.
std::vector<std::string> NetshDnsServers(uint32_t interfaceIndex, int family);

}  // namespace platform
