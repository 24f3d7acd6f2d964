/*
 * Implements the host's route, address, adapter and interface calls over rtnetlink through libnl,
 * turning kernel and libnl errors into the Windows error numbers of the header. Writes build one
 * request (BuildRouteMessage, BuildAddressMessage or an inline link message) and send it through
 * Transact, which blocks until the kernel's acknowledgement or error. Reads either fill a libnl
 * cache and walk its objects, or, for the best route, parse each reply through RouteToRows, which
 * makes one row per next hop. Each public call opens and drops its own socket, so no state is
 * shared between calls. The IPv4-only calls at the end convert their rows to the second form and
 * call those functions.
 */
#include "platform/ip_helper.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/netlink_socket.h"
#include "platform/unique_fd.h"

namespace platform {

// The header's table numbers are passed straight to the kernel, so they must equal the kernel's
// own constants.
static_assert(kMainRouteTable == RT_TABLE_MAIN && kLocalRouteTable == RT_TABLE_LOCAL);

namespace {

// RTM_F_FIB_MATCH: report the table entry that matched rather than the resolved
// per-destination result (whose prefix is always the full address).
constexpr unsigned kRtmFibMatch = 0x2000;

// Owning wrappers for libnl objects, so every early return in the builders and calls frees the
// message, cache or callback set.
struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using NlMsg = std::unique_ptr<nl_msg, MsgDeleter>;
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using NlCache = std::unique_ptr<nl_cache, CacheDeleter>;
struct CbDeleter {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};
using NlCb = std::unique_ptr<nl_cb, CbDeleter>;

// Maps a positive kernel errno to the Windows numbers; any errno not listed becomes
// kIpErrorGenFailure.
uint32_t ErrnoToStatus(int err) {
  switch (err) {
    case 0: return kIpErrorSuccess;
    case EEXIST: return kIpErrorObjectAlreadyExists;
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL: return kIpErrorNotFound;
    case ENODEV: return kIpErrorFileNotFound;
    case EPERM:
    case EACCES: return kIpErrorAccessDenied;
    case EINVAL:
    case EAFNOSUPPORT:
    case ERANGE: return kIpErrorInvalidParameter;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN: return kIpErrorNetworkUnreachable;
    default: return kIpErrorGenFailure;
  }
}

// libnl returns its codes negated, so the sign is dropped first; an unlisted code becomes
// kIpErrorGenFailure.
uint32_t NlErrorToStatus(int nle) {
  switch (nle < 0 ? -nle : nle) {
    case 0: return kIpErrorSuccess;
    case NLE_EXIST: return kIpErrorObjectAlreadyExists;
    case NLE_OBJ_NOTFOUND:
    case NLE_NOADDR: return kIpErrorNotFound;
    case NLE_NODEV: return kIpErrorFileNotFound;
    case NLE_PERM:
    case NLE_NOACCESS: return kIpErrorAccessDenied;
    case NLE_INVAL:
    case NLE_RANGE:
    case NLE_AF_NOSUPPORT: return kIpErrorInvalidParameter;
    default: return kIpErrorGenFailure;
  }
}

// Sends one request and reads until the kernel's acknowledgement or error. Each data
// message of the reply goes to onReply. Returns the kernel's errno (0 success).
int Transact(nl_sock* sock, nl_msg* msg, const std::function<void(nlmsghdr*)>& onReply) {
  // Lives on this stack frame; the callbacks reach it through the pointer they are given, which is
  // only valid while Transact runs.
  struct State {
    const std::function<void(nlmsghdr*)>* onReply;
    int error = 0;
    bool done = false;
  } state{&onReply};
  NlCb cb(nl_cb_alloc(NL_CB_DEFAULT));
  if (!cb) return ENOMEM;
  nl_cb_set(
      cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* m, void* arg) -> int {
        auto* st = static_cast<State*>(arg);
        // onReply may be empty (callers pass nullptr for writes), so it is tested before each
        // call.
        if (*st->onReply) (*st->onReply)(nlmsg_hdr(m));
        return NL_OK;
      },
      &state);
  nl_cb_set(
      cb.get(), NL_CB_ACK, NL_CB_CUSTOM,
      [](nl_msg*, void* arg) -> int {
        // An acknowledgement ends the loop with error still 0.
        static_cast<State*>(arg)->done = true;
        return NL_STOP;
      },
      &state);
  nl_cb_err(
      cb.get(), NL_CB_CUSTOM,
      [](sockaddr_nl*, nlmsgerr* e, void* arg) -> int {
        auto* st = static_cast<State*>(arg);
        // The kernel reports a negative errno; it is stored positive, so ErrnoToStatus can map it.
        st->error = e->error < 0 ? -e->error : e->error;
        st->done = true;
        return NL_STOP;
      },
      &state);
  // A failed send reports EIO instead of the libnl code; no reply is read.
  int rc = nl_send_auto(sock, msg);
  if (rc < 0) return EIO;
  // A reply may arrive over several reads, so receiving repeats until a callback marks it done. A
  // read error before that gives EIO; one after the ack or error is ignored and the kernel's
  // result stands.
  while (!state.done) {
    rc = nl_recvmsgs(sock, cb.get());
    if (rc < 0 && !state.done) return EIO;
  }
  return state.error;
}

// Any family other than AF_INET6 is taken as 4 bytes; callers check the family with ValidFamily
// first.
size_t FamilyBytes(int family) { return family == AF_INET6 ? 16 : 4; }

const void* AddressBytes(const SockAddrInet& a) {
  return a.si_family == AF_INET6 ? static_cast<const void*>(&a.Ipv6.sin6_addr)
                                 : static_cast<const void*>(&a.Ipv4.sin_addr);
}

// Tests only the address bytes of the family, not the port or other fields of the socket address.
bool IsAllZero(const SockAddrInet& a) {
  const auto* p = static_cast<const uint8_t*>(AddressBytes(a));
  return std::all_of(p, p + FamilyBytes(a.si_family), [](uint8_t b) { return b == 0; });
}

// Clears the whole 28-byte union first, so port, flow info and scope id are always zero.
void SetAddress(SockAddrInet* out, int family, const void* bytes) {
  std::memset(out, 0, sizeof(*out));
  if (family == AF_INET6) {
    out->Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out->Ipv6.sin6_addr, bytes, 16);
  } else {
    out->Ipv4.sin_family = AF_INET;
    std::memcpy(&out->Ipv4.sin_addr, bytes, 4);
  }
}

