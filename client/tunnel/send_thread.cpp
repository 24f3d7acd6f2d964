#include "client/tunnel/send_thread.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/address_text.h"
#include "client/net/ipv4_too_big.h"
#include "client/net/packet_mapping.h"
#include "client/net/tap_adapter.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/net/tcp_mss.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/tcp_tunnel.h"
#include "client/tunnel/udp_tunnel.h"
#include "platform/thread.h"

std::atomic<AdapterWriteFn> tunnelAdapterWrite{TapdevWriteMany};
std::atomic<uint64_t> tcpMalformedDataMessages{0};
std::atomic<uint64_t> unfragmentablePackets{0};

namespace {

// Filled slots sent per batch (one system call for the UDP tunnel), and per turn at
// most before the exit event, the timer and the inbound messages are looked at again.
constexpr uint32_t kSendBatch = 64;
constexpr uint32_t kSendTurn = 4 * kSendBatch;

// Inbound data messages handled per wake-up at most, when they have come already.
constexpr uint32_t kReceiveBatch = 64;

// The largest IP packet a data message may carry.
constexpr int32_t kMaxInboundPacket = 65535;

// Whether the adapter's last write from this thread failed.
thread_local bool adapterFailing = false;

// Later fragments of a batch's packets wait in slots of their own for their protection,
// this many at most: a packet whose fragments would not fit sends the batch so far
// first. A packet of 1500 bytes cut for the least IPv4 carries (68) takes 30.
constexpr uint32_t kFragmentSlots = 32;

// Where a packet goes, read before its write (the UDP tunnel protects it in place).
struct AccessTarget {
  char destination[kAddressTextSize];
  uint8_t protocol;
  uint16_t port;
  // A fragment after the first: its packet counts as an access once, with the first.
  bool laterFragment;
};

// What the thread keeps for its whole run: made once at its start.
struct SendThreadBuffers {
  // The inbound messages of one wake-up lie one after the other; each is read with a
  // whole message buffer's room in front of it.
  char messages[2 * kControlReplyBufferSize];
  char reason[kReasonBufferSize];
  // Their packets, on their way to the adapter together.
  std::span<const uint8_t> inbound[kReceiveBatch];
  int32_t inboundTotal[kReceiveBatch];
  bool written[kReceiveBatch];
  // The batch of packets on its way out, the fragments of those cut to fit the UDP
  // tunnel included.
  TunnelWrite writes[kSendBatch + kFragmentSlots];
  AccessTarget targets[kSendBatch + kFragmentSlots];
  PacketSlot fragments[kFragmentSlots];
  // Whether this session's log says that large IPv6 packets go fragmented.
  bool ipv6FragmentsLogged;
  // TCP kind: where each message's records end on its connection (ChannelWritten).
  uint64_t recordsEnd[kSendBatch];
  // The probes of one wake-up, and the slot each is made in before it is protected.
  ProbeRequest probes[ProbeRequests::kCapacity];
  PacketSlot probe;
};

// The TCP kind's messages of writes[from, to) that have not gone on from the gathering
// buffer to the socket are not sent: the connection goes, and they with it.
void KeepOnlyWhatWentOut(VpnTunnel* tunnel, SendThreadBuffers& b, uint32_t from, uint32_t to) {
  uint64_t taken = 0, out = 0;
  TcpTunnelWritten(tunnel, &taken, &out);
  for (uint32_t i = from; i < to; ++i)
    if (b.writes[i].result > 0 && b.recordsEnd[i] > out) b.writes[i].result = 0;
}

// Writes the batch on a data connection, one message each. A message counts as sent
// once its records have gone on to the socket: what gathered in front of it when the
// connection fails is dropped with the connection, and not counted.
void WriteTcpMessages(VpnTunnel* tunnel, platform::Event* exitEvent, SendThreadBuffers& b, uint32_t count) {
  const bool gathers = tunnel->ops->write == SendBusinessDataTCP;
  uint32_t unsettled = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TunnelWrite& w = b.writes[i];
    w.result = tunnel->ops->write(tunnel, w.buffer, w.length, w.ipVersion);
    if (gathers && w.result > 0) b.recordsEnd[i] = TcpTunnelRecordsTaken(tunnel);
    if (w.result > 0 || tunnel->ops->type != TUNNEL_TYPE_TCP || !TUNNEL_should_retry(tunnel)) continue;
    // The packet is not sent again; those behind it go on the reconnected tunnel.
    if (gathers) KeepOnlyWhatWentOut(tunnel, b, unsettled, i);
    unsettled = i + 1;
    TUNNEL_reconnect(tunnel, exitEvent);
  }
  if (!gathers) return;
  // The messages gathered on the connection: out they go, together.
  const bool flushed = TcpTunnelFlush(tunnel) == 1;
  KeepOnlyWhatWentOut(tunnel, b, unsettled, count);
  if (!flushed && TUNNEL_should_retry(tunnel)) TUNNEL_reconnect(tunnel, exitEvent);
}

