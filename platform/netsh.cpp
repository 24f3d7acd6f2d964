/*
 * Carries out a small command language for interface DNS servers and unicast addresses, in the
 * form "interface <ip|ipv4|ipv6> <verb> <object> <words>". RunNetsh picks the family and the
 * object, then hands the words after the object to DnsCommand or AddressCommand. DNS servers are
 * kept as one comma-separated NameServer string in the registry, under a key chosen per family and
 * per interface. Address commands go through the IP helper's unicast address table instead. Every
 * command ends in one of two exit codes: 0 when done, 1 for any failure, including a malformed
 * command.
 */
#include "platform/netsh.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "platform/ip_helper.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/tun_device.h"

namespace platform {

namespace {

constexpr uint32_t kExitDone = 0;
constexpr uint32_t kExitFailed = 1;

struct Interface {
  uint32_t index = 0;
  std::string name;
};

// Turns a command word into an interface in three steps: an all-digit word is an index, a short
// word is a kernel interface name, and anything else is matched against connection names.
std::optional<Interface> ResolveInterface(const std::string& word) {
  Interface i;
  if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits at most keep the value within uint32_t, for example 999999999.
    if (word.size() > 9) return std::nullopt;
    i.index = static_cast<uint32_t>(std::stoul(word));
    i.name = InterfaceNameOfIndex(i.index);
    if (i.name.empty()) return std::nullopt;
    return i;
  }
  if (word.empty()) return std::nullopt;
  // Names of IF_NAMESIZE characters or more cannot be kernel names, so they are only tried as
  // connection names.
  if (word.size() < IF_NAMESIZE) {
    i.index = if_nametoindex(word.c_str());
    if (i.index != 0) {
      i.name = word;
      return i;
    }
  }
  // A connection name: a virtual adapter's interface is named after its GUID.
  for (const std::string& guid : RegSubkeys(Hive::LocalMachine, kNetworkConnectionsKey)) {
    auto n = RegGetString(Hive::LocalMachine,
                          std::string(kNetworkConnectionsKey) + "\\" + guid + "\\Connection", "Name");
    // Connection names match regardless of case, and the first match whose interface exists wins.
    if (!n || !EqualsIgnoreCase(*n, word)) continue;
    i.name = TapInterfaceName(guid);
    i.index = if_nametoindex(i.name.c_str());
    if (i.index != 0) return i;
  }
  return std::nullopt;
}

// The registry key id of an interface: its connection's GUID, else its name.
std::string InterfaceKeyId(const std::string& name) {
  for (const std::string& guid : RegSubkeys(Hive::LocalMachine, kNetworkConnectionsKey)) {
    auto n = RegGetString(Hive::LocalMachine,
                          std::string(kNetworkConnectionsKey) + "\\" + guid + "\\Connection", "Name");
    if (n && EqualsIgnoreCase(*n, name)) return guid;
  }
  // A virtual adapter's settings live under its instance GUID.
  std::string tapGuid = TapGuidOfInterface(if_nametoindex(name.c_str()));
  if (!tapGuid.empty()) return tapGuid;
  return name;
}

std::string DnsKey(const std::string& name, int family) {
  return std::string(family == AF_INET6 ? kTcpip6InterfacesKey : kTcpipInterfacesKey) + "\\" +
         InterfaceKeyId(name);
}

std::vector<std::string> ReadServers(const std::string& key) {
  std::vector<std::string> servers;
  // A missing value reads as no servers, and empty items such as those in "a,,b" are skipped.
  auto text = RegGetString(Hive::LocalMachine, key, "NameServer");
  if (!text) return servers;
  std::string item;
  std::istringstream in(*text);
  while (std::getline(in, item, ',')) {
    if (!item.empty()) servers.push_back(item);
  }
  return servers;
}

bool WriteServers(const std::string& key, const std::vector<std::string>& servers) {
  std::string text;
  for (const std::string& s : servers) {
    if (!text.empty()) text += ',';
    text += s;
  }
  // An empty list is written as an empty string, not removed.
  return RegSetString(Hive::LocalMachine, key, "NameServer", text) == kErrorSuccess;
}

bool ParseAddress(int family, const std::string& text, SockAddrInet* out) {
  *out = SockAddrInet{};
  if (family == AF_INET6) {
    out->Ipv6.sin6_family = AF_INET6;
    return inet_pton(AF_INET6, text.c_str(), &out->Ipv6.sin6_addr) == 1;
  }
  out->Ipv4.sin_family = AF_INET;
  return inet_pton(AF_INET, text.c_str(), &out->Ipv4.sin_addr) == 1;
}

// Gives inet_ntop's form, so the same address always compares equal as text, for example
// "2001:DB8::0001" becomes "2001:db8::1".
std::string Canonical(int family, const SockAddrInet& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, family == AF_INET6 ? static_cast<const void*>(&a.Ipv6.sin6_addr)
                                       : static_cast<const void*>(&a.Ipv4.sin_addr),
            text, sizeof(text));
  return text;
}

