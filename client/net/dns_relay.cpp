#include "client/net/dns_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "client/core/log.h"
#include "client/core/tunnel_info.h"

uint16_t dnsRelayPort = kDnsPort;
uint16_t dnsUpstreamPort = kDnsPort;
uint32_t dnsSessionIdleSeconds = kDnsSessionIdleSeconds;

DnsRelay dnsRelays[kDnsRelayCount];
CVpnSock53 dnsRelaySockTemplates[kDnsRelayCount];

namespace {

constexpr const char* kModule = "VpnSock53";

// Each relay's buffers and session list live for the whole run.
uint8_t relayListenBuffers[kDnsRelayCount][kDnsBufferSize];
DnsSessionList relaySessionLists[kDnsRelayCount];

uint32_t NowSeconds() { return static_cast<uint32_t>(::time(nullptr)); }

// Errors that leave a socket usable: nothing to read yet, or an ICMP report of an
// earlier datagram, which is not a reset of anything here.
bool Transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED; }

// The listen socket keeps SO_REUSEADDR, so that it binds beside a resolver that holds
// port 53 on every address with the same option; port 53 is root's alone, so no other
// user can share it. A session socket's port could be any user's: it is never shared.
bool SetBufferSizes(int fd, bool sessionSocket) {
  const int one = 1;
  const int size = kDnsSocketBufferBytes;
  if (!sessionSocket && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return false;
  if (sessionSocket && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return false;
  return true;
}

DnsSessionList::iterator FindSession(DnsSessionList& sessions, uint32_t address, uint16_t port) {
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if ((*it)->clientAddress == address && (*it)->clientPort == port) return it;
  return sessions.end();
}

// The least recently used session; the first of equals in list order.
DnsSessionList::iterator OldestSession(DnsSessionList& sessions) {
  auto oldest = sessions.begin();
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if ((*it)->lastUse < (*oldest)->lastUse) oldest = it;
  return oldest;
}

void CloseAgedSessions(DnsRelay* relay, uint32_t now) {
  DnsSessionList& sessions = *relay->sessions;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (now - (*it)->lastUse > dnsSessionIdleSeconds)
      CloseDnsSession(it, relay);
    else
      ++it;
  }
  while (sessions.size() >= kDnsMaxSessions) {
    auto oldest = OldestSession(sessions);
    CloseDnsSession(oldest, relay);
  }
}

// An answer is readable on a session's socket. false when the session had to be closed.
bool TakeAnswer(DnsSessionList::iterator& position, DnsRelay* relay) {
  DnsSession* session = position->get();
  const ssize_t n = ::recv(session->socket, session->buffer, sizeof session->buffer, MSG_TRUNC);
  if (n < 0) {
    const int error = errno;
    if (error == ECONNREFUSED && session->pendingAnswers > 0) session->pendingAnswers -= 1;
    if (Transient(error)) return true;
    LogError("%s:%d --- WSAGetOverlappedResult() failed:%d\r\n", kModule, __LINE__, error);
    CloseDnsSession(position, relay);
    return false;
  }
  // Only the server can send here (the socket is connected to it). An answer that was
  // not asked for, or one too big for the buffer, is dropped rather than passed on.
  if (session->pendingAnswers == 0) return true;
  session->pendingAnswers -= 1;
  session->bufferSize = session->pendingAnswers ? kDnsBufferSize : 0;
  if (n == 0 || static_cast<size_t>(n) > sizeof session->buffer) return true;
  session->bytesReceived = static_cast<uint32_t>(n);
  relay->sock.SendReply(session);
  return true;
}

}  // namespace

CVpnSock53::~CVpnSock53() { Close(); }

void CVpnSock53::Close() {
  if (socket >= 0) ::close(socket);
  socket = -1;
  buffer = nullptr;
  bufferSize = 0;
  bytesReceived = 0;
  from = sockaddr_in{};
  fromLength = 0;
}

void CVpnSock53::CopyFrom(const CVpnSock53& t) {
  if (this == &t) return;
  Close();
  // A template never owns a socket, and a copy must not share one.
  socket = -1;
  buffer = t.buffer;
  bufferSize = t.bufferSize;
  bytesReceived = t.bytesReceived;
  from = t.from;
  fromLength = t.fromLength;
}

int CVpnSock53::CreateListenSocket(const char* listenAddress) {
  Close();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(dnsRelayPort);
  if (!listenAddress || ::inet_pton(AF_INET, listenAddress, &address.sin_addr) != 1) {
    LogError("%s:%d --- bind() failed: %d\r\n", kModule, __LINE__, EINVAL);
    return EINVAL;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    LogError("%s:%d --- socket() failed: %d\r\n", kModule, __LINE__, error);
    return error;
  }
  if (!SetBufferSizes(fd, false)) {
    const int error = errno;
    LogError("%s:%d --- setsockopt() failed: %d\r\n", kModule, __LINE__, error);
    ::close(fd);
    return error;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    LogError("%s:%d --- bind() failed: %d\r\n", kModule, __LINE__, error);
    ::close(fd);
    return error;
  }
  socket = fd;
  return 0;
}

