#pragma once
// Routes, unicast addresses, adapters and interfaces of the host, on the kernel's real
// tables through rtnetlink. The interface index is the Linux ifindex. Results are the
// Windows error numbers the callers test or log (0 success, see the constants).
// Every call opens its own netlink socket, so it works in the network namespace of the
// calling thread at the moment of the call.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kIpErrorSuccess = 0;
constexpr uint32_t kIpErrorFileNotFound = 2;
constexpr uint32_t kIpErrorAccessDenied = 5;
constexpr uint32_t kIpErrorGenFailure = 31;
constexpr uint32_t kIpErrorInvalidParameter = 87;
constexpr uint32_t kIpErrorBufferOverflow = 111;
constexpr uint32_t kIpErrorNotFound = 1168;
constexpr uint32_t kIpErrorNetworkUnreachable = 1231;
constexpr uint32_t kIpErrorTimeout = 1460;
constexpr uint32_t kIpErrorObjectAlreadyExists = 5010;

// The 28-byte socket address of either family (family AF_INET or AF_INET6).
union SockAddrInet {
  sockaddr_in Ipv4;
  sockaddr_in6 Ipv6;
  sa_family_t si_family;
};
static_assert(sizeof(SockAddrInet) == 28);

struct IpAddressPrefix {
  SockAddrInet Prefix{};
  uint8_t PrefixLength = 0;
};

// One route. NextHop all zero means on-link. Table is the kernel table the route lives
// in (0 reads as the main table); the host's table is the main and local tables.
// Protocol is who made the route (the kernel's route protocol number); a new route
// gets the row's Protocol, RTPROT_STATIC when it is 0. Mtu is the route's own MTU (0:
// none, the interface's holds), so a route copied from another keeps its limit.
constexpr uint32_t kMainRouteTable = 254;
constexpr uint32_t kLocalRouteTable = 255;
struct MibIpForwardRow2 {
  uint32_t InterfaceIndex = 0;
  IpAddressPrefix DestinationPrefix;
  SockAddrInet NextHop{};
  uint32_t Metric = 0;
  uint32_t Protocol = 0;
  uint32_t Table = 0;
  // Kernel route type (unicast, local, broadcast, multicast, ...). A new route is
  // unicast, or unreachable (RTN_UNREACHABLE, no interface: what it matches is refused).
  uint8_t Type = 0;
  uint32_t Mtu = 0;
};

// Duplicate-address-detection states.
enum NlDadState : uint32_t {
  IpDadStateInvalid = 0,
  IpDadStateTentative = 1,
  IpDadStateDuplicate = 2,
  IpDadStateDeprecated = 3,
  IpDadStatePreferred = 4,
};

struct MibUnicastIpAddressRow {
  SockAddrInet Address{};
  uint32_t InterfaceIndex = 0;
  uint8_t OnLinkPrefixLength = 0;
  NlDadState DadState = IpDadStateInvalid;
};

void InitializeIpForwardEntry(MibIpForwardRow2* row);
void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow* row);

// The route the kernel would use from source to destination (interface 0: any). The
// row holds the matching table entry, with its own destination prefix; bestSource the
// source address the kernel would pick (all zero when it names none).
uint32_t GetBestRoute2(uint32_t interfaceIndex, const SockAddrInet* source,
                       const SockAddrInet* destination, MibIpForwardRow2* bestRoute,
                       SockAddrInet* bestSource);
uint32_t CreateIpForwardEntry2(const MibIpForwardRow2* row);
uint32_t DeleteIpForwardEntry2(const MibIpForwardRow2* row);
// family AF_INET, AF_INET6 or AF_UNSPEC (both). One row per next hop.
uint32_t GetIpForwardTable2(int family, std::vector<MibIpForwardRow2>* table);

uint32_t CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow* row);
// Finds the row by Address and InterfaceIndex and fills the rest.
uint32_t GetUnicastIpAddressEntry(MibUnicastIpAddressRow* row);
uint32_t DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow* row);

