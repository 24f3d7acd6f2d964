#pragma once
// The send thread of a session: takes packets from the packet ring and writes them to
// the data tunnel, keeps the tunnel's keep-alive timer, reports resource accesses,
// reconnects a broken TCP tunnel, and on the TCP tunnel also reads the gateway's
// data messages and writes their packets to the adapter.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "client/tunnel/access_log_queue.h"
#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/mtu_probe.h"
#include "client/tunnel/raw_udp_socket.h"
#include "client/tunnel/vpn_tunnel.h"
#include "platform/event.h"
#include "platform/thread.h"

// How long a send thread is still waited for, once its data connection was cut, when
// the program is asked to stop.
constexpr uint32_t kSendThreadStopGraceMs = 2000;

// Everything a send thread works with besides the packet ring and the process-wide
// records (TunnelInfo, the adapter, the resource tables). The session and the thread
// own it together: a thread that outlives its session's teardown still finds all of
// it, and the last of the two to let go frees it.
struct SendThreadObjects {
  // The thread's own exit event (manual reset): set once, it ends the thread and cuts
  // short every wait the thread is in, reconnects included.
  platform::Event exitEvent{true, false};
  // What the UDP tunnel's socket reports of the path, which the session thread drains
  // and acts on, and the sequence numbers this thread sends under the tunnel's keys of
  // the moment (each open of the tunnel starts them afresh), by which a report is
  // checked.
  PathMtuReports pathReports;
  std::unique_ptr<UdpReceiveEvent> udpEvent = std::make_unique<UdpReceiveEvent>(&pathReports);
  std::unique_ptr<SocketReadEvent> tcpEvent = std::make_unique<SocketReadEvent>();
  std::unique_ptr<platform::WaitableTimer> tunnelTimer = std::make_unique<platform::WaitableTimer>();
  // The accesses the thread finds, on their way to the session thread, which reports
  // them on the control connection: the process's queue, which outlives the session.
  AccessLogQueue* accessLogs = &ProcessAccessLogs();
  // The path MTU probes the session thread asks for, which this thread makes and sends
  // through the UDP tunnel.
  ProbeRequests probes;
  // The control connection: kept until both the session and the thread are done, as
  // the tunnel's open used it.
  std::shared_ptr<GatewayTlsConnection> control;
  // Declared last, so freed first: its close still finds the events it points to.
  VpnTunnelPtr tunnel;

  bool valid() const {
    return exitEvent.valid() && pathReports.valid() && udpEvent->valid() && tcpEvent->valid() &&
           tunnelTimer->valid() && accessLogs->valid() && probes.valid();
  }
};

// A running send thread. The thread holds its objects until it has ended and then
// lets go of them; the handle only reaches them while someone else holds them too.
class SendThread {
 public:
  // Starts EncAndSendPacketToServerThread on objects->tunnel. False when no thread
  // could be made.
  bool Start(std::shared_ptr<SendThreadObjects> objects);
  // Sets the exit event and waits up to quickMs for the thread; then cuts the data
  // connection under it and waits up to limitMs more. A stop request (set before or
  // during that wait) leaves it graceMs at most, so that the program's exit keeps its
  // time for the rest. True when it has ended.
  bool Stop(uint32_t quickMs, uint32_t limitMs, platform::Waitable* stop = nullptr,
            uint32_t graceMs = kSendThreadStopGraceMs);
  bool Join(uint32_t timeoutMs) { return thread_.Join(timeoutMs); }
  bool Started() const { return thread_.Started(); }
  bool Running() const { return thread_.Running(); }

 private:
  std::weak_ptr<SendThreadObjects> objects_;
  platform::Thread thread_;
};

// Where packets that came in over the TCP tunnel go, those of one wake-up together:
// the adapter's writes, TapdevWriteMany (the number written, and for each packet
// whether it was). Tests take the packets themselves; null fails every write.
using AdapterWriteFn = uint32_t (*)(std::span<const std::span<const uint8_t>> packets, bool* written);
extern std::atomic<AdapterWriteFn> tunnelAdapterWrite;

// Data messages refused for their length. (Inbound packets the adapter did not take are
// counted by the adapter's writes: TapdevWriteFailures.)
extern std::atomic<uint64_t> tcpMalformedDataMessages;
// IPv4 packets without DF, larger than the UDP tunnel carries whole, that could not be
// cut into fragments (their headers do not hold together): dropped.
extern std::atomic<uint64_t> unfragmentablePackets;

// Whether an inbound packet comes from one of the session's two VPN DNS servers: such
// packets are written to the adapter but not counted as the user's traffic. A packet
// whose source cannot be read comes from none of them.
bool FromSessionDnsServer(std::span<const uint8_t> packet);
// Counts the user's inbound traffic of one wake-up (rxBytes, rxMessages) and, when
// there was some, the time of the user's last data.
void CountUserInbound(uint64_t bytes, uint64_t messages);

// The thread body; returns 0 once exitEvent is set, -1 when it cannot run at all. The
// accesses of sent packets go to accessLogs while access logs are on (none without it).
// The UDP tunnel also sends the probes queued in probes (none without it); a probe is
// no user traffic: neither counted nor access-logged. The TCP tunnel takes the session's
// address and echo identifier from probes for its download watch (none without it).
int EncAndSendPacketToServerThread(VpnTunnel* tunnel, platform::Event* exitEvent,
                                   AccessLogQueue* accessLogs = nullptr, ProbeRequests* probes = nullptr);
