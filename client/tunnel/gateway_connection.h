#pragma once
// The TCP connection to the gateway that the control connection runs on: resolving
// the gateway host to one numeric address (IPv4 preferred), connecting, and the
// client's own address on that connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "client/core/local_address.h"
#include "platform/event.h"

constexpr int kInvalidSocket = -1;
constexpr size_t kGatewayHostSize = 270;
// Shown to the user, followed by the error code, when the gateway cannot be reached.
constexpr uint32_t kStringConnectFailed = 2044;

// Either family's socket address, 28 bytes as the gateway's records hold it.
union GatewaySockaddr {
  sockaddr base;
  sockaddr_in ipv4;
  sockaddr_in6 ipv6;
};

class SslvpnConnetToServer {
 public:
  virtual ~SslvpnConnetToServer() = default;

  // The connections of a race (the control connection's) dial one address, looked up
  // once, and only the winner's is written where the session reads it.
  // The gateway's address with its port: the first IPv4 address of host (an IPv6 one
  // when it has none), or in legacy mode the IPv4 one of ClientSettings' host, nothing
  // shared written; abandoned as soon as abort (may be null) is signalled. False when
  // it fails (logged).
  bool LookUp(platform::Waitable* abort, GatewaySockaddr* out) const;
  // The connection on socket to server is the session's: serverAddress, gatewayAddress
  // and localAddress are written from it. False when its own address cannot be read
  // (logged), nothing then written.
  bool Record(const GatewaySockaddr& server, int socket);
  // One connection without a race: LookUp, one connect, Record. A connected TCP socket
  // in *socketOut, or kInvalidSocket on any failure. The socket is non-blocking for its
  // whole life; the name lookup and the connect end as soon as abort (may be null) is
  // signalled, and the connect waits for the gateway no longer than the stall limit.
  void ConnectToServer(int* socketOut, platform::Waitable* abort = nullptr);

  GatewaySockaddr serverAddress{};
  uint16_t port = 0;
  char host[kGatewayHostSize] = {};

 private:
  bool Resolve(platform::Waitable* abort, GatewaySockaddr* out) const;
};

// The one instance; the session copies host and port of ClientSettings into it
// before each connect.
extern SslvpnConnetToServer gatewayConnection;

// The length of the socket address of its family.
socklen_t GatewaySockaddrLength(const GatewaySockaddr& a);
// The log lines of a connect to the gateway that failed (its errno), and of a socket
// for it that could not be made.
void LogConnectFailure(int systemError);
void LogSocketFailure(int systemError);

// Numeric text of an IPv4 or IPv6 socket address into text (65 bytes); any other
// family, or a null argument, leaves text unchanged.
void SockaddrToString(const sockaddr* address, char* text);