// Options after the positional words: every one must be known.
struct Options {
  bool ok = true;
  int index = 0;  // 0: not given
};
// The validate options are accepted and ignored. primary, both and none count only when
// allowPrimary is true. index=N must lie in 1..100. Any other word, including a bare "index=",
// fails the whole list.
Options ParseOptions(const std::vector<std::string>& words, size_t from, bool allowPrimary) {
  Options o;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (EqualsIgnoreCase(w, "validate=no") || EqualsIgnoreCase(w, "validate=yes")) continue;
    if (allowPrimary && (EqualsIgnoreCase(w, "primary") || EqualsIgnoreCase(w, "both") ||
                         EqualsIgnoreCase(w, "none")))
      continue;
    if (w.size() > 6 && EqualsIgnoreCase(std::string_view(w).substr(0, 6), "index=")) {
      const long n = ParseLeadingInt(std::string_view(w).substr(6));
      if (n < 1 || n > 100) {
        o.ok = false;
        return o;
      }
      o.index = static_cast<int>(n);
      continue;
    }
    o.ok = false;
    return o;
  }
  return o;
}

uint32_t DnsCommand(int family, const std::string& verb, const std::vector<std::string>& w) {
  // w: the words after "dnsservers": <if> ...
  if (w.empty()) return kExitFailed;
  auto itf = ResolveInterface(w[0]);
  if (!itf) return kExitFailed;
  const std::string key = DnsKey(itf->name, family);
  std::vector<std::string> servers = ReadServers(key);
  SockAddrInet a;

  if (EqualsIgnoreCase(verb, "delete")) {
    if (w.size() < 2 || !ParseOptions(w, 2, false).ok) return kExitFailed;
    if (EqualsIgnoreCase(w[1], "all")) {
      servers.clear();
    } else {
      if (!ParseAddress(family, w[1], &a)) return kExitFailed;
      // The canonical text is compared with the stored items exactly as they were read.
      auto it = std::find(servers.begin(), servers.end(), Canonical(family, a));
      if (it == servers.end()) return kExitFailed;
      servers.erase(it);
    }
    return WriteServers(key, servers) ? kExitDone : kExitFailed;
  }
  if (EqualsIgnoreCase(verb, "set")) {
    if (w.size() < 3 || !EqualsIgnoreCase(w[1], "static") || !ParseAddress(family, w[2], &a) ||
        !ParseOptions(w, 3, true).ok)
      return kExitFailed;
    // set static keeps only the one server given.
    return WriteServers(key, {Canonical(family, a)}) ? kExitDone : kExitFailed;
  }
  if (EqualsIgnoreCase(verb, "add")) {
    if (w.size() < 2 || !ParseAddress(family, w[1], &a)) return kExitFailed;
    const Options o = ParseOptions(w, 2, false);
    if (!o.ok) return kExitFailed;
    const std::string text = Canonical(family, a);
    // Adding a server already in the list fails rather than moving it.
    if (std::find(servers.begin(), servers.end(), text) != servers.end()) return kExitFailed;
    // index=1 puts the server first, and an index past the end appends: with two servers, index=5
    // gives min(4, 2) = 2, the end.
    const size_t at = o.index ? std::min<size_t>(static_cast<size_t>(o.index - 1), servers.size())
                              : servers.size();
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(at), text);
    return WriteServers(key, servers) ? kExitDone : kExitFailed;
  }
  return kExitFailed;
}

