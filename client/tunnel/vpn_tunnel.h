#pragma once
// The data tunnel: one object per session, reached through a constant table of
// operations per kind ("vpn_tunnel_udp", "vpn_tunnel_tcp"), with the generic create,
// destroy, open, retry decision and reconnect, and the choice of the kind.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/tunnel/control_channel.h"
#include "client/tunnel/raw_udp_socket.h"
#include "client/tunnel/tcp_download_watch.h"
#include "client/net/tcp_segment_size.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

struct VpnTunnel;
class SocketReadEvent;

enum TunnelType : int32_t { TUNNEL_TYPE_UDP = 1, TUNNEL_TYPE_TCP = 2 };

struct TunnelOps {
  int32_t type;
  const char* name;
  int32_t (*open)(VpnTunnel* tunnel);
  int32_t (*close)(VpnTunnel* tunnel);
  int32_t (*read)(VpnTunnel* tunnel, uint8_t* buffer, int32_t capacity);
  // buffer holds kSlotHeadroom free bytes, then the packet.
  int32_t (*write)(VpnTunnel* tunnel, uint8_t* buffer, int32_t length, int32_t ipVersion);
  int32_t (*keepalive)(VpnTunnel* tunnel);
};

constexpr int32_t kTunnelBufferCapacity = 65535;

struct TunnelBuffer {
  uint8_t* data;
  int32_t length;
  int32_t capacity;
  uint8_t storage[kTunnelBufferCapacity];
};

// The 100-ns unit of the keep-alive due time.
constexpr int64_t kDueTimeUnitsPerMs = 10000;

struct VpnTunnel {
  const TunnelOps* ops = nullptr;
  std::unique_ptr<TunnelBuffer> rx;
  std::unique_ptr<TunnelBuffer> tx;
  // Given by the session and owned by it: the kind's receive event (a UdpReceiveEvent
  // for UDP, a SocketReadEvent for TCP) and the keep-alive timer.
  platform::Waitable* event = nullptr;
  platform::WaitableTimer* timer = nullptr;
  // Relative, negative, in 100-ns units; set by the kind's open.
  int64_t keepAliveDue = 0;
  int32_t tunErr = 0;
  SSL* controlSsl = nullptr;
  // Every wait of the kind (connect, handshake, sync, reads and writes of its
  // connection) ends when this is set: the session's stop request during the first
  // open, the send thread's exit event from then on (SetTunnelAbort).
  platform::Waitable* abort = nullptr;
  // The kind's transport: the raw UDP socket, or the TCP data connection.
  RawUdpSocketPtr rawUdp;
  // The data connection's socket is published here, under dataSocketLock, before it
  // connects, and taken out under it before it is closed: the teardown can cut it
  // (CutDataConnection) from another thread without ever meeting a descriptor that a
  // reconnect has closed and the system has handed out again.
  std::mutex dataSocketLock;
  platform::UniqueFd dataSocket;
  // Set by CutDataConnection: no socket is published any more.
  bool dataCut = false;
  std::unique_ptr<SSL_CTX, SslCtxFree> dataSslCtx;
  std::unique_ptr<SSL, SslFree> dataSsl;
  // The TCP kind assembles each data message here (header and packet). The header up
  // to the length is the same for every data message of a connection: made at its open.
  std::unique_ptr<uint8_t[]> messageBuffer;
  std::string dataHeaderStart;
  // The TCP kind's segment size: its step (TcpSegmentSizeOfStep), kept over the
  // session's reopens, and when it last changed; whether the first open has chosen it;
  // the step a look at the connection asks the next open for (-1: none) and why; and
  // the judgement of the connection in use. The opens made so far, and the step a
  // download verdict left with the open it came on (-1: none), which the next
  // connection's finding of a silent target takes back. The reopens for the size are
  // bounded. All of it belongs to the thread that works on the data connection.
  int segmentStep = 0;
  uint64_t segmentChangedMs = 0;
  bool segmentStepChosen = false;
  int segmentStepAsked = -1;
  const char* segmentAskCause = nullptr;
  TcpStallWatch stallWatch;
  uint32_t opens = 0;
  int stepBeforeDownloadVerdict = -1;
  uint32_t opensAtDownloadVerdict = 0;
  TcpReopenBudget reopenBudget;
  bool reopenRefusalSaid = false;
  // Whether the TCP kind's download still comes, asked of the far side with echoes:
  // kept over the session's reopens, as the target that answers is.
  TcpDownloadWatch downloadWatch;
  // What the watch's echoes carry (the session's address, identifier and value).
  ProbeSession probeSession;
};

// The keep-alive due time as the timer takes it.
uint32_t KeepAliveDueMs(const VpnTunnel& tunnel);