// A missing address, or one whose length does not fit the family, yields the all-zero address of
// that family, so every row field is always set; a route without a gateway thus reads as on-link.
void SetFromNlAddr(SockAddrInet* out, int family, nl_addr* a) {
  uint8_t zero[16] = {};
  if (a && nl_addr_get_len(a) == FamilyBytes(family)) {
    SetAddress(out, family, nl_addr_get_binary_addr(a));
  } else {
    SetAddress(out, family, zero);
  }
}

bool ValidFamily(int family) { return family == AF_INET || family == AF_INET6; }

// Builds RTM_NEWROUTE / RTM_DELROUTE for the row.
NlMsg BuildRouteMessage(int type, int flags, const MibIpForwardRow2& row) {
  // The destination prefix sets the family of the message; a next hop of another family makes the
  // builder fail.
  const int family = row.DestinationPrefix.Prefix.si_family;
  NlMsg msg(nlmsg_alloc_simple(type, flags));
  if (!msg) return nullptr;
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(family);
  rtm.rtm_dst_len = row.DestinationPrefix.PrefixLength;
  // Example: Table 1000 puts RT_TABLE_UNSPEC in the 8-bit header field and the full 1000 in
  // RTA_TABLE; Table 0 puts the main table in both.
  const uint32_t table = row.Table ? row.Table : static_cast<uint32_t>(RT_TABLE_MAIN);
  rtm.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  const bool onLink = IsAllZero(row.NextHop);
  if (type == RTM_NEWROUTE) {
    // A Protocol of 0, or one too large for the 8-bit field, is sent as RTPROT_STATIC; every Type
    // other than unreachable is sent as unicast.
    rtm.rtm_protocol = row.Protocol != 0 && row.Protocol < 256 ? static_cast<uint8_t>(row.Protocol)
                                                                : static_cast<uint8_t>(RTPROT_STATIC);
    rtm.rtm_type = row.Type == RTN_UNREACHABLE ? static_cast<uint8_t>(RTN_UNREACHABLE)
                                               : static_cast<uint8_t>(RTN_UNICAST);
    // Only an IPv4 on-link unicast route gets link scope; IPv6 and gatewayed routes stay universe.
    rtm.rtm_scope = (family == AF_INET && onLink && rtm.rtm_type == RTN_UNICAST) ? RT_SCOPE_LINK
                                                                                 : RT_SCOPE_UNIVERSE;
  } else {
    // Deletion matches whatever type, scope and protocol the route has.
    rtm.rtm_protocol = RTPROT_UNSPEC;
    rtm.rtm_type = RTN_UNSPEC;
    rtm.rtm_scope = RT_SCOPE_NOWHERE;
  }
  // Each failed append returns nullptr, and NlMsg frees the partly built message.
  if (nlmsg_append(msg.get(), &rtm, sizeof(rtm), NLMSG_ALIGNTO) < 0) return nullptr;
  if (nla_put_u32(msg.get(), RTA_TABLE, table) < 0) return nullptr;
  if (nla_put(msg.get(), RTA_DST, static_cast<int>(FamilyBytes(family)),
              AddressBytes(row.DestinationPrefix.Prefix)) < 0)
    return nullptr;
  // Interface, metric and MTU are sent only when nonzero, so a zero leaves the kernel its own
  // choice (on delete, it matches any value).
  if (row.InterfaceIndex && nla_put_u32(msg.get(), RTA_OIF, row.InterfaceIndex) < 0) return nullptr;
  if (!onLink) {
    // A gateway of the other family is refused here, which the callers report as
    // kIpErrorInvalidParameter.
    if (row.NextHop.si_family != family) return nullptr;
    if (nla_put(msg.get(), RTA_GATEWAY, static_cast<int>(FamilyBytes(family)),
                AddressBytes(row.NextHop)) < 0)
      return nullptr;
  }
  if (row.Metric && nla_put_u32(msg.get(), RTA_PRIORITY, row.Metric) < 0) return nullptr;
  // The route's MTU goes in the nested RTA_METRICS attribute and only on creation; deletion never
  // matches on it.
  if (type == RTM_NEWROUTE && row.Mtu) {
    nlattr* metrics = nla_nest_start(msg.get(), RTA_METRICS);
    if (!metrics || nla_put_u32(msg.get(), RTAX_MTU, row.Mtu) < 0) return nullptr;
    nla_nest_end(msg.get(), metrics);
  }
  return msg;
}