// Writes writes[0, count) to the tunnel together (the UDP tunnel sends them with one
// system call) and counts what went out, and only that: bytes, messages, and the
// access each packet makes.
void SendWrites(VpnTunnel* tunnel, platform::Event* exitEvent, AccessLogQueue* accessLogs, bool logAccess,
                SendThreadBuffers& b, uint32_t count) {
  if (tunnel->ops->write == UdpTunnelWrite) {
    // The UDP kind's write has a batched form.
    UdpTunnelWriteMany(tunnel, std::span<TunnelWrite>(b.writes, count));
  } else {
    WriteTcpMessages(tunnel, exitEvent, b, count);
  }
  uint64_t bytes = 0;
  uint64_t messages = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (b.writes[i].result <= 0) continue;
    if (logAccess && !b.targets[i].laterFragment)
      RecordResourceAccess(b.targets[i].destination, b.targets[i].protocol, b.targets[i].port, accessLogs);
    bytes += static_cast<uint64_t>(b.writes[i].length);
    ++messages;
  }
  TunnelInfo.txBytes.fetch_add(bytes, std::memory_order_relaxed);
  TunnelInfo.txMessages.fetch_add(messages, std::memory_order_relaxed);
  if (messages != 0 && tunnel->ops->type == TUNNEL_TYPE_TCP) tunnel->downloadWatch.NoteUp();
}

