#pragma once
// The UDP socket of the fast data tunnel. One receive is kept pending on it at all
// times: the tunnel's UdpReceiveEvent signals while a posted receive has a datagram
// (or an error) to complete with, and every completion posts the next receive.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "client/tunnel/path_reports.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

constexpr int kRawUdpBufferSize = 65535;
constexpr int kUdpSocketBufferBytes = 2990080;
constexpr size_t kServerAddressBytes = 65;
// Local ports are drawn from 10000..32767.
constexpr int kRandPortLowest = 10000;
constexpr int kRandPortRange = 32768;
// A bind that fails this often in a row gives up (the address may be gone).
constexpr int kRandPortBindAttempts = 32;
// User-log text 2047: "The client port number:".
constexpr uint32_t kStringClientPortNumber = 2047;

// The tunnel's receive event. Not signalled while no receive is posted; while one is,
// it follows the socket (readable, or an error to report). What the socket reports of
// the path goes to the reports given at its making (may be null), from the receive
// side and the send side alike.
class UdpReceiveEvent : public platform::Waitable {
 public:
  explicit UdpReceiveEvent(PathMtuReports* reports = nullptr);
  ~UdpReceiveEvent() override;
  UdpReceiveEvent(const UdpReceiveEvent&) = delete;
  UdpReceiveEvent& operator=(const UdpReceiveEvent&) = delete;
  bool valid() const { return idleFd_ >= 0; }
  int fd() const override;
  // The socket's ICMP reports (a port-unreachable of the gateway's port, a path too
  // narrow) are no failure of the posted receive: they are taken off its error queue,
  // the path MTUs among them noted, and the wait goes on.
  bool OnFailed() override;
  void Reset() { armed_.store(-1, std::memory_order_relaxed); }
  void Arm(int socket) { armed_.store(socket, std::memory_order_relaxed); }
  bool Armed() const { return armed_.load(std::memory_order_relaxed) >= 0; }
  PathMtuReports* reports() const { return reports_; }

 private:
  std::atomic<int> armed_{-1};
  int idleFd_ = -1;  // never readable
  PathMtuReports* const reports_;
};

struct RawUdpSocket {
  platform::UniqueFd socket;
  bool receivePosted = false;
  UdpReceiveEvent* event = nullptr;
  // Datagrams are received straight into the caller's buffer (the tunnel's rx
  // buffer), so the socket keeps none of its own.
  char serverAddress[kServerAddressBytes];
  uint16_t port = 0;
  // The gateway's data address, built once at open.
  sockaddr_storage destination{};
  socklen_t destinationLength = 0;
};

// The local port of the open tunnel.
extern uint16_t udpSourcePort;
// Sends that failed, and received datagrams that could not be fetched, in this run.
extern std::atomic<uint64_t> udpSendFailures;
extern std::atomic<uint64_t> udpReceiveFailures;

struct RawUdpSocketFree {
  void operator()(RawUdpSocket* s) const;
};
using RawUdpSocketPtr = std::unique_ptr<RawUdpSocket, RawUdpSocketFree>;

// A non-blocking socket toward serverAddress at udpDataPort, or null. Its datagrams
// carry DF and are never fragmented by this host (RawUdpSendFragmentable's alone
// excepted), up to the first link's MTU whatever the kernel learnt of the path; ICMP
// errors come to its error queue.
RawUdpSocketPtr RawUdpOpen(const char* serverAddress, UdpReceiveEvent* event);
// Binds to localAddress at a random port of 10000..32767 and connects the socket to
// the gateway's data port: 1 bound, 0 when no bind worked in kRandPortBindAttempts
// tries or the connect failed.
int32_t GetRandPort(RawUdpSocket* rawSocket);
// Whether ICMP port-unreachable reports stay off the socket's receives: 1 when the
// socket takes its reports through its error queue (its open set that up), else 0 with
// errno. A connected socket is told of a report all the same, as an error of its next
// call: the receives and sends therefore pass over it, and the receive event does not
// signal for it.
int32_t DisableUdpConnReset(RawUdpSocket* rawSocket);
int32_t RawUdpBeginRecv(RawUdpSocket* rawSocket);
// Completes the posted receive into destination (capacity bytes; a longer datagram is
// cut) and posts the next one, whether this one worked or not. 1 or 0.
int32_t RawUdpRecv(RawUdpSocket* rawSocket, uint8_t* destination, uint32_t capacity,
                   uint32_t* length);
// A datagram larger than the first link carries is refused; the link's MTU comes to the
// event's reports through the error queue.
int32_t RawUdpSend(RawUdpSocket* rawSocket, const uint8_t* data, uint32_t length);

// The batched forms, one system call for many datagrams.
// Completes the posted receive with the datagrams that wait now, up to buffers.size(),
// each into its buffer of capacity bytes (lengths[i] 0 for one that did not fit, which
// counts as a failed receive), and posts the next receive. The number received, 0 when
// none waits, -1 when the socket failed (counted and logged as RawUdpRecv's failures).
int32_t RawUdpRecvMany(RawUdpSocket* rawSocket, std::span<uint8_t* const> buffers, uint32_t capacity,
                       uint32_t* lengths);
// Sends datagrams in order: the number sent, and for each datagram whether it went.
// One that fails is lost (counted and logged as RawUdpSend's failures); the others
// still go.
uint32_t RawUdpSendMany(RawUdpSocket* rawSocket, std::span<const std::span<const uint8_t>> datagrams,
                        bool* sent);
// The only datagrams this host's kernel may fragment, sent as RawUdpSendMany sends:
// without DF, cut to the path MTU the kernel knows (and further by IPv4 routers on the
// way), the socket's own modes set once around them all. For IPv6 packets larger than
// the path carries, which the adapter takes at IPv6's 1280: IPv6 routers never fragment
// them, and hosts take no report of a path below 1280. Called by the send thread only,
// as RawUdpSend.
uint32_t RawUdpSendFragmentable(RawUdpSocket* rawSocket, std::span<const std::span<const uint8_t>> datagrams,
                                bool* sent);