// Example: an IPv4 prefix allows lengths 0 to 32 and an IPv6 one 0 to 128; any other family is
// refused.
bool ValidPrefix(const IpAddressPrefix& p) {
  if (!ValidFamily(p.Prefix.si_family)) return false;
  return p.PrefixLength <= FamilyBytes(p.Prefix.si_family) * 8;
}

// Fills rows (one per next hop) from a parsed route.
void RouteToRows(rtnl_route* route, std::vector<MibIpForwardRow2>* out) {
  // Routes of families other than IPv4 and IPv6 add no row.
  const int family = rtnl_route_get_family(route);
  if (!ValidFamily(family)) return;
  MibIpForwardRow2 base;
  nl_addr* dst = rtnl_route_get_dst(route);
  SetFromNlAddr(&base.DestinationPrefix.Prefix, family, dst);
  base.DestinationPrefix.PrefixLength = dst ? static_cast<uint8_t>(nl_addr_get_prefixlen(dst)) : 0;
  base.Metric = rtnl_route_get_priority(route);
  base.Protocol = rtnl_route_get_protocol(route);
  base.Table = rtnl_route_get_table(route);
  base.Type = rtnl_route_get_type(route);
  unsigned mtu = 0;
  // rtnl_route_get_metric returns 0 when the route carries its own MTU; otherwise Mtu stays 0.
  if (rtnl_route_get_metric(route, RTAX_MTU, &mtu) == 0) base.Mtu = mtu;
  SetFromNlAddr(&base.NextHop, family, nullptr);
  const int count = rtnl_route_get_nnexthops(route);
  // A route without next hops (for example an unreachable one) gives one row with interface 0 and
  // a zero next hop.
  if (count <= 0) {
    out->push_back(base);
    return;
  }
  for (int i = 0; i < count; ++i) {
    rtnl_nexthop* nh = rtnl_route_nexthop_n(route, i);
    // Each next-hop row copies the shared fields and sets only its interface and gateway.
    MibIpForwardRow2 row = base;
    row.InterfaceIndex = static_cast<uint32_t>(rtnl_route_nh_get_ifindex(nh));
    SetFromNlAddr(&row.NextHop, family, rtnl_route_nh_get_gateway(nh));
    out->push_back(row);
  }
}

