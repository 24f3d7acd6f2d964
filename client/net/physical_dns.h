#pragma once
// The physical adapters' DNS values while a session with IPv4 DNS servers runs: every
// adapter that is up, except the virtual one, asks the local relays first. The values
// before the change are kept in memory (with the values each wireless adapter keeps per
// network) and in "dns.ini", so that the teardown, or the next set-up after a run that
// ended without its teardown, can write them back.
//
// Adapters are known by their kernel name here, which is also the name of their
// TCP/IP interface key in the registry store.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/net/dns_ini.h"

// Registry and profile texts of this component fit 257-byte fields.
constexpr size_t kDnsValueMaxChars = 256;
constexpr size_t kAdapterNameMaxChars = 255;
// The new "NameServer" text is cut to this many characters.
constexpr size_t kRedirectedNameServerMaxChars = 259;
// "num" of "dns.ini" is read from at most this many characters.
constexpr size_t kDnsIniNumMaxChars = 15;

// The values that belong to one network of a wireless adapter.
struct DnsNetworkEntry {
  std::string dhcpNetworkHint;
  std::string nameServer;
  std::string dhcpNameServer;
};

// The saved DNS state of one physical adapter.
struct DnsAdapterRecord {
  std::string name;             // also the name of its TCP/IP interface key
  std::string nameServer;       // "NameServer" before the redirection
  std::string dhcpNameServer;
  std::string dhcpNetworkHint;  // the network it was on at the set-up; empty for most
  std::list<DnsNetworkEntry> networks;  // the one in use first
};

extern std::vector<std::unique_ptr<DnsAdapterRecord>> dnsRecords;
extern int32_t dnsRecordCount;

// 0 all VPN DNS servers IPv4, 1 all IPv6, 2 mixed, -1 when dnsCount is neither 1 nor 2.
int32_t GetVpnDnsFamily();
// Sets record's name and, when the key exists, reads its three values into it. 1.
int32_t ReadAdapterDnsValues(DnsAdapterRecord* record, const std::string& name, const std::string& keyPath);
// Keeps a copy of record (with the networks of a wireless adapter): 1, 0 without memory.
int32_t SaveAdapterDnsRecord(const DnsAdapterRecord& record);
// Saves every up physical adapter's values, writes and checks "dns.ini", and only then
// puts the relays in front of each adapter's name servers. Nothing changes when the
// file cannot be written. 1.
int32_t RedirectDnsToLocalProxy();
// Writes the records to "dns.ini" and reads them back: 1 when the file holds them.
int32_t SaveDnsInfoToIni();
// Writes back what "dns.ini" holds (a run that ended without its teardown) and deletes it.
void RestoreDnsFromIni();
// 1 when "dns.ini" existed and was deleted, else 0.
int32_t DeleteDnsIni();
// Writes every record back and releases them.
void RestoreDnsSettings();
// Follows a wireless adapter to another network. 1.
int32_t CheckWirelessNetChange();
int32_t FreeDnsRecords();

// The TCP/IP interface key of an adapter. Every path of this component reads and
// writes this one key: the values came from it and go back to it.
std::string DnsInterfaceKey(const std::string& adapterName);