// A packet larger than the UDP tunnel carries whole (the adapter held at IPv6's 1280
// over a narrower path) goes on as a router would send it: an IPv6 packet in a
// datagram the kernel fragments, an IPv4 one without DF in fragments of its own (the
// plan; one with DF was answered when it was read, or goes on as it is, had the size
// dropped since). How many writes it takes from writes[at] on, 0 when it is dropped.
uint32_t RouteTooLargePacket(SendThreadBuffers& b, uint32_t at, uint32_t* fragmentsUsed, std::span<uint8_t> packet,
                             const Ipv4FragmentPlan& plan, uint32_t limit) {
  TunnelWrite& write = b.writes[at];
  if (write.ipVersion == 6) {
    write.fragmentable = true;
    if (!b.ipv6FragmentsLogged)
      LogInfo("IPv6 packets larger than %u bytes go fragmented to %s: IPv6 holds the tap device at %u", limit,
              ClientSettings.gatewayAddress, tapdevMtu.load(std::memory_order_relaxed));
    b.ipv6FragmentsLogged = true;
    return 1;
  }
  if (write.ipVersion != 4 || Ipv4DontFragment(packet)) return 1;
  if (plan.count == 0 || plan.count - 1 > kFragmentSlots - *fragmentsUsed) {
    unfragmentablePackets.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // The later fragments first: the first is made in place, over the packet.
  for (uint32_t k = plan.count - 1; k >= 1; --k) {
    PacketSlot& slot = b.fragments[*fragmentsUsed + k - 1];
    const uint32_t length = WriteIpv4Fragment(packet, plan, k, slot.packet);
    b.writes[at + k] = {slot.headroom, static_cast<int32_t>(length), 4, -1};
    b.targets[at + k].laterFragment = true;
  }
  write.length = static_cast<int32_t>(WriteIpv4Fragment(packet, plan, 0, packet));
  *fragmentsUsed += plan.count - 1;
  return plan.count;
}

// Puts the slot's packet at writes[at], with the access it makes.
void PlaceWrite(SendThreadBuffers& b, uint32_t at, PacketSlot& slot, std::span<const uint8_t> packet,
                bool logAccess) {
  b.writes[at] = {slot.headroom, static_cast<int32_t>(packet.size()), slot.packet[0] >> 4, -1};
  AccessTarget& target = b.targets[at];
  target.laterFragment = false;
  if (logAccess && ParseIpHeaderAddresses(packet, nullptr, target.destination, &target.port, &target.protocol,
                                          nullptr, nullptr) != 1) {
    target.destination[0] = 0;
    target.protocol = 0;
    target.port = 0;
  }
}

// The slots the wait took, up to a batch: written to the tunnel together, then freed
// with one release.
void SendBatch(VpnTunnel* tunnel, platform::Event* exitEvent, AccessLogQueue* accessLogs, SendThreadBuffers& b,
               uint32_t taken) {
  const bool logAccess = (EnableLog != 0 || EnableForm != 0) && accessLogs != nullptr;
  // Only the UDP tunnel carries less than the adapter may take; TLS carries any size.
  const uint32_t limit = tunnel->ops->write == UdpTunnelWrite ? tunnelPacketLimit.load(std::memory_order_relaxed)
                                                               : static_cast<uint32_t>(kMaxSlotPacket);
  uint32_t count = 0;
  uint32_t fragmentsUsed = 0;
  for (uint32_t i = 0; i < taken; ++i) {
    PacketSlot& slot = ConsumerSlot();
    AdvanceConsumerIndex();
    const int32_t length = slot.length;
    // A length out of range is given back unsent.
    if (length <= 0 || length > kMaxSlotPacket) continue;
    std::span<uint8_t> packet(slot.packet, static_cast<size_t>(length));
    if (static_cast<uint32_t>(length) <= limit) {
      PlaceWrite(b, count++, slot, packet, logAccess);
      continue;
    }
    const Ipv4FragmentPlan plan = PlanIpv4Fragments(packet, limit);
    // Fragments that would not find their slots let the batch so far go first.
    if (plan.count > 1 && plan.count - 1 > kFragmentSlots - fragmentsUsed) {
      SendWrites(tunnel, exitEvent, accessLogs, logAccess, b, count);
      count = 0;
      fragmentsUsed = 0;
    }
    PlaceWrite(b, count, slot, packet, logAccess);
    count += RouteTooLargePacket(b, count, &fragmentsUsed, packet, plan, limit);
  }
  SendWrites(tunnel, exitEvent, accessLogs, logAccess, b, count);
  GiveBackConsumedSlots(taken);
}

// The slot the wait took and those filled behind it, a batch at a time, up to a turn's
// worth: the rest stay counted in the ring for the next turn. Only this thread takes
// filled slots: it takes a turn's worth at once, and saves the system calls of taking
// them one by one.
void SendFilledSlots(VpnTunnel* tunnel, platform::Event* exitEvent, AccessLogQueue* accessLogs,
                     SendThreadBuffers& b) {
  uint32_t waiting = 1 + TakeFilledSlots(kSendTurn - 1);
  while (waiting > 0) {
    const uint32_t batch = std::min(waiting, kSendBatch);
    SendBatch(tunnel, exitEvent, accessLogs, b, batch);
    waiting -= batch;
  }
}

enum InboundResult { INBOUND_READ, INBOUND_FAILED };

// Reads one message into at; a data message's packet joins the batch. *total gets the
// message's length.
InboundResult ReceiveTcpMessage(VpnTunnel* tunnel, SendThreadBuffers& b, char* at, int32_t* total,
                                uint32_t* count) {
  PacketParts parts{};
  if (ReadPacket(tunnel->dataSsl.get(), at, kControlReplyBufferSize, total, &parts) != 1)
    return INBOUND_FAILED;
  tunnel->downloadWatch.NoteDown();
  std::memset(b.reason, 0, sizeof b.reason);
  GetResponseReason(parts.message, b.reason);
  if (std::strcmp(b.reason, kTcpInboundDataName) != 0) return INBOUND_READ;
  int32_t length = parts.contentLength;
  if (length <= 0 || length > kMaxInboundPacket || parts.headerLength < 0 ||
      length > *total - parts.headerLength) {
    tcpMalformedDataMessages.fetch_add(1, std::memory_order_relaxed);
    return INBOUND_READ;
  }
  std::span<uint8_t> packet(reinterpret_cast<uint8_t*>(parts.body), static_cast<size_t>(length));
  // An echo reply to the download watch is not the user's: not written, not counted.
  if (TcpTunnelTakesProbeReply(tunnel, packet)) return INBOUND_READ;
  UnmapIncomingPacketAddress(packet);
  ClampTcpMssToAdapter(packet, SynWay::kDown);
  b.inbound[*count] = packet;
  b.inboundTotal[*count] = *total;
  ++*count;
  return INBOUND_READ;
}

// Writes the batch to the adapter and counts what came from others than the DNS servers.
void WriteInbound(SendThreadBuffers& b, uint32_t count) {
  if (count == 0) return;
  AdapterWriteFn write = tunnelAdapterWrite.load(std::memory_order_relaxed);
  uint32_t written = 0;
  if (write != nullptr) {
    written = write(std::span<const std::span<const uint8_t>>(b.inbound, count), b.written);
  } else {
    for (uint32_t i = 0; i < count; ++i) b.written[i] = false;
  }
  if (written < count) {
    // One line per run of failures, not one per packet.
    if (!adapterFailing) LogError("Error while writing tap devices");
    adapterFailing = true;
  } else {
    adapterFailing = false;
  }
  uint64_t bytes = 0;
  uint64_t messages = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!b.written[i] || FromSessionDnsServer(b.inbound[i])) continue;
    bytes += static_cast<uint64_t>(b.inboundTotal[i]);
    ++messages;
  }
  CountUserInbound(bytes, messages);
}

