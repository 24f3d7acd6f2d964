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
#include "client/net/tcp_segment_size.h"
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

void CopyAddressText(char* field, const char* text) {
  size_t n = ::strnlen(text, kAddressTextBytes - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// The name the resolver is given: an IPv6 literal comes in brackets, which the
// resolver does not take.
std::string ResolverName(const char* host) {
  std::string name(host, ::strnlen(host, kGatewayHostSize - 1));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name;
}

// The resolver's answer in the system's own words.
std::string LookUpErrorText(int r, int systemError) {
  return r == EAI_SYSTEM ? platform::ErrorText(systemError) : ::gai_strerror(r);
}

// systemError: the connect's errno.
void LogConnectFailure(int systemError) {
  const int error = platform::SocketErrorFromErrno(systemError);
  LogError("ConnectServer: Failed to connect to server: %d", error);
  LogUser("%s %d", LoadResString(kStringConnectFailed), error);
}

socklen_t AddressLength(const GatewaySockaddr& a) {
  return a.base.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The connect, local-address and bookkeeping steps common to both paths.
void ConnectResolved(GatewaySockaddr& server, uint16_t port, int* socketOut, bool logLocal,
                     platform::Waitable* abort, int segmentStep) {
  if (server.base.sa_family == AF_INET6)
    server.ipv6.sin6_port = htons(port);
  else
    server.ipv4.sin_port = htons(port);
  platform::UniqueFd sock(::socket(server.base.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.get() < 0) {
    if (logLocal)
      LogError("CreateSocket Error: %d.", platform::SocketErrorFromErrno(errno));
    else
      LogError("ConnectServer: Failed to create socket: %d", platform::SocketErrorFromErrno(errno));
    return;
  }
  const uint32_t segmentSize = TcpSegmentSizeOfStep(segmentStep, server.base.sa_family == AF_INET6);
  if (segmentSize != 0 && !platform::LimitTcpSegmentSize(sock.get(), segmentSize)) {
    LogError("ConnectServer: Failed to limit the segment size: %d", platform::SocketErrorFromErrno(errno));
    return;
  }
  const int error = ConnectTellingTheTerminal(sock.get(), &server.base, AddressLength(server), controlStallLimitMs,
                                              abort, GatewayPlace(ClientSettings.host, ClientSettings.port));
  if (error != 0) {
    LogConnectFailure(error);
    return;
  }
  GatewaySockaddr local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.get(), &local.base, &length) != 0) {
    LogError("getsockname: faild: %d", platform::SocketErrorFromErrno(errno));
    return;
  }
  SockaddrToString(&local.base, localAddress);
  if (logLocal) LogInfo("client_ip: %s", localAddress);
  *socketOut = sock.release();
}

void ConnectLegacy(int* socketOut, platform::Waitable* abort, int segmentStep) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  platform::AddrInfoList list;
  const int r = platform::LookUpHost(ResolverName(ClientSettings.host), &hints, abort, &list);
  if (r != 0 && r != EAI_CANCELED)
    ReportGatewayUnreachable(ReachStep::kLookUp, ResolverName(ClientSettings.host), LookUpErrorText(r, errno));
  if (r != 0 || !list) return;
  if (list->ai_family != AF_INET) return;
  GatewaySockaddr server{};
  std::memcpy(&server.ipv4, list->ai_addr, sizeof server.ipv4);
  char text[kAddressTextBytes] = {};
  SockaddrToString(&server.base, text);
  CopyAddressText(ClientSettings.gatewayAddress, text);
  ConnectResolved(server, ClientSettings.port, socketOut, false, abort, segmentStep);
}

}  // namespace

void SockaddrToString(const sockaddr* address, char* text) {
  if (address == nullptr || text == nullptr) return;
  char buffer[kAddressTextBytes] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, buffer, sizeof buffer) == nullptr) return;
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (AddressToText(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer) == nullptr) return;
  } else {
    return;
  }
  CopyAddressText(text, buffer);
}

uint32_t SslvpnConnetToServer::GetSslvpnAddr(platform::Waitable* abort) {
  platform::AddrInfoList list;
  int r = platform::LookUpHost(ResolverName(host), nullptr, abort, &list);
  // A lookup that the stop request abandoned is no answer of the resolver.
  if (r == EAI_CANCELED) return 0;
  if (r != 0 || !list) {
    const int systemError = errno;
    LogError("Getaddrinfo error: %d. Maybe the IP: %s is not valid", r == EAI_SYSTEM ? systemError : r,
             LogSafeText(host, kLoggedHostBytes).c_str());
    ReportGatewayUnreachable(ReachStep::kLookUp, ResolverName(host), LookUpErrorText(r, systemError));
    return 0;
  }
  const addrinfo* firstV4 = nullptr;
  const addrinfo* firstV6 = nullptr;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && firstV4 == nullptr) firstV4 = a;
    if (a->ai_family == AF_INET6 && firstV6 == nullptr) firstV6 = a;
  }
  serverAddress = GatewaySockaddr{};
  if (firstV4 != nullptr)
    std::memcpy(&serverAddress.ipv4, firstV4->ai_addr, sizeof serverAddress.ipv4);
  else if (firstV6 != nullptr)
    std::memcpy(&serverAddress.ipv6, firstV6->ai_addr, sizeof serverAddress.ipv6);
  else {
    LogError("Getaddrinfo error: %d. Maybe the IP: %s is not valid", EAI_FAMILY,
             LogSafeText(host, kLoggedHostBytes).c_str());
    return 0;
  }
  char text[kAddressTextBytes] = {};
  SockaddrToString(&serverAddress.base, text);
  CopyAddressText(ClientSettings.gatewayAddress, text);
  return 1;
}

void SslvpnConnetToServer::ConnectToServer(int* socketOut, platform::Waitable* abort) {
  if (socketOut == nullptr) return;
  *socketOut = kInvalidSocket;
  platform::IgnoreBrokenPipes();
  if (legacyMode != 0) {
    ConnectLegacy(socketOut, abort, segmentStep);
    return;
  }
  if (GetSslvpnAddr(abort) == 0) {
    LogError("ConnectToServer: GetSslvpnAddr failed");
    return;
  }
  GatewaySockaddr server = serverAddress;
  ConnectResolved(server, port, socketOut, true, abort, segmentStep);
  serverAddress = server;
}