bool CVpnSock53::PostRecv(uint8_t* into) {
  if (socket < 0 || !into) return false;
  buffer = into;
  bufferSize = kDnsBufferSize;
  bytesReceived = 0;
  fromLength = sizeof(sockaddr_in);
  from = sockaddr_in{};
  return true;
}

void CVpnSock53::ForwardQuery(uint32_t clientAddress, uint16_t clientPort, const uint8_t* query,
                              DnsRelay* relay) {
  DnsSessionList& sessions = *relay->sessions;
  const uint32_t now = NowSeconds();
  auto it = FindSession(sessions, clientAddress, clientPort);
  if (it != sessions.end()) {
    (*it)->lastUse = now;
  } else {
    if (sessions.size() >= kDnsMaxSessions) {
      auto oldest = OldestSession(sessions);
      CloseDnsSession(oldest, relay);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      LogError("%s:%d --- WSASocket() failed: %d\r\n", kModule, __LINE__, errno);
      return;
    }
    if (!SetBufferSizes(fd, true)) {
      LogError("%s:%d --- setsockopt() failed: %d\r\n", kModule, __LINE__, errno);
      ::close(fd);
      return;
    }
    // Connected to the server, so that nothing but the server's datagrams can be
    // taken for an answer.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&relay->upstream), sizeof relay->upstream) != 0) {
      LogError("%s:%d ---  sendto failed : %d\r\n", kModule, __LINE__, errno);
      ::close(fd);
      return;
    }
    auto session = std::make_unique<DnsSession>(fd);
    session->clientAddress = clientAddress;
    session->clientPort = clientPort;
    session->lastUse = now;
    sessions.push_back(std::move(session));
    it = std::prev(sessions.end());
  }
  if (::send((*it)->socket, query, bytesReceived, 0) < 0) {
    LogError("%s:%d ---  sendto failed : %d\r\n", kModule, __LINE__, errno);
    return;
  }
  PostUpstreamRecv(clientAddress, clientPort, relay);
}

void CVpnSock53::SendReply(DnsSession* session) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = session->clientAddress;
  to.sin_port = session->clientPort;
  if (::sendto(socket, session->buffer, session->bytesReceived, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    LogError("%s:%d --- sendto failed : %d\r\n", kModule, __LINE__, errno);
  }
  session->bytesReceived = 0;
}

void PostUpstreamRecv(uint32_t clientAddress, uint16_t clientPort, DnsRelay* relay) {
  auto it = FindSession(*relay->sessions, clientAddress, clientPort);
  if (it == relay->sessions->end()) return;
  (*it)->pendingAnswers += 1;
  (*it)->bufferSize = kDnsBufferSize;
}

void CloseDnsSession(DnsSessionList::iterator& position, DnsRelay* relay) {
  DnsSession* session = position->get();
  if (session->socket >= 0) ::close(session->socket);
  session->socket = -1;
  position = relay->sessions->erase(position);
}

bool Get53EventAndRecvPacket(DnsRelay* relay) {
  CVpnSock53& sock = relay->sock;
  if (sock.socket < 0 || sock.bufferSize == 0) {
    LogError("Get53EventAndRecvPacket resurn false\r\n");
    return false;
  }
  socklen_t length = sizeof sock.from;
  const ssize_t n = ::recvfrom(sock.socket, sock.buffer, sock.bufferSize, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&sock.from), &length);
  if (n < 0) {
    const int error = errno;
    if (Transient(error)) return false;
    // A listen socket in a lasting error state would wake every wait at once.
    LogError("%s:%d --- WSAGetOverlappedResult() failed:%d\r\n", kModule, __LINE__, error);
    sock.Close();
    return false;
  }
  // Empty datagrams and queries longer than the buffer (cut by the receive) are dropped.
  const bool usable = n > 0 && static_cast<size_t>(n) <= sock.bufferSize && length == sizeof sock.from &&
                      sock.from.sin_family == AF_INET;
  if (usable) {
    sock.bytesReceived = static_cast<uint32_t>(n);
    sock.fromLength = static_cast<int32_t>(length);
    sock.ForwardQuery(sock.from.sin_addr.s_addr, sock.from.sin_port, relay->listenBuffer, relay);
  }
  sock.bufferSize = 0;
  sock.bytesReceived = 0;
  return usable;
}

namespace {

// A relay that cannot listen still ends on its stop event, like every relay thread,
// so the session sees it running until its teardown stops it.
uint32_t WaitForStopWithoutListening(DnsRelay* relay) {
  relay->stopEvent->Wait();
  LogInfo("DNS Listening Thread EXIT");
  return 0;
}

}  // namespace

