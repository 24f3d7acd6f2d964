#pragma once
// The DNS servers of the TAP adapter while a session runs: set with netsh on the
// adapter's connection from Vista on, through the adapter's "NameServer" registry value
// on Windows XP or when a netsh command fails; cleared at the end of the session.
#include <cstdint>

constexpr const char* kClearIpv4DnsCommand = "netsh interface ip delete dnsservers \"%s\" all  validate=no";
constexpr const char* kClearIpv6DnsCommand = "netsh interface ipv6 delete dnsservers \"%s\" all  validate=no";
constexpr const char* kSetDnsCommand = "netsh interface %s set dnsservers %lu static %s primary validate=no";
constexpr const char* kAddDnsCommand = "netsh interface %s add dnsservers %lu %s index=2 validate=no";
constexpr const char* kNameServerValue = "NameServer";

// flag 1 applies TunnelInfo's DNS servers to the open adapter, 0 clears them.
// 1 done, 0 failed. Clearing never fails. Servers that could not be applied (an IPv6
// server when only the registry path is left) make it fail.
int32_t TapdevSetDNS(int32_t flag);
// TapdevSetDNS with its failure logged: 1 / 0.
int32_t setTapInformation(int32_t flag);