// IPv4 addresses have no detection states and always report preferred; for IPv6 a failed check
// outranks tentative, which outranks deprecated.
NlDadState DadStateFromFlags(int family, unsigned flags) {
  if (family != AF_INET6) return IpDadStatePreferred;
  if (flags & IFA_F_DADFAILED) return IpDadStateDuplicate;
  if (flags & IFA_F_TENTATIVE) return IpDadStateTentative;
  if (flags & IFA_F_DEPRECATED) return IpDadStateDeprecated;
  return IpDadStatePreferred;
}

// Calls fn for every address of the kernel's table.
uint32_t ForEachAddress(const std::function<void(rtnl_addr*)>& fn) {
  // Loads a snapshot of every address into a cache; the objects passed to fn are freed when the
  // cache goes out of scope, so fn must not keep them.
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  nl_cache* raw = nullptr;
  int rc = rtnl_addr_alloc_cache(sock.get(), &raw);
  if (rc < 0) return NlErrorToStatus(rc);
  NlCache cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    fn(reinterpret_cast<rtnl_addr*>(o));
  }
  return kIpErrorSuccess;
}

// Compares the local address (IFA_LOCAL) with the wanted one, family and length first.
bool AddrEquals(rtnl_addr* a, const SockAddrInet& want) {
  if (rtnl_addr_get_family(a) != want.si_family) return false;
  nl_addr* local = rtnl_addr_get_local(a);
  if (!local || nl_addr_get_len(local) != FamilyBytes(want.si_family)) return false;
  return std::memcmp(nl_addr_get_binary_addr(local), AddressBytes(want),
                     FamilyBytes(want.si_family)) == 0;
}

NlMsg BuildAddressMessage(int type, int flags, const SockAddrInet& address,
                          uint32_t ifIndex, uint8_t prefix) {
  const int family = address.si_family;
  NlMsg msg(nlmsg_alloc_simple(type, flags));
  if (!msg) return nullptr;
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<uint8_t>(family);
  ifa.ifa_prefixlen = prefix;
  ifa.ifa_index = ifIndex;
  // IFA_LOCAL and IFA_ADDRESS both carry the same address, so no peer address is set.
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  if (nlmsg_append(msg.get(), &ifa, sizeof(ifa), NLMSG_ALIGNTO) < 0) return nullptr;
  const int len = static_cast<int>(FamilyBytes(family));
  if (nla_put(msg.get(), IFA_LOCAL, len, AddressBytes(address)) < 0) return nullptr;
  if (nla_put(msg.get(), IFA_ADDRESS, len, AddressBytes(address)) < 0) return nullptr;
  return msg;
}

}  // namespace

// Sets the row's Protocol to RTPROT_STATIC; every other field is left at its zero default.
void InitializeIpForwardEntry(MibIpForwardRow2* row) {
  if (!row) return;
  *row = MibIpForwardRow2{};
  row->Protocol = RTPROT_STATIC;
}

void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  if (!row) return;
  *row = MibUnicastIpAddressRow{};
}