// The message that woke the thread, then those that have come behind it: their packets
// go to the adapter together.
void ReceiveTcpMessages(VpnTunnel* tunnel, SendThreadBuffers& b, platform::Event* exitEvent) {
  uint32_t count = 0;
  size_t used = 0;
  bool failed = false;
  for (uint32_t n = 0; n < kReceiveBatch && used + kControlReplyBufferSize <= sizeof b.messages; ++n) {
    if (!tunnel->dataSsl) break;
    int32_t total = 0;
    if (ReceiveTcpMessage(tunnel, b, b.messages + used, &total, &count) == INBOUND_FAILED) {
      failed = true;
      break;
    }
    used += static_cast<size_t>(total) + 1;  // and the terminator ReadPacket puts after it
    if (!ChannelHasBufferedData(tunnel->dataSsl.get())) break;
  }
  WriteInbound(b, count);
  if (!failed) return;
  LogError("Error while reading SSL packet!!!");
  // The socket stays readable at the connection's end, and a message cut short leaves
  // the stream out of step: either way the connection is of no more use.
  tunnel->tunErr = SSL_ERROR_SYSCALL;
  TUNNEL_reconnect(tunnel, exitEvent);
}

// Makes and sends the probes the session asked for. They are not the user's traffic:
// nothing is counted, nothing access-logged. A probe that cannot go is lost, as one the
// path drops.
void SendProbes(VpnTunnel* tunnel, ProbeRequests* probes, SendThreadBuffers& b) {
  const uint32_t count = probes->Pop(b.probes, ProbeRequests::kCapacity);
  for (uint32_t i = 0; i < count; ++i) {
    const ProbeRequest& r = b.probes[i];
    if (!BuildProbeEcho(b.probe.packet, r.size, probes->session, r.target, r.sequence)) continue;
    tunnel->ops->write(tunnel, b.probe.headroom, r.size, 4);
  }
}

}  // namespace

bool FromSessionDnsServer(std::span<const uint8_t> packet) {
  char source[kAddressTextSize] = "";
  ParseIpHeaderAddresses(packet, source, nullptr, nullptr, nullptr, nullptr, nullptr);
  return source[0] != 0 && (std::strcmp(source, TunnelInfo.dnsServers[0]) == 0 ||
                            std::strcmp(source, TunnelInfo.dnsServers[1]) == 0);
}

void CountUserInbound(uint64_t bytes, uint64_t messages) {
  if (messages == 0) return;
  lastUserDataTime.store(TunnelNowSeconds(), std::memory_order_relaxed);
  TunnelInfo.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
  TunnelInfo.rxMessages.fetch_add(messages, std::memory_order_relaxed);
}