uint32_t DnsListeningThread(DnsRelay* relay) {
  DnsSessionList& sessions = *relay->sessions;
  // Sessions kept from an earlier start talk to that start's server.
  for (auto it = sessions.begin(); it != sessions.end();) CloseDnsSession(it, relay);

  if (relay->sock.CreateListenSocket(relay->listenAddress) != 0 || !relay->sock.PostRecv(relay->listenBuffer))
    return WaitForStopWithoutListening(relay);
  platform::FdWaitable listenWaitable(relay->sock.socket);
  std::vector<platform::Waitable*> waits;
  std::vector<DnsSessionList::iterator> waitSessions;
  waits.reserve(2 + kDnsMaxSessions);
  waitSessions.reserve(kDnsMaxSessions);

  for (;;) {
    CloseAgedSessions(relay, NowSeconds());
    waits.clear();
    waitSessions.clear();
    waits.push_back(relay->stopEvent.get());
    waits.push_back(&listenWaitable);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      waits.push_back(&(*it)->waitable);
      waitSessions.push_back(it);
    }
    const int woke = platform::WaitForAny(waits, platform::kInfinite);
    if (woke == 0) {
      LogInfo("DNS Listening Thread EXIT");
      return 0;
    }
    if (woke == 1) {
      Get53EventAndRecvPacket(relay);
      if (!relay->sock.PostRecv(relay->listenBuffer)) {
        LogError("DNS relay %s: the listen socket failed", relay->listenAddress);
        relay->sock.Close();
        return WaitForStopWithoutListening(relay);
      }
      continue;
    }
    if (woke >= 2 && static_cast<size_t>(woke - 2) < waitSessions.size()) {
      auto position = waitSessions[static_cast<size_t>(woke - 2)];
      TakeAnswer(position, relay);
      continue;
    }
    // A wait that fails fails again at once: ending beats spinning.
    LogError("WaitForMultipleObject failed");
    LogInfo("DNS Listening Thread EXIT");
    return 0;
  }
}

bool DnsRelayRunning(int index) {
  if (index < 0 || index >= kDnsRelayCount) return false;
  const DnsRelay& relay = dnsRelays[index];
  return relay.thread && relay.thread->Running();
}

bool StartDnsRelay(int index, const char* upstreamServer) {
  if (index < 0 || index >= kDnsRelayCount || !upstreamServer) return false;
  DnsRelay& relay = dnsRelays[index];
  if (DnsRelayRunning(index)) {
    // A thread that outlived an earlier stop still owns the relay's objects.
    LogError("DNS relay %s is still running", relay.listenAddress);
    return false;
  }
  sockaddr_in upstream{};
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons(dnsUpstreamPort);
  if (std::strlen(upstreamServer) >= sizeof relay.upstreamServer ||
      ::inet_pton(AF_INET, upstreamServer, &upstream.sin_addr) != 1)
    return false;

  relay.sock.CopyFrom(dnsRelaySockTemplates[index]);
  std::snprintf(relay.listenAddress, sizeof relay.listenAddress, "%s", kDnsRelayAddresses[index]);
  std::snprintf(relay.upstreamServer, sizeof relay.upstreamServer, "%s", upstreamServer);
  relay.upstream = upstream;
  relay.listenBuffer = relayListenBuffers[index];
  relay.sessions = &relaySessionLists[index];
  relay.stopEvent = std::make_unique<platform::Event>(true, false);
  if (!relay.stopEvent->valid()) {
    relay.stopEvent.reset();
    return false;
  }
  relay.thread = std::make_unique<platform::Thread>();
  DnsRelay* target = &relay;
  if (!relay.thread->Start([target] { DnsListeningThread(target); })) {
    relay.thread.reset();
    relay.stopEvent.reset();
    return false;
  }
  return true;
}

void StopDnsRelay(int index) {
  if (index < 0 || index >= kDnsRelayCount) return;
  DnsRelay& relay = dnsRelays[index];
  if (!relay.thread) return;
  if (relay.stopEvent) relay.stopEvent->Set();
  if (!relay.thread->Join(kDnsRelayJoinMs)) {
    LogError("DNS relay %s did not end in time", relay.listenAddress);
    return;
  }
  relay.thread.reset();
  relay.sock.Close();
  relay.listenBuffer = nullptr;
  relay.sessions = nullptr;
  relay.stopEvent.reset();
}

bool StartDnsRelays() {
  bool running = false;
  for (int i = 0; i < kDnsRelayCount && i < TunnelInfo.dnsCount; ++i) {
    const char* server = TunnelInfo.dnsServers[i];
    in_addr parsed{};
    if (std::strcmp(server, "0.0.0.0") == 0 || ::inet_pton(AF_INET, server, &parsed) != 1) continue;
    if (StartDnsRelay(i, server)) running = true;
  }
  return running;
}

void StopDnsRelays() {
  for (int i = 0; i < kDnsRelayCount; ++i) StopDnsRelay(i);
}