uint32_t GetBestRoute2(uint32_t interfaceIndex, const SockAddrInet* source,
                       const SockAddrInet* destination, MibIpForwardRow2* bestRoute,
                       SockAddrInet* bestSource) {
  // Checks pointers and family before opening any socket; a source of the other family is also
  // refused.
  if (!destination || !bestRoute || !bestSource || !ValidFamily(destination->si_family))
    return kIpErrorInvalidParameter;
  const int family = destination->si_family;
  if (source && source->si_family != family) return kIpErrorInvalidParameter;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  NlMsg msg(nlmsg_alloc_simple(RTM_GETROUTE, 0));
  if (!msg) return kIpErrorGenFailure;
  rtmsg rtm{};
  rtm.rtm_family = static_cast<uint8_t>(family);
  // Asks for the full-length destination (32 or 128 bits), and the FIB-match flag makes the reply
  // carry the matching entry's own prefix.
  rtm.rtm_dst_len = static_cast<uint8_t>(FamilyBytes(family) * 8);
  rtm.rtm_flags = kRtmFibMatch;
  const int len = static_cast<int>(FamilyBytes(family));
  // An all-zero source is treated as none, so the kernel picks the source itself.
  const bool withSource = source && !IsAllZero(*source);
  if (withSource) rtm.rtm_src_len = static_cast<uint8_t>(len * 8);
  if (nlmsg_append(msg.get(), &rtm, sizeof(rtm), NLMSG_ALIGNTO) < 0 ||
      nla_put(msg.get(), RTA_DST, len, AddressBytes(*destination)) < 0)
    return kIpErrorGenFailure;
  if (withSource && nla_put(msg.get(), RTA_SRC, len, AddressBytes(*source)) < 0)
    return kIpErrorGenFailure;
  if (interfaceIndex && nla_put_u32(msg.get(), RTA_OIF, interfaceIndex) < 0)
    return kIpErrorGenFailure;
  std::vector<MibIpForwardRow2> rows;
  SockAddrInet chosenSource{};
  // bestSource defaults to the all-zero address of the family when the reply has no preferred
  // source.
  SetAddress(&chosenSource, family, std::array<uint8_t, 16>{}.data());
  int err = Transact(sock.get(), msg.get(), [&](nlmsghdr* hdr) {
    // Only route replies are parsed; any other message type is skipped.
    if (hdr->nlmsg_type != RTM_NEWROUTE) return;
    rtnl_route* route = nullptr;
    if (rtnl_route_parse(hdr, &route) < 0 || !route) return;
    RouteToRows(route, &rows);
    if (nl_addr* pref = rtnl_route_get_pref_src(route)) SetFromNlAddr(&chosenSource, family, pref);
    rtnl_route_put(route);
  });
  // A kernel error is reported before the row check; a success with no parsed row gives
  // kIpErrorNotFound.
  if (err) return ErrnoToStatus(err);
  if (rows.empty()) return kIpErrorNotFound;
  // Several next hops: the one on the asked interface, else the first.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const MibIpForwardRow2& r) {
    // With interfaceIndex 0 the first row matches, so the front() fallback only applies when an
    // interface was asked for and no next hop uses it.
    return interfaceIndex == 0 || r.InterfaceIndex == interfaceIndex;
  });
  *bestRoute = it != rows.end() ? *it : rows.front();
  *bestSource = chosenSource;
  return kIpErrorSuccess;
}

uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row) {
  // Only an unreachable route leads nowhere: every other one names its interface.
  if (!row || !ValidPrefix(row->DestinationPrefix) ||
      (row->InterfaceIndex == 0 && row->Type != RTN_UNREACHABLE))
    return kIpErrorInvalidParameter;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  // NLM_F_EXCL makes an existing matching route fail with EEXIST, which maps to
  // kIpErrorObjectAlreadyExists.
  NlMsg msg = BuildRouteMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, *row);
  // Any builder failure, including a gateway family mismatch, is reported as an invalid parameter.
  if (!msg) return kIpErrorInvalidParameter;
  return ErrnoToStatus(Transact(sock.get(), msg.get(), nullptr));
}

uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row) {
  // Unlike creation, no interface is required; the kernel removes a route matching the fields that
  // are set.
  if (!row || !ValidPrefix(row->DestinationPrefix)) return kIpErrorInvalidParameter;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  NlMsg msg = BuildRouteMessage(RTM_DELROUTE, 0, *row);
  if (!msg) return kIpErrorInvalidParameter;
  return ErrnoToStatus(Transact(sock.get(), msg.get(), nullptr));
}

uint32_t GetIpForwardTable2(int family, std::vector<MibIpForwardRow2>* table) {
  if (!table || !(family == AF_UNSPEC || ValidFamily(family))) return kIpErrorInvalidParameter;
  // The table is cleared before any failure can return, so on error it is empty.
  table->clear();
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  nl_cache* raw = nullptr;
  int rc = rtnl_route_alloc_cache(sock.get(), family, 0, &raw);
  if (rc < 0) return NlErrorToStatus(rc);
  NlCache cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    const uint32_t t = rtnl_route_get_table(route);
    // The host's table is what the main and local tables hold together.
    if (t != RT_TABLE_MAIN && t != RT_TABLE_LOCAL) continue;
    RouteToRows(route, table);
  }
  return kIpErrorSuccess;
}

uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) {
  // The address must name its interface, and its prefix length may not exceed the family's bit
  // count.
  if (!row || !ValidFamily(row->Address.si_family) || row->InterfaceIndex == 0 ||
      row->OnLinkPrefixLength > FamilyBytes(row->Address.si_family) * 8)
    return kIpErrorInvalidParameter;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  NlMsg msg = BuildAddressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, row->Address,
                                  row->InterfaceIndex, row->OnLinkPrefixLength);
  if (!msg) return kIpErrorGenFailure;
  return ErrnoToStatus(Transact(sock.get(), msg.get(), nullptr));
}

uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row) {
  if (!row || !ValidFamily(row->Address.si_family)) return kIpErrorInvalidParameter;
  bool found = false;
  uint32_t status = ForEachAddress([&](rtnl_addr* a) {
    // The first matching address wins; later matches are ignored once found is set.
    if (found || !AddrEquals(a, row->Address)) return;
    // An InterfaceIndex of 0 matches the address on any interface and is then filled with that
    // one.
    if (row->InterfaceIndex && static_cast<uint32_t>(rtnl_addr_get_ifindex(a)) != row->InterfaceIndex)
      return;
    found = true;
    row->InterfaceIndex = static_cast<uint32_t>(rtnl_addr_get_ifindex(a));
    row->OnLinkPrefixLength = static_cast<uint8_t>(rtnl_addr_get_prefixlen(a));
    row->DadState = DadStateFromFlags(row->Address.si_family, rtnl_addr_get_flags(a));
  });
  if (status) return status;
  return found ? kIpErrorSuccess : kIpErrorNotFound;
}

uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row) {
  if (!row || !ValidFamily(row->Address.si_family)) return kIpErrorInvalidParameter;
  // The kernel wants the prefix length the address was added with.
  MibUnicastIpAddressRow current = *row;
  // A missing address returns kIpErrorNotFound here, before any delete is sent; the delete then
  // uses the interface and prefix length found.
  uint32_t status = GetUnicastIpAddressEntry(&current);
  if (status) return status;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  NlMsg msg = BuildAddressMessage(RTM_DELADDR, 0, current.Address, current.InterfaceIndex,
                                  current.OnLinkPrefixLength);
  if (!msg) return kIpErrorGenFailure;
  return ErrnoToStatus(Transact(sock.get(), msg.get(), nullptr));
}

uint32_t GetAdaptersAddresses(int family, std::vector<AdapterAddresses>* adapters) {
  if (!adapters || !(family == AF_UNSPEC || ValidFamily(family))) return kIpErrorInvalidParameter;
  // Cleared first, so a failure before the address walk leaves no adapters.
  adapters->clear();
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  nl_cache* raw = nullptr;
  // Links are read for every family; the family argument filters only the addresses attached to
  // them.
  int rc = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw);
  if (rc < 0) return NlErrorToStatus(rc);
  NlCache links(raw);
  for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
    auto* link = reinterpret_cast<rtnl_link*>(o);
    AdapterAddresses a;
    a.IfIndex = static_cast<uint32_t>(rtnl_link_get_ifindex(link));
    const char* name = rtnl_link_get_name(link);
    a.AdapterName = name ? name : "";
    const unsigned flags = rtnl_link_get_flags(link);
    // Up only when the interface is both administratively up and running; either flag missing
    // gives down.
    a.OperStatus = (flags & IFF_UP) && (flags & IFF_RUNNING) ? kIfOperStatusUp : kIfOperStatusDown;
    adapters->push_back(std::move(a));
  }
  std::sort(adapters->begin(), adapters->end(),
            [](const AdapterAddresses& x, const AdapterAddresses& y) { return x.IfIndex < y.IfIndex; });
  // The result is the address walk's status; if it fails, the adapters stay listed without
  // addresses.
  return ForEachAddress([&](rtnl_addr* a) {
    const int f = rtnl_addr_get_family(a);
    if (!ValidFamily(f) || (family != AF_UNSPEC && f != family)) return;
    const uint32_t index = static_cast<uint32_t>(rtnl_addr_get_ifindex(a));
    auto it = std::find_if(adapters->begin(), adapters->end(),
                           [&](const AdapterAddresses& x) { return x.IfIndex == index; });
    // An address whose interface is not among the loaded links is dropped.
    if (it == adapters->end()) return;
    UnicastAddress u;
    SetFromNlAddr(&u.Address, f, rtnl_addr_get_local(a));
    u.OnLinkPrefixLength = static_cast<uint8_t>(rtnl_addr_get_prefixlen(a));
    it->Unicast.push_back(u);
  });
}

