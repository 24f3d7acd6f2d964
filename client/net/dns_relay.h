#pragma once
// The local DNS relays: while a session runs, the physical adapters ask "127.0.1.1"
// (and "127.0.1.2") first; each relay forwards every query to its VPN DNS server from a
// socket of the asker's own and sends the answer back to the asker.
//
// On this platform a posted overlapped receive is an armed receive on a non-blocking
// socket, and the socket's readability is the receive's event.
#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kDnsBufferSize = 2048;
constexpr int kDnsSocketBufferBytes = 373760;
// Sessions idle for longer than this are closed at the thread's next wake-up.
constexpr uint32_t kDnsSessionIdleSeconds = 5;
// The stop event, the listen socket and the sessions share one wait of at most 64
// objects.
constexpr size_t kDnsMaxSessions = 62;
constexpr uint32_t kDnsRelayJoinMs = 15000;
constexpr int kDnsRelayCount = 2;
constexpr const char* kDnsRelayAddresses[kDnsRelayCount] = {"127.0.1.1", "127.0.1.2"};

// Settings with the relay's real values as defaults; tests move the ports off 53 and
// shorten the idle time.
extern uint16_t dnsRelayPort;        // where the relays listen
extern uint16_t dnsUpstreamPort;     // where the VPN DNS servers are asked
extern uint32_t dnsSessionIdleSeconds;

struct DnsRelay;

// One asking client socket (address and port) and its own socket towards the server.
// Each session receives its answers into its own buffer, so answers to different
// askers can never be mixed.
struct DnsSession {
  explicit DnsSession(int sessionSocket) : socket(sessionSocket), waitable(sessionSocket) {}
  DnsSession(const DnsSession&) = delete;
  DnsSession& operator=(const DnsSession&) = delete;

  uint32_t clientAddress = 0;  // network byte order
  uint16_t clientPort = 0;     // network byte order
  uint32_t lastUse = 0;        // seconds since 1970 of the client's last query
  uint32_t bytesReceived = 0;
  uint32_t bufferSize = 0;     // kDnsBufferSize while an answer is awaited, else 0
  uint32_t pendingAnswers = 0; // queries forwarded and not yet answered
  int socket = -1;
  platform::FdWaitable waitable;
  uint8_t buffer[kDnsBufferSize];
};

using DnsSessionList = std::list<std::unique_ptr<DnsSession>>;

// The listen socket of one relay.
class CVpnSock53 {
 public:
  CVpnSock53() = default;
  virtual ~CVpnSock53();
  CVpnSock53(const CVpnSock53&) = delete;
  CVpnSock53& operator=(const CVpnSock53&) = delete;

  // 0, or the error number of the step that failed (nothing is left open then).
  int CreateListenSocket(const char* listenAddress);
  // Arms the receive into buffer: true when the socket exists.
  bool PostRecv(uint8_t* buffer);
  // Sends bytesReceived bytes of query to the relay's server for that client.
  void ForwardQuery(uint32_t clientAddress, uint16_t clientPort, const uint8_t* query, DnsRelay* relay);
  // Sends the session's answer to its client through the listen socket.
  void SendReply(DnsSession* session);
  void Close();
  // Puts this object into the template's state (closing what it still holds).
  void CopyFrom(const CVpnSock53& from);

  int socket = -1;
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  uint32_t bytesReceived = 0;
  sockaddr_in from{};
  int32_t fromLength = 0;
};

struct DnsRelay {
  CVpnSock53 sock;
  char listenAddress[65] = {};
  char upstreamServer[65] = {};
  uint8_t* listenBuffer = nullptr;
  DnsSessionList* sessions = nullptr;
  std::unique_ptr<platform::Event> stopEvent;
  std::unique_ptr<platform::Thread> thread;
  sockaddr_in upstream{};  // upstreamServer and dnsUpstreamPort, set when the thread starts
};

extern DnsRelay dnsRelays[kDnsRelayCount];
extern CVpnSock53 dnsRelaySockTemplates[kDnsRelayCount];

// The relay thread: serves the relay until its stop event is set. When its listen
// socket cannot be made, or fails later, it waits for the stop event all the same.
// Returns 0.
uint32_t DnsListeningThread(DnsRelay* relay);
// Takes the received query and forwards it: true when one was taken and forwarded.
bool Get53EventAndRecvPacket(DnsRelay* relay);
// Arms the answer receive of that client's session.
void PostUpstreamRecv(uint32_t clientAddress, uint16_t clientPort, DnsRelay* relay);
// Closes and removes one session; position moves on to the next one.
void CloseDnsSession(DnsSessionList::iterator& position, DnsRelay* relay);

// What the session does with the relays. StartDnsRelay prepares relay index from its
// template for upstreamServer (an IPv4 text) and starts its thread: true when it runs.
bool StartDnsRelay(int index, const char* upstreamServer);
// Sets the stop event, waits up to kDnsRelayJoinMs, then closes the relay's socket and
// clears its references. A thread that did not end keeps its objects.
void StopDnsRelay(int index);
bool DnsRelayRunning(int index);
// Starts a relay for each of the first two DNS servers of TunnelInfo that is an IPv4
// text other than "0.0.0.0": true when at least one runs.
bool StartDnsRelays();
void StopDnsRelays();