int EncAndSendPacketToServerThread(VpnTunnel* tunnel, platform::Event* exitEvent, AccessLogQueue* accessLogs,
                                   ProbeRequests* probes) {
  if (tunnel == nullptr || tunnel->ops == nullptr || exitEvent == nullptr || !filledSlots) return -1;
  std::unique_ptr<SendThreadBuffers> buffers(new (std::nothrow) SendThreadBuffers{});
  if (!buffers) return -1;

  const bool tcp = tunnel->ops->type == TUNNEL_TYPE_TCP;
  auto* tcpEvent = tcp ? dynamic_cast<SocketReadEvent*>(tunnel->event) : nullptr;
  if (tcp) {
    // The TCP kind's echoes ask whether its download still comes; they go out with its
    // looks, not through the queue.
    if (probes != nullptr) TcpTunnelWatchDownload(tunnel, probes->session);
    probes = nullptr;
  }
  // The last place: the TCP tunnel's inbound messages, or the UDP tunnel's probes.
  enum : int { kExit = 0, kFilled = 1, kTimer = 2, kTunnelSide = 3 };
  platform::Waitable* list[4] = {exitEvent, filledSlots.get(), tunnel->timer, tcpEvent};
  if (probes != nullptr) list[kTunnelSide] = &probes->ready();
  // A tunnel without a timer sends no keep-alives; its place then waits on nothing.
  platform::Event never(true, false);
  if (list[kTimer] == nullptr) list[kTimer] = &never;
  size_t count = list[kTunnelSide] != nullptr ? 4 : 3;
  if (tunnel->timer != nullptr) tunnel->timer->SetTimer(KeepAliveDueMs(*tunnel), 0);

  // The data connection's socket is non-blocking for good and its event stays selected
  // while the connection lives: nothing to switch around each wake-up.
  const std::span<platform::Waitable* const> waitList(list, count);
  // The data connection is looked at this often, also under a sustained upload that
  // never lets the wait run out: a path that drops its full-size segments shows there.
  uint64_t nextLook = platform::TickCount64() + tcpStepTimings.lookMs;
  for (;;) {
    uint32_t limit = platform::kInfinite;
    if (tcp) {
      const uint64_t now = platform::TickCount64();
      limit = nextLook > now ? static_cast<uint32_t>(nextLook - now) : 0;
    }
    int woke = platform::WaitForAny(waitList, limit);
    if (woke < 0 || (woke == platform::kWaitTimeout && !tcp)) {
      LogError("WaitForMultipleObject failed");
      return -1;
    }
    // The object that woke the thread, then each one behind it that is signalled too:
    // under a sustained upload the filled slots take a capped turn, and the tunnel's
    // timer and inbound messages theirs, before the slots come again.
    for (; woke != platform::kWaitTimeout; woke = platform::NextSignalled(waitList, woke)) {
      switch (woke) {
        case kExit:
          LogInfo("enc And Send Packet To Server thread EXIT");
          return 0;
        case kFilled:
          SendFilledSlots(tunnel, exitEvent, accessLogs, *buffers);
          break;
        case kTimer:
          // A keep-alive that broke the data connection (it gave up waiting for room)
          // reconnects it, as a packet's write would.
          if (tunnel->ops->keepalive(tunnel) <= 0 && tcp && TUNNEL_should_retry(tunnel))
            TUNNEL_reconnect(tunnel, exitEvent);
          tunnel->timer->SetTimer(KeepAliveDueMs(*tunnel), 0);
          break;
        case kTunnelSide:
          if (tcp)
            ReceiveTcpMessages(tunnel, *buffers, exitEvent);
          else
            SendProbes(tunnel, probes, *buffers);
          break;
        default:
          break;
      }
    }
    if (tcp && platform::TickCount64() >= nextLook) {
      if (TcpTunnelNeedsReopen(tunnel) && TUNNEL_should_retry(tunnel)) TUNNEL_reconnect(tunnel, exitEvent);
      nextLook = platform::TickCount64() + tcpStepTimings.lookMs;
    }
  }
}

bool SendThread::Start(std::shared_ptr<SendThreadObjects> objects) {
  if (!objects || thread_.Started()) return false;
  objects_ = objects;
  // The thread holds its own reference and lets go of it before it counts as ended, so
  // that whoever joins it may free what is left.
  return thread_.Start([objects = std::move(objects)]() mutable {
    EncAndSendPacketToServerThread(objects->tunnel.get(), &objects->exitEvent, objects->accessLogs,
                                   &objects->probes);
    objects.reset();
  });
}

bool SendThread::Stop(uint32_t quickMs, uint32_t limitMs, platform::Waitable* stop, uint32_t graceMs) {
  if (!thread_.Started()) return true;
  {
    // Gone already means the thread has let go of them: it has ended.
    std::shared_ptr<SendThreadObjects> objects = objects_.lock();
    if (objects) objects->exitEvent.Set();
  }
  if (thread_.Join(quickMs)) return true;
  {
    // Every wait of the thread wakes on its exit event; one that does not is ended by
    // taking the connection away under it.
    std::shared_ptr<SendThreadObjects> objects = objects_.lock();
    if (objects) CutDataConnection(objects->tunnel.get());
  }
  if (!platform::SleepUnlessSignalled(0, stop)) {
    if (thread_.Join(limitMs, stop)) return true;
    // The whole limit passed without a stop request.
    if (!platform::SleepUnlessSignalled(0, stop)) return false;
  }
  return thread_.Join(std::min(limitMs, graceMs));
}