struct VpnTunnelFree {
  void operator()(VpnTunnel* tunnel) const;
};
using VpnTunnelPtr = std::unique_ptr<VpnTunnel, VpnTunnelFree>;

// Delays and periods of the tunnels. The defaults are the real values; tests
// shorten them.
constexpr int kReconnectAttempts = 7;
struct TunnelSettingsRecord {
  uint32_t reconnectDelaysMs[kReconnectAttempts] = {0, 100, 300, 500, 1000, 3000, 5000};
  uint32_t udpKeepAliveMs = 10000;
  uint32_t tcpKeepAliveMs = 30000;
  uint32_t udpSyncWaitMs = 1500;
  uint32_t udpOpenSettleMs = 100;
  uint16_t udpLaterDataPort = 442;
  // Failures that can repeat with every packet are logged at most once per this long.
  uint32_t packetFailureLogIntervalMs = 10000;
  // The TCP data connection on a path that drops its full-size segments: how long it
  // may wait for acknowledgements before it is opened again with smaller segments. How
  // often it is looked at, how long its handshake waits for the gateway's answer, and
  // how long a smaller size is kept are the handshakes' own (tcpStepTimings).
  uint32_t tcpStallMs = 3000;
  // A download that stalls alone (tcp_download_watch.h): how long the user's packets go
  // up with nothing coming down before an echo asks the far side, and how long its reply
  // may take.
  uint32_t tcpDownloadQuietMs = 3000;
  uint32_t tcpDownloadReplyMs = 3000;
};
extern TunnelSettingsRecord tunnelSettings;

// Null ops or no memory: null.
VpnTunnelPtr TUNNEL_create(const TunnelOps* ops);
// Closes the kind (when it has one) and releases the object; null is accepted.
void TUNNEL_destroy(VpnTunnelPtr tunnel);
// -1 for a null tunnel, else the kind's open result.
int32_t TUNNEL_open(VpnTunnel* tunnel);
// 1 when a failed send is worth a reconnect, 0 otherwise.
int32_t TUNNEL_should_retry(VpnTunnel* tunnel);
// 0 reopened, else the last open result. The waits between attempts end early when
// `abort` (the send thread's exit event; may be null) is signalled.
int32_t TUNNEL_reconnect(VpnTunnel* tunnel, platform::Waitable* abort = nullptr);

// Makes abort what the tunnel's waits end on, those of its open data connection
// included. Called before the tunnel is shared with another thread.
void SetTunnelAbort(VpnTunnel* tunnel, platform::Waitable* abort);

// Ends the data connection under a thread that works on it, for good: the socket
// published now is shut down (the thread's waits on it end at once) and later opens
// fail. Callable from any thread while the tunnel lives.
void CutDataConnection(VpnTunnel* tunnel);
// Publishes a fresh socket as the tunnel's data socket; false (the socket closed) when
// the connection was cut.
bool PublishDataSocket(VpnTunnel* tunnel, platform::UniqueFd socket);
// Takes the data socket out and closes it.
void CloseDataSocket(VpnTunnel* tunnel);

// The calling thread's last socket error, as the Windows Sockets numbers go (10054 a
// reset connection, 10035 would block, ...); set by the tunnel kinds on failures.
int TunnelLastSocketError();
void SetTunnelLastSocketError(int error);
constexpr int kWsaEinval = 10022;
constexpr int kWsaEwouldblock = 10035;
constexpr int kWsaEmsgsize = 10040;
constexpr int kWsaEnetreset = 10052;
constexpr int kWsaEconnaborted = 10053;
constexpr int kWsaEconnreset = 10054;
constexpr int kWsaEnotconn = 10057;

// What the session hands to the data tunnel it opens.
struct TunnelSessionObjects {
  UdpReceiveEvent* udpEvent;
  SocketReadEvent* tcpEvent;
  platform::WaitableTimer* timer;
  SSL* controlSsl;
  // What the opened tunnel's waits end on: the send thread's exit event.
  platform::Waitable* abort = nullptr;
  // What ends the waits of the opening itself: the session's stop request. Once it is
  // set, no further kind is tried.
  platform::Waitable* openAbort = nullptr;
};

extern const TunnelOps vpnTunnelUdp;
extern const TunnelOps vpnTunnelTcp;

// Picks the kinds by `tunMode` of ClientSettings (rewritten to 3 when 0 or above 3,
// and when TCP is refused in mode 2) and the gateway's TCPTunnel flag, and opens the
// first that works. 0 with *opened set, or -2 when no kind opened (also when openAbort
// ended the opening).
int32_t OpenSessionDataTunnel(const TunnelSessionObjects& objects, VpnTunnelPtr* opened,
                              const TunnelOps& udp = vpnTunnelUdp,
                              const TunnelOps& tcp = vpnTunnelTcp);
