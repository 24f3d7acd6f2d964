/*
 * Resolves the gateway host, opens a non-blocking TCP socket to it and records the addresses of
 * the connection the session keeps. LookUp uses either the legacy IPv4-only lookup of
 * ClientSettings.host or Resolve, which takes the first IPv4 answer for the instance's host (else
 * the first IPv6 one), and then sets the port. ConnectToServer chains LookUp, socket creation, a
 * connect bounded by the stall limit and abort, and Record. The socket reaches the caller only
 * after Record succeeded; on every other path UniqueFd closes it.
 */
#include "client/tunnel/gateway_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/net/route_library.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/address_conversion.h"
#include "client/net/gateway_unreachable.h"
#include "platform/name_lookup.h"
#include "platform/process.h"
#include "platform/socket_error.h"
#include "platform/tcp_progress.h"
#include "platform/terminal_line.h"
#include "platform/unique_fd.h"
#include "resources/strings.h"

SslvpnConnetToServer gatewayConnection;

namespace {

// The host as the user gave it, in a log line.
constexpr size_t kLoggedHostBytes = kGatewayHostSize;

// Cuts the text to kAddressTextBytes - 1 characters and always terminates it.
void CopyAddressText(char* field, const char* text) {
  size_t n = ::strnlen(text, kAddressTextBytes - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// The name the resolver is given: an IPv6 literal comes in brackets, which the
// resolver does not take.
std::string ResolverName(const char* host) {
  // Reads at most kGatewayHostSize - 1 characters, so host needs no terminator. "[2001:db8::1]"
  // becomes "2001:db8::1", while a lone "[" stays as it is.
  std::string name(host, ::strnlen(host, kGatewayHostSize - 1));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name;
}

// The resolver's answer in the system's own words.
std::string LookUpErrorText(int r, int systemError) {
  // With EAI_SYSTEM the reason lies in the errno value passed in, not in the resolver's code.
  return r == EAI_SYSTEM ? platform::ErrorText(systemError) : ::gai_strerror(r);
}

void SetPort(GatewaySockaddr* server, uint16_t port) {
  // The port goes into the member of the address's family, in network byte order.
  if (server->base.sa_family == AF_INET6)
    server->ipv6.sin6_port = htons(port);
  else
    server->ipv4.sin_port = htons(port);
}

// The client's own address on the connection into localAddress: false when it cannot
// be read (logged).
bool RecordLocalAddress(int socket, bool logLocal) {
  GatewaySockaddr local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket, &local.base, &length) != 0) {
    LogError("getsockname: faild: %d", platform::SocketErrorFromErrno(errno));
    return false;
  }
  // An address of another family leaves localAddress unchanged.
  SockaddrToString(&local.base, localAddress);
  if (logLocal) LogInfo("client_ip: %s", localAddress);
  return true;
}

// The legacy lookup: IPv4 only, of the host of ClientSettings. A result of another
// family fails without a word.
bool LookUpLegacy(platform::Waitable* abort, GatewaySockaddr* server) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  platform::AddrInfoList list;
  const int r = platform::LookUpHost(ResolverName(ClientSettings.host), &hints, abort, &list);
  // A lookup abandoned on request is not reported as an unreachable gateway.
  if (r != 0 && r != EAI_CANCELED)
    ReportGatewayUnreachable(ReachStep::kLookUp, ResolverName(ClientSettings.host), LookUpErrorText(r, errno));
  if (r != 0 || !list) return false;
  // Only the first answer is looked at.
  if (list->ai_family != AF_INET) return false;
  *server = GatewaySockaddr{};
  // Copies only the IPv4 part; the rest of the union stays zero.
  std::memcpy(&server->ipv4, list->ai_addr, sizeof server->ipv4);
  return true;
}

}  // namespace