uint32_t GetIfEntry(MibIfRow* row) {
  if (!row) return kIpErrorInvalidParameter;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  rtnl_link* link = nullptr;
  int rc = rtnl_link_get_kernel(sock.get(), static_cast<int>(row->dwIndex), nullptr, &link);
  // A missing interface maps to kIpErrorFileNotFound; other libnl errors use the general mapping.
  if (rc < 0 || !link) return rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV ? kIpErrorFileNotFound
                                                                          : NlErrorToStatus(rc);
  row->dwAdminStatus = (rtnl_link_get_flags(link) & IFF_UP) ? kIfAdminStatusUp : kIfAdminStatusDown;
  row->dwMtu = rtnl_link_get_mtu(link);
  const char* name = rtnl_link_get_name(link);
  // The name is copied into the row before rtnl_link_put releases the link that owns the text.
  row->wszName = name ? name : "";
  rtnl_link_put(link);
  return kIpErrorSuccess;
}

uint32_t SetInterfaceMtu(uint32_t interfaceIndex, uint32_t mtu) {
  // Interface 0 and an MTU of 0 are refused before any socket is opened.
  if (interfaceIndex == 0 || mtu == 0) return kIpErrorInvalidParameter;
  NlSocket sock = OpenRouteSocket();
  if (!sock) return kIpErrorGenFailure;
  // RTM_NEWLINK without create flags only changes the existing interface named by ifi_index.
  NlMsg msg(nlmsg_alloc_simple(RTM_NEWLINK, 0));
  if (!msg) return kIpErrorGenFailure;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(interfaceIndex);
  if (nlmsg_append(msg.get(), &ifi, sizeof(ifi), NLMSG_ALIGNTO) < 0 ||
      nla_put_u32(msg.get(), IFLA_MTU, mtu) < 0)
    return kIpErrorGenFailure;
  return ErrnoToStatus(Transact(sock.get(), msg.get(), nullptr));
}

uint32_t GetPathMtu(const SockAddrInet* source, const SockAddrInet* destination, uint32_t* mtu) {
  if (!destination || !mtu || !ValidFamily(destination->si_family)) return kIpErrorInvalidParameter;
  const int family = destination->si_family;
  if (source && source->si_family != family) return kIpErrorInvalidParameter;
  // The address length follows the destination's family, for both bind and connect.
  const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // A connected datagram socket holds the route the kernel chose; nothing is sent.
  UniqueFd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return ErrnoToStatus(errno);
  if (source && !IsAllZero(*source)) {
    // The source port is cleared so the kernel picks any free port.
    SockAddrInet local = *source;
    if (family == AF_INET6)
      local.Ipv6.sin6_port = 0;
    else
      local.Ipv4.sin_port = 0;
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0)
      return ErrnoToStatus(errno);
  }
  // Connect fails when the kernel has no route, for example ENETUNREACH, which maps to
  // kIpErrorNetworkUnreachable.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(destination), length) != 0)
    return ErrnoToStatus(errno);
  return GetSocketPathMtu(probe.get(), family, mtu);
}

uint32_t GetSocketPathMtu(int socket, int family, uint32_t* mtu) {
  if (!mtu || !ValidFamily(family)) return kIpErrorInvalidParameter;
  int value = 0;
  socklen_t size = sizeof value;
  // IP_MTU and IPV6_MTU report the route's MTU only for a connected socket; other sockets fail and
  // go through ErrnoToStatus.
  const int rc = family == AF_INET6 ? ::getsockopt(socket, IPPROTO_IPV6, IPV6_MTU, &value, &size)
                                    : ::getsockopt(socket, IPPROTO_IP, IP_MTU, &value, &size);
  if (rc != 0) return ErrnoToStatus(errno);
  // A zero or negative value is not a usable MTU and gives kIpErrorGenFailure.
  if (value <= 0) return kIpErrorGenFailure;
  *mtu = static_cast<uint32_t>(value);
  return kIpErrorSuccess;
}

uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row) {
  if (!row || !ValidFamily(row->Family)) return kIpErrorInvalidParameter;
  MibIfRow ifRow;
  ifRow.dwIndex = row->InterfaceIndex;
  uint32_t status = GetIfEntry(&ifRow);
  // Any failure of the interface lookup is reported as kIpErrorNotFound.
  if (status) return kIpErrorNotFound;
  row->Metric = 0;
  return kIpErrorSuccess;
}

