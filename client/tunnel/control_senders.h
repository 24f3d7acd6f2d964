#pragma once
// The session's small senders on the control connection (keep-alive, exit message,
// resource access log with its memory of what was reported), the UDP sync datagram,
// and the switch between event-driven and blocking use of the control socket.
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/net/packet_mapping.h"  // kProtocolTcp, kProtocolUdp
#include "platform/event.h"

constexpr size_t kAccessLogEntries = 256;
constexpr size_t kUdpSyncSize = 36;
constexpr uint16_t kUdpDataPortFirst = 1701;

struct AccessLogEntry {
  char address[65];
  uint8_t protocol;
  uint16_t port;
};

// What was reported or waits in the sessions' queue to be, kept for the whole run: a
// destination is reported once even across reconnects, until 256 newer ones have
// pushed it out. Used by the send thread only.
struct AccessLogRingRecord {
  AccessLogEntry entries[kAccessLogEntries];
  size_t count;  // entries written in all, the next one goes to count % 256
};
extern AccessLogRingRecord AccessLogRing;

// Seconds on the monotonic clock (TunnelNowSeconds) when user data last came in.
// The session thread and the send thread both write it.
extern std::atomic<uint64_t> lastUserDataTime;
uint64_t TunnelNowSeconds();

// The gateway's UDP data port: 1701 at start, 442 once a fourth sync was needed.
extern uint16_t udpDataPort;

class AccessLogQueue;

int32_t SendKeepAlive(SSL* ssl);
int32_t SendExitMsg(SSL* ssl);
int32_t IpResAccessLogSend(const char* address, uint8_t protocol, uint16_t port, SSL* ssl);
// Send thread: an access not reported yet joins the queue, for the session thread to
// send (SendQueuedAccessLogs); once it has joined it is remembered, and stays queued
// until its log has left. One the full queue does not take is counted and left to a
// later packet to the same place.
void RecordResourceAccess(const char* address, uint8_t protocol, uint16_t port, AccessLogQueue* queue);
// Session thread: sends every queued access (IpResAccessLogSend each) and drops each
// that has left. The number sent; it stops at the first that fails, which stays queued.
uint32_t SendQueuedAccessLogs(AccessLogQueue* queue, SSL* ssl);
// The 36-byte sync datagram to gatewayAddress at udpDataPort. 1 sent, 0 failed.
int32_t UDPSyncTo(int udpSocket);

// Signalled while the control connection has something to read: the socket is
// readable, or bytes already wait in the TLS layer or the connection's carry (the
// socket alone would not show those). Not signalled while no connection selects it.
class SocketReadEvent : public platform::Waitable {
 public:
  SocketReadEvent();
  ~SocketReadEvent() override;
  SocketReadEvent(const SocketReadEvent&) = delete;
  SocketReadEvent& operator=(const SocketReadEvent&) = delete;
  bool valid() const { return idleFd_ >= 0 && readyFd_ >= 0; }
  int fd() const override;
  // Detaches from the connection it was selected on (also done, under the
  // connection's lock, when that is freed).
  void Detach() { ssl_.store(nullptr); }

 private:
  friend void SetSslSocketEvent(SSL* ssl, SocketReadEvent* event);
  std::atomic<SSL*> ssl_{nullptr};
  int idleFd_ = -1;   // never readable
  int readyFd_ = -1;  // always readable
};

// With an event: the event follows the connection's readability. Without: the
// selection is cleared. The socket's mode is not touched: it is non-blocking for good.
void SetSslSocketEvent(SSL* ssl, SocketReadEvent* event);