struct UnicastAddress {
  SockAddrInet Address{};
  uint8_t OnLinkPrefixLength = 0;
};
// Operational status of an adapter: up when the interface is up and has its carrier.
constexpr uint32_t kIfOperStatusUp = 1;
constexpr uint32_t kIfOperStatusDown = 2;
struct AdapterAddresses {
  uint32_t IfIndex = 0;
  std::string AdapterName;  // the kernel's interface name
  std::vector<UnicastAddress> Unicast;
  uint32_t OperStatus = kIfOperStatusDown;
};
// Adapters in interface-index order with their unicast addresses of the family
// (AF_INET, AF_INET6 or AF_UNSPEC) in the kernel's order.
uint32_t GetAdaptersAddresses(int family, std::vector<AdapterAddresses>* adapters);

// Interface row: administrative status 1 up, 2 down.
constexpr uint32_t kIfAdminStatusUp = 1;
constexpr uint32_t kIfAdminStatusDown = 2;
struct MibIfRow {
  uint32_t dwIndex = 0;
  uint32_t dwAdminStatus = 0;
  uint32_t dwMtu = 0;
  std::string wszName;
};
uint32_t GetIfEntry(MibIfRow* row);  // by dwIndex
// The interface's MTU (for every family it carries; below 1280 the kernel takes IPv6
// off the interface).
uint32_t SetInterfaceMtu(uint32_t interfaceIndex, uint32_t mtu);

// The largest datagram the kernel sends whole from source (all zero: any) to
// destination now: the MTU of the route it takes, which is the route's own where it has
// one (or a smaller one learnt from the path since), else its interface's.
uint32_t GetPathMtu(const SockAddrInet* source, const SockAddrInet* destination, uint32_t* mtu);
// The same for a connected datagram socket of the family: what the kernel holds for the
// route it took, a path MTU learnt since included.
uint32_t GetSocketPathMtu(int socket, int family, uint32_t* mtu);

// Interface metric of one family. Linux interfaces carry no metric of their own (only
// routes do), so an existing interface reports 0; a missing one kIpErrorNotFound.
struct MibIpInterfaceRow {
  int Family = AF_INET;
  uint32_t InterfaceIndex = 0;
  uint32_t Metric = 0;
};
uint32_t GetIpInterfaceEntry(MibIpInterfaceRow* row);

// The IPv4-only route interface: addresses and masks in network byte order.
constexpr uint32_t kIpRouteTypeOther = 1;
constexpr uint32_t kIpRouteTypeInvalid = 2;
constexpr uint32_t kIpRouteTypeDirect = 3;
constexpr uint32_t kIpRouteTypeIndirect = 4;
constexpr uint32_t kIpProtoNetmgmt = 3;

struct MibIpForwardRow {
  uint32_t dwForwardDest = 0;
  uint32_t dwForwardMask = 0;
  uint32_t dwForwardPolicy = 0;
  uint32_t dwForwardNextHop = 0;
  uint32_t dwForwardIfIndex = 0;
  uint32_t dwForwardType = 0;
  uint32_t dwForwardProto = 0;
  uint32_t dwForwardAge = 0;
  uint32_t dwForwardNextHopAS = 0;
  uint32_t dwForwardMetric1 = 0;
  uint32_t dwForwardMetric2 = 0;
  uint32_t dwForwardMetric3 = 0;
  uint32_t dwForwardMetric4 = 0;
  uint32_t dwForwardMetric5 = 0;
};

uint32_t GetBestRoute(uint32_t destination, uint32_t source, MibIpForwardRow* bestRoute);
// A mask that is not contiguous gives kIpErrorInvalidParameter.
uint32_t CreateIpForwardEntry(const MibIpForwardRow* row);
uint32_t DeleteIpForwardEntry(const MibIpForwardRow* row);

// The dotted-decimal text of an IPv4 address in network byte order.
std::string DottedAddress(uint32_t networkOrder);

// Mask <-> prefix length helpers (network byte order). -1 for a non-contiguous mask.
int MaskToPrefixLength(uint32_t mask);
uint32_t PrefixLengthToMask(int prefixLength);

}  // namespace platform