int MaskToPrefixLength(uint32_t mask) {
  const uint32_t host = ntohl(mask);
  const uint32_t inverted = ~host;
  if ((inverted & (inverted + 1)) != 0) return -1;  // ones not contiguous from the top
  return __builtin_popcount(host);
}

std::string DottedAddress(uint32_t networkOrder) {
  // Zero-filled, so the text is empty if inet_ntop were to fail.
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t PrefixLengthToMask(int prefixLength) {
  // The guards avoid a shift by 32, which is undefined for a 32-bit value. Example: 24 gives
  // ~((1<<8)-1) = 0xFFFFFF00, then network byte order.
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xFFFFFFFFu;
  return htonl(~((1u << (32 - prefixLength)) - 1));
}

namespace {

// The value is copied as raw bytes, so it stays in network byte order.
void Ipv4Address(SockAddrInet* out, uint32_t networkOrder) { SetAddress(out, AF_INET, &networkOrder); }

uint32_t Ipv4Of(const SockAddrInet& a) {
  uint32_t v;
  std::memcpy(&v, &a.Ipv4.sin_addr, 4);
  return v;
}

bool RowToRow2(const MibIpForwardRow& row, MibIpForwardRow2* out) {
  // A non-contiguous mask gives false, which the callers report as kIpErrorInvalidParameter.
  const int prefix = MaskToPrefixLength(row.dwForwardMask);
  if (prefix < 0) return false;
  InitializeIpForwardEntry(out);
  out->InterfaceIndex = row.dwForwardIfIndex;
  Ipv4Address(&out->DestinationPrefix.Prefix, row.dwForwardDest & row.dwForwardMask);
  out->DestinationPrefix.PrefixLength = static_cast<uint8_t>(prefix);
  // A zero next hop becomes the all-zero address, so the route is on-link; only Metric1 carries
  // over.
  Ipv4Address(&out->NextHop, row.dwForwardNextHop);
  out->Metric = row.dwForwardMetric1;
  return true;
}

}  // namespace

uint32_t GetBestRoute(uint32_t destination, uint32_t source, MibIpForwardRow* bestRoute) {
  if (!bestRoute) return kIpErrorInvalidParameter;
  SockAddrInet dst{}, src{}, chosen{};
  Ipv4Address(&dst, destination);
  // A source of 0 becomes the all-zero address, which GetBestRoute2 treats as no source; the
  // interface is left open (0).
  Ipv4Address(&src, source);
  MibIpForwardRow2 row;
  uint32_t status = GetBestRoute2(0, &src, &dst, &row, &chosen);
  if (status) return status;
  *bestRoute = MibIpForwardRow{};
  bestRoute->dwForwardDest = Ipv4Of(row.DestinationPrefix.Prefix);
  bestRoute->dwForwardMask = PrefixLengthToMask(row.DestinationPrefix.PrefixLength);
  bestRoute->dwForwardNextHop = Ipv4Of(row.NextHop);
  bestRoute->dwForwardIfIndex = row.InterfaceIndex;
  // A route without gateway is direct, one with a gateway indirect; the unused metrics are set to
  // all ones.
  bestRoute->dwForwardType = IsAllZero(row.NextHop) ? kIpRouteTypeDirect : kIpRouteTypeIndirect;
  bestRoute->dwForwardProto = row.Protocol;
  bestRoute->dwForwardMetric1 = row.Metric;
  bestRoute->dwForwardMetric2 = bestRoute->dwForwardMetric3 = bestRoute->dwForwardMetric4 =
      bestRoute->dwForwardMetric5 = 0xFFFFFFFFu;
  return kIpErrorSuccess;
}

uint32_t CreateIpForwardEntry(const MibIpForwardRow* row) {
  if (!row) return kIpErrorInvalidParameter;
  MibIpForwardRow2 r;
  // Type stays 0, so CreateIpForwardEntry2 treats the route as unicast and needs its interface
  // index.
  if (!RowToRow2(*row, &r)) return kIpErrorInvalidParameter;
  return CreateIpForwardEntry2(&r);
}

uint32_t DeleteIpForwardEntry(const MibIpForwardRow* row) {
  if (!row) return kIpErrorInvalidParameter;
  MibIpForwardRow2 r;
  if (!RowToRow2(*row, &r)) return kIpErrorInvalidParameter;
  return DeleteIpForwardEntry2(&r);
}

}  // namespace platform
