/*
 * Saves, redirects and restores the DNS servers of the host's network adapters, whose values live
 * in registry keys, one per interface, with subkeys per network. RedirectDnsToLocalProxy copies
 * each live adapter's values into dnsRecords, writes those records to the INI file and reads them
 * back, and only then puts the relay addresses in front of each adapter's NameServer.
 * RestoreDnsSettings writes the records held in memory back, while RestoreDnsFromIni does the same
 * from the file and deletes it. CheckWirelessNetChange follows an adapter that moves between
 * networks, keeping each record's networks list with the network last seen at the front.
 */
#include "client/net/physical_dns.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"
#include "client/net/dns_client_service.h"
#include "client/net/dns_ini.h"
#include "client/net/dns_relay.h"
#include "client/net/system_commands.h"
#include "client/net/system_resolver_dns.h"
#include "client/net/tap_adapter.h"
#include "platform/ip_helper.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/registry_keys.h"

std::vector<std::unique_ptr<DnsAdapterRecord>> dnsRecords;
// Kept equal to dnsRecords.size() by SaveAdapterDnsRecord and FreeDnsRecords, and written to the
// INI file as "num".
int32_t dnsRecordCount = 0;

namespace {

using platform::Hive;

constexpr const char* kNameServer = "NameServer";
constexpr const char* kDhcpNameServer = "DhcpNameServer";
constexpr const char* kDhcpNetworkHint = "DhcpNetworkHint";
constexpr const char* kSectionNum = "DnsNum";
constexpr const char* kSectionInfo = "DnsInfo";

bool IsIpv6Text(const char* text) { return std::strchr(text, ':') != nullptr; }

// A name or hint that becomes part of a key path must name one key, not a path.
bool UsableKeyName(const std::string& name) {
  // A backslash would let the name reach past one key when appended to the interfaces path, and
  // the length limit matches what ValuesFit accepts and the INI file stores.
  return !name.empty() && name.size() <= kDnsValueMaxChars && name.find('\\') == std::string::npos;
}

bool WriteText(const std::string& keyPath, const char* valueName, const std::string& text) {
  return RegSetHklmString(keyPath.c_str(), valueName, text.data(), static_cast<uint32_t>(text.size())) == 1;
}

std::string IniKey(const char* prefix, size_t index) { return prefix + std::to_string(index); }

std::string IniRead(const char* section, const std::string& key, const std::string& path,
                    size_t maxChars = kDnsValueMaxChars) {
  // The buffer size passed is one more than the longest value read, so a value of exactly maxChars
  // characters still arrives whole.
  return platform::GetPrivateProfileString(section, key, "", maxChars + 1, path);
}

bool IniWrite(const char* section, const std::string& key, const std::string& value, const std::string& path) {
  return platform::WritePrivateProfileString(section, key, value, path) == 1;
}

// Where a saved record goes back to: the interface key, or the subkey of the network
// it was saved on when the adapter is on another network by now.
std::string RestoreKeyPath(const std::string& name, const std::string& hint) {
  std::string keyPath = DnsInterfaceKey(name);
  // With no hint the adapter has no per-network subkeys and the record goes back to the interface
  // key itself.
  if (hint.empty()) return keyPath;
  DnsAdapterRecord present;
  ReadAdapterDnsValues(&present, name, keyPath);
  // The interface key holds the values of the network the adapter is on now, so values saved on
  // another network go to that network's subkey.
  if (present.dhcpNetworkHint != hint) keyPath += "\\" + hint;
  return keyPath;
}

void WriteBack(const std::string& name, const std::string& nameServer, const std::string& dhcpNameServer,
               const std::string& hint) {
  const std::string keyPath = RestoreKeyPath(name, hint);
  // Only records saved with a hint wrote a DhcpNameServer to restore; NameServer is written back
  // in every case.
  if (!hint.empty()) WriteText(keyPath, kDhcpNameServer, dhcpNameServer);
  WriteText(keyPath, kNameServer, nameServer);
}

bool ValuesFit(const std::string& keyPath) {
  for (const char* valueName : {kNameServer, kDhcpNameServer, kDhcpNetworkHint}) {
    const std::optional<std::string> v = platform::RegGetString(Hive::LocalMachine, keyPath, valueName);
    // A missing value counts as fitting; only one that is present and too long refuses the key.
    if (v && v->size() > kDnsValueMaxChars) return false;
  }
  return true;
}

// Whether every DNS value of an adapter's key and of its networks' subkeys fits the
// saved records: a longer one could not be written back, so the adapter is not changed.
bool AdapterValuesFit(const std::string& keyPath) {
  if (!ValuesFit(keyPath)) return false;
  for (const std::string& subkey : platform::RegSubkeys(Hive::LocalMachine, keyPath))
    if (!ValuesFit(keyPath + "\\" + subkey)) return false;
  return true;
}

// "num" as written: decimal digits only; anything else reads as 0.
size_t ParseCount(const std::string& text) {
  // The length cap bounds the number of digits, and so the count; for example "12" gives 12, while
  // "", "1a" and "-3" give 0.
  if (text.empty() || text.size() > kDnsIniNumMaxChars) return 0;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string DnsInterfaceKey(const std::string& adapterName) {
  return std::string(platform::kTcpipInterfacesKey) + "\\" + adapterName;
}

int32_t GetVpnDnsFamily() {
  const int32_t count = TunnelInfo.dnsCount;
  // 0 when every VPN server is IPv4, 1 when every one is IPv6, 2 for one of each, -1 for any count
  // other than 1 or 2; for example IPv4 then IPv6 gives 2.
  if (count == 1) return IsIpv6Text(TunnelInfo.dnsServers[0]) ? 1 : 0;
  if (count == 2) {
    const bool first = IsIpv6Text(TunnelInfo.dnsServers[0]);
    const bool second = IsIpv6Text(TunnelInfo.dnsServers[1]);
    if (!first && !second) return 0;
    if (first && second) return 1;
    return 2;
  }
  return -1;
}

int32_t ReadAdapterDnsValues(DnsAdapterRecord* record, const std::string& name, const std::string& keyPath) {
  // The name is cut to kAdapterNameMaxChars even when the key is absent, and a missing key still
  // returns 1 with the fields left as they were.
  record->name = name.substr(0, kAdapterNameMaxChars);
  if (!platform::RegKeyExists(Hive::LocalMachine, keyPath)) return 1;
  const auto read = [&](const char* valueName, std::string* field) {
    std::optional<std::string> v = platform::RegGetString(Hive::LocalMachine, keyPath, valueName);
    // A value that is too long is skipped, so the field keeps what it held before.
    if (v && v->size() <= kDnsValueMaxChars) *field = *v;
  };
  read(kNameServer, &record->nameServer);
  read(kDhcpNameServer, &record->dhcpNameServer);
  read(kDhcpNetworkHint, &record->dhcpNetworkHint);
  return 1;
}

int32_t SaveAdapterDnsRecord(const DnsAdapterRecord& record) {
  std::unique_ptr<DnsAdapterRecord> saved(new (std::nothrow) DnsAdapterRecord);
  if (!saved) return 0;
  saved->name = record.name;
  saved->nameServer = record.nameServer;
  saved->dhcpNameServer = record.dhcpNameServer;
  saved->dhcpNetworkHint = record.dhcpNetworkHint;
  // With a hint, networks starts with the current network, taken from the record, followed by one
  // entry per subkey, each read as a record of its own; CheckWirelessNetChange relies on this
  // order.
  if (!saved->dhcpNetworkHint.empty()) {
    saved->networks.push_back({record.dhcpNetworkHint, record.nameServer, record.dhcpNameServer});
    const std::string keyPath = DnsInterfaceKey(record.name);
    for (const std::string& subkey : platform::RegSubkeys(Hive::LocalMachine, keyPath)) {
      DnsAdapterRecord network;
      ReadAdapterDnsValues(&network, record.name, keyPath + "\\" + subkey);
      saved->networks.push_back({network.dhcpNetworkHint, network.nameServer, network.dhcpNameServer});
    }
  }
  dnsRecords.push_back(std::move(saved));
  dnsRecordCount = static_cast<int32_t>(dnsRecords.size());
  return 1;
}

int32_t FreeDnsRecords() {
  dnsRecords.clear();
  dnsRecordCount = 0;
  return 1;
}

int32_t RedirectDnsToLocalProxy() {
  // Records of an earlier redirect are dropped here, so every return below leaves only the
  // adapters handled in this call.
  FreeDnsRecords();
  const int32_t family = GetVpnDnsFamily();
  std::vector<platform::AdapterAddresses> adapters;
  if (platform::GetAdaptersAddresses(AF_INET, &adapters) != platform::kIpErrorSuccess) return 1;
  // Only an all-IPv4 VPN server set is redirected; every other family returns with no record
  // saved.
  if (family != 0) return 1;

  // With no TAP device, the all-ones index is used in place of a real one.
  const uint32_t tapIndex = tapDevice ? tapDevice->interfaceIndex : 0xFFFFFFFFu;
  std::string relays;
  relays += std::string(kDnsRelayAddresses[0]) + ",";
  // Each relay is followed by a comma, so with two servers the text is "R1,R2," plus the adapter's
  // own list, for example "R1,R2,x".
  if (TunnelInfo.dnsCount == 2) relays += std::string(kDnsRelayAddresses[1]) + ",";

  struct Change {
    std::string keyPath;
    std::string nameServer;
  };
  std::vector<Change> changes;
  for (const platform::AdapterAddresses& adapter : adapters) {
    if (adapter.IfIndex == tapIndex || adapter.OperStatus != platform::kIfOperStatusUp) continue;
    const std::string keyPath = DnsInterfaceKey(adapter.AdapterName);
    // An adapter without an interface key (loopback) has no name servers to redirect.
    if (!UsableKeyName(adapter.AdapterName) || !platform::RegKeyExists(Hive::LocalMachine, keyPath)) continue;
    if (!AdapterValuesFit(keyPath)) {
      LogError("RedirectDnsToLocalProxy: %s holds a DNS value longer than %zu characters, left alone",
               adapter.AdapterName.c_str(), kDnsValueMaxChars);
      continue;
    }
    DnsAdapterRecord record;
    ReadAdapterDnsValues(&record, adapter.AdapterName, keyPath);
    // The adapter's static NameServer is kept behind the relays when it has one; otherwise its
    // DhcpNameServer is.
    std::string text = relays + (!record.nameServer.empty() ? record.nameServer : record.dhcpNameServer);
    if (text.size() > kRedirectedNameServerMaxChars) text.resize(kRedirectedNameServerMaxChars);
    // An adapter whose record could not be saved is left unchanged, so every value that is written
    // has a saved record to restore it.
    if (SaveAdapterDnsRecord(record) == 1) changes.push_back({keyPath, std::move(text)});
  }

  // The old values must be safe on disk before the first of them changes.
  if (SaveDnsInfoToIni() != 1) {
    LogError("DNS values not saved to %s: the adapters' DNS servers are left as they are",
             DnsIniPath().c_str());
    FreeDnsRecords();
    return 1;
  }
  // Writes of the values are not checked; the records stay in memory for RestoreDnsSettings either
  // way.
  for (const Change& change : changes) WriteText(change.keyPath, kNameServer, change.nameServer);
  HandDnsToSystemResolver();
  return 1;
}

namespace {

bool DnsIniHoldsRecords(const std::string& path) {
  // A record matches only when it sits at the same index in the file with all four of its fields
  // equal; the count must also match, so any extra or missing record fails.
  bool ok = ParseCount(IniRead(kSectionNum, "num", path, kDnsIniNumMaxChars)) == dnsRecords.size();
  for (size_t i = 0; ok && i < dnsRecords.size(); ++i) {
    const DnsAdapterRecord& r = *dnsRecords[i];
    ok = IniRead(kSectionInfo, IniKey("name", i), path) == r.name &&
         IniRead(kSectionInfo, IniKey("ip", i), path) == r.nameServer &&
         IniRead(kSectionInfo, IniKey("dhcpIp", i), path) == r.dhcpNameServer &&
         IniRead(kSectionInfo, IniKey("hint", i), path) == r.dhcpNetworkHint;
  }
  return ok;
}

}  // namespace

int32_t SaveDnsInfoToIni() {
  const std::string path = DnsIniPath();
  const bool exists = ::access(path.c_str(), F_OK) == 0;
  // A file that already holds the records is not written again: a second write that
  // failed half way would lose what the first one saved.
  if (exists && DnsIniHoldsRecords(path)) return 1;
  // Records of an earlier write must not outlive this one; other sections stay.
  if (exists) {
    platform::DeletePrivateProfileSection(kSectionNum, path);
    platform::DeletePrivateProfileSection(kSectionInfo, path);
  }
  // "num" is written first, and the loop stops at the first write that fails.
  bool ok = IniWrite(kSectionNum, "num", std::to_string(dnsRecordCount), path);
  for (size_t i = 0; ok && i < dnsRecords.size(); ++i) {
    const DnsAdapterRecord& r = *dnsRecords[i];
    ok = IniWrite(kSectionInfo, IniKey("name", i), r.name, path) &&
         IniWrite(kSectionInfo, IniKey("ip", i), r.nameServer, path) &&
         IniWrite(kSectionInfo, IniKey("dhcpIp", i), r.dhcpNameServer, path) &&
         IniWrite(kSectionInfo, IniKey("hint", i), r.dhcpNetworkHint, path);
  }
  // Read back: only what can be read back can be restored.
  ok = ok && DnsIniHoldsRecords(path);
  if (!ok) LogError("Failed to write %s", path.c_str());
  return ok ? 1 : 0;
}

void RestoreDnsFromIni() {
  const std::string path = DnsIniPath();
  if (::access(path.c_str(), R_OK) != 0) return;
  // The count comes from a file: it cannot name more records than the file holds.
  const size_t keys = platform::GetPrivateProfileKeys(kSectionInfo, path).size();
  // Each record takes four keys in DnsInfo, so the key count bounds any count that can be met; a
  // "num" of 1000 against eight keys still reads at most eight indexes.
  const size_t count = std::min(ParseCount(IniRead(kSectionNum, "num", path, kDnsIniNumMaxChars)), keys);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = IniRead(kSectionInfo, IniKey("name", i), path);
    const std::string ip = IniRead(kSectionInfo, IniKey("ip", i), path);
    const std::string dhcpIp = IniRead(kSectionInfo, IniKey("dhcpIp", i), path);
    const std::string hint = IniRead(kSectionInfo, IniKey("hint", i), path);
    // A record with no usable name or hint is skipped, and the loop goes on to the next index.
    if (!UsableKeyName(name) || (!hint.empty() && !UsableKeyName(hint))) {
      LogError("dns.ini record %zu names no adapter key: skipped", i);
      continue;
    }
    WriteBack(name, ip, dhcpIp, hint);
  }
  RestoreDnsClientServiceFromIni(path);
  // The file is deleted even when some records were skipped or failed to write back.
  DeleteDnsIni();
}

int32_t DeleteDnsIni() {
  const std::string path = DnsIniPath();
  if (::access(path.c_str(), F_OK) != 0) return 0;
  // Returns 0 both when no file exists and when the unlink fails.
  return ::unlink(path.c_str()) == 0 ? 1 : 0;
}

void RestoreDnsSettings() {
  for (const auto& record : dnsRecords)
    WriteBack(record->name, record->nameServer, record->dhcpNameServer, record->dhcpNetworkHint);
  // The records are dropped once written back, so a second call writes nothing.
  FreeDnsRecords();
  HandDnsToSystemResolver();
}

int32_t CheckWirelessNetChange() {
  bool changed = false;
  for (const auto& record : dnsRecords) {
    if (record->dhcpNetworkHint.empty() || record->networks.empty()) continue;
    const std::string keyPath = DnsInterfaceKey(record->name);
    DnsAdapterRecord present;
    ReadAdapterDnsValues(&present, record->name, keyPath);
    auto& networks = record->networks;
    DnsNetworkEntry& first = networks.front();
    // The front entry is the network last seen; when the adapter is still on it, nothing changes.
    if (present.dhcpNetworkHint == first.dhcpNetworkHint) continue;

    // The entry of the network just left remembers what that network's subkey holds now.
    if (UsableKeyName(first.dhcpNetworkHint)) {
      DnsAdapterRecord left;
      ReadAdapterDnsValues(&left, record->name, keyPath + "\\" + first.dhcpNetworkHint);
      // The subkey of the network that was left holds that network's NameServer at this point, so
      // the entry takes it up.
      if (left.nameServer != first.nameServer) first.nameServer = left.nameServer;
    }

    auto found = std::find_if(networks.begin(), networks.end(), [&](const DnsNetworkEntry& e) {
      return e.dhcpNetworkHint == present.dhcpNetworkHint;
    });
    if (found != networks.end()) {
      LogInfo("Wireless Net Changed");
      if (present.nameServer != found->nameServer) {
        WriteText(keyPath, kNameServer, found->nameServer);
        changed = true;
      }
      // The matched network moves to the front, so it becomes the one compared against on the next
      // call.
      networks.splice(networks.begin(), networks, found);
    } else {
      LogInfo("New Wireless Net");
      const std::string target =
          first.dhcpNetworkHint == record->dhcpNetworkHint ? record->nameServer : first.nameServer;
      if (present.nameServer != target) {
        WriteText(keyPath, kNameServer, target);
        present.nameServer = target;
        changed = true;
      }
      // The new network goes to the front with its values as they stand after the write.
      networks.push_front({present.dhcpNetworkHint, present.nameServer, present.dhcpNameServer});
    }
  }
  // The system resolver is handed the DNS again only when some NameServer value was written; the
  // function returns 1 in every case.
  if (changed) HandDnsToSystemResolver();
  return 1;
}