socklen_t GatewaySockaddrLength(const GatewaySockaddr& a) {
  return a.base.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void LogConnectFailure(int systemError) {
  const int error = platform::SocketErrorFromErrno(systemError);
  LogError("ConnectServer: Failed to connect to server: %d", error);
  LogUser("%s %d", LoadResString(kStringConnectFailed), error);
}

void LogSocketFailure(int systemError) {
  // legacyMode only picks the wording of the log line.
  if (legacyMode != 0)
    LogError("ConnectServer: Failed to create socket: %d", platform::SocketErrorFromErrno(systemError));
  else
    LogError("CreateSocket Error: %d.", platform::SocketErrorFromErrno(systemError));
}

void SockaddrToString(const sockaddr* address, char* text) {
  if (address == nullptr || text == nullptr) return;
  char buffer[kAddressTextBytes] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // A failed conversion leaves text unchanged.
    if (::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) == nullptr) return;
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (AddressToText(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer) == nullptr) return;
  } else {
    return;
  }
  CopyAddressText(text, buffer);
}

bool SslvpnConnetToServer::Resolve(platform::Waitable* abort, GatewaySockaddr* out) const {
  platform::AddrInfoList list;
  int r = platform::LookUpHost(ResolverName(host), nullptr, abort, &list);
  // A lookup that the stop request abandoned is no answer of the resolver.
  if (r == EAI_CANCELED) return false;
  if (r != 0 || !list) {
    // errno is saved at once, before the logging below can change it.
    const int systemError = errno;
    LogError("Getaddrinfo error: %d. Maybe the IP: %s is not valid", r == EAI_SYSTEM ? systemError : r,
             LogSafeText(host, kLoggedHostBytes).c_str());
    ReportGatewayUnreachable(ReachStep::kLookUp, ResolverName(host), LookUpErrorText(r, systemError));
    return false;
  }
  const addrinfo* firstV4 = nullptr;
  const addrinfo* firstV6 = nullptr;
  // Scans all the answers and keeps the first one of each family; IPv4 is then preferred.
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && firstV4 == nullptr) firstV4 = a;
    if (a->ai_family == AF_INET6 && firstV6 == nullptr) firstV6 = a;
  }
  *out = GatewaySockaddr{};
  if (firstV4 != nullptr)
    std::memcpy(&out->ipv4, firstV4->ai_addr, sizeof out->ipv4);
  else if (firstV6 != nullptr)
    std::memcpy(&out->ipv6, firstV6->ai_addr, sizeof out->ipv6);
  else {
    // No answer of either family is logged with EAI_FAMILY but is not reported as unreachable.
    LogError("Getaddrinfo error: %d. Maybe the IP: %s is not valid", EAI_FAMILY,
             LogSafeText(host, kLoggedHostBytes).c_str());
    return false;
  }
  return true;
}

bool SslvpnConnetToServer::LookUp(platform::Waitable* abort, GatewaySockaddr* out) const {
  if (legacyMode != 0) {
    if (!LookUpLegacy(abort, out)) return false;
    // Legacy mode takes the port from ClientSettings, the other path the instance's port.
    SetPort(out, ClientSettings.port);
    return true;
  }
  if (!Resolve(abort, out)) {
    LogError("ConnectToServer: GetSslvpnAddr failed");
    return false;
  }
  SetPort(out, port);
  return true;
}

bool SslvpnConnetToServer::Record(const GatewaySockaddr& server, int socket) {
  // The local address is logged only outside legacy mode.
  if (!RecordLocalAddress(socket, legacyMode == 0)) return false;
  serverAddress = server;
  char text[kAddressTextBytes] = {};
  SockaddrToString(&server.base, text);
  CopyAddressText(ClientSettings.gatewayAddress, text);
  return true;
}

void SslvpnConnetToServer::ConnectToServer(int* socketOut, platform::Waitable* abort) {
  if (socketOut == nullptr) return;
  *socketOut = kInvalidSocket;
  platform::IgnoreBrokenPipes();
  GatewaySockaddr server{};
  if (!LookUp(abort, &server)) return;
  // The socket is made non-blocking at creation, so the connect below never blocks the thread.
  platform::UniqueFd sock(::socket(server.base.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock.valid()) {
    LogSocketFailure(errno);
    return;
  }
  const int error = ConnectTellingTheTerminal(sock.get(), &server.base, GatewaySockaddrLength(server),
                                              controlStallLimitMs, abort,
                                              GatewayPlace(ClientSettings.host, ClientSettings.port));
  if (error != 0) {
    LogConnectFailure(error);
    return;
  }
  // Without a recorded address the socket is closed by UniqueFd, and *socketOut stays
  // kInvalidSocket.
  if (Record(server, sock.get())) *socketOut = sock.release();
}