uint32_t AddressCommand(int family, const std::string& verb, const std::vector<std::string>& w) {
  // Every verb needs the interface word and at least one word after it.
  if (w.size() < 2) return kExitFailed;
  auto itf = ResolveInterface(w[0]);
  if (!itf) return kExitFailed;
  MibUnicastIpAddressRow row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceIndex = itf->index;
  const int maxPrefix = family == AF_INET6 ? 128 : 32;

  if (EqualsIgnoreCase(verb, "delete")) {
    // delete takes exactly the interface and one address, with no prefix.
    if (w.size() != 2 || !ParseAddress(family, w[1], &row.Address)) return kExitFailed;
    return DeleteUnicastIpAddressEntry(&row) == kIpErrorSuccess ? kExitDone : kExitFailed;
  }

  size_t next = 1;
  bool replace = false;
  if (EqualsIgnoreCase(verb, "set")) {
    // set is IPv4 only, written "set <if> static <addr> ...", and replaces the interface's
    // addresses.
    if (family != AF_INET || !EqualsIgnoreCase(w[1], "static")) return kExitFailed;
    replace = true;
    next = 2;
  } else if (!EqualsIgnoreCase(verb, "add")) {
    return kExitFailed;
  }
  if (w.size() <= next) return kExitFailed;
  std::string text = w[next];
  int prefix = maxPrefix;
  const size_t slash = text.find('/');
  if (slash != std::string::npos) {
    const std::string len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return kExitFailed;
    prefix = std::stoi(len);
    text.resize(slash);
  }
  if (!ParseAddress(family, text, &row.Address) || prefix > maxPrefix) return kExitFailed;
  // A separate mask word is taken only for IPv4 when no slash was given; a negative result from
  // MaskToPrefixLength rejects it.
  if (w.size() == next + 2 && family == AF_INET && slash == std::string::npos) {
    in_addr mask{};
    if (inet_pton(AF_INET, w[next + 1].c_str(), &mask) != 1) return kExitFailed;
    prefix = MaskToPrefixLength(mask.s_addr);
    if (prefix < 0) return kExitFailed;
  } else if (w.size() != next + 1) {
    return kExitFailed;
  }
  row.OnLinkPrefixLength = static_cast<uint8_t>(prefix);

  // Every IPv4 address of the interface is deleted before the new one is created, and the result
  // of each deletion goes unchecked.
  if (replace) {
    std::vector<AdapterAddresses> adapters;
    if (GetAdaptersAddresses(AF_INET, &adapters) != kIpErrorSuccess) return kExitFailed;
    for (const AdapterAddresses& ad : adapters) {
      if (ad.IfIndex != itf->index) continue;
      for (const UnicastAddress& u : ad.Unicast) {
        MibUnicastIpAddressRow old;
        InitializeUnicastIpAddressEntry(&old);
        old.Address = u.Address;
        old.InterfaceIndex = ad.IfIndex;
        DeleteUnicastIpAddressEntry(&old);
      }
    }
  }
  return CreateUnicastIpAddressEntry(&row) == kIpErrorSuccess ? kExitDone : kExitFailed;
}

}  // namespace

uint32_t RunNetsh(const std::vector<std::string>& args) {
  // interface <family> <verb> <object> ...
  if (args.size() < 4 || !EqualsIgnoreCase(args[0], "interface")) return kExitFailed;
  int family;
  if (EqualsIgnoreCase(args[1], "ip") || EqualsIgnoreCase(args[1], "ipv4")) {
    family = AF_INET;
  } else if (EqualsIgnoreCase(args[1], "ipv6")) {
    family = AF_INET6;
  } else {
    return kExitFailed;
  }
  const std::string& verb = args[2];
  const std::string& object = args[3];
  const std::vector<std::string> rest(args.begin() + 4, args.end());
  if (EqualsIgnoreCase(object, "dnsservers") || EqualsIgnoreCase(object, "dns"))
    return DnsCommand(family, verb, rest);
  if (EqualsIgnoreCase(object, "address")) return AddressCommand(family, verb, rest);
  return kExitFailed;
}

// Reads back the stored servers through the same key that DnsCommand writes; an index with no
// interface name gives an empty list.
std::vector<std::string> NetshDnsServers(uint32_t interfaceIndex, int family) {
  const std::string name = InterfaceNameOfIndex(interfaceIndex);
  if (name.empty()) return {};
  return ReadServers(DnsKey(name, family));
}

}  // namespace platform
