#include "client/tunnel/udp_tunnel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/packet_protection.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/sa_info_handler.h"
#include "platform/socket_error.h"
#include "platform/thread.h"

std::atomic<uint64_t> udpEncryptFailures{0};
std::atomic<uint64_t> udpDecryptFailures{0};

const TunnelOps vpnTunnelUdp = {TUNNEL_TYPE_UDP,  "vpn_tunnel_udp", UdpTunnelOpen,     UdpTunnelClose,
                                UdpTunnelRead,    UdpTunnelWrite,   UdpTunnelKeepAlive};

// A packet of the largest size a slot holds must be protected inside its slot.
static_assert(kSlotTailroom >= kProtectionTailroom);
static_assert(kSlotHeadroom == kProtectedHeaderSize);

namespace {

thread_local bool encryptFailing = false;
// What of the gateway's answer to a sync the log holds.
constexpr size_t kLoggedSyncAnswerBytes = 64;
LogRateLimit decryptFailureLog;

// One sync attempt on a fresh socket: the socket when the gateway answered "RECV".
// *openEnd is set to the open's result when no later attempt is to follow: -1 when no
// socket could be made at all, kUdpSyncStopped when the tunnel's abort came first.
RawUdpSocketPtr SyncAttempt(VpnTunnel* tunnel, UdpReceiveEvent* event, int32_t* openEnd) {
  RawUdpSocketPtr raw = RawUdpOpen(ClientSettings.gatewayAddress, event);
  if (!raw) {
    LogError("RawUdpOpen failed!");
    *openEnd = -1;
    return nullptr;
  }
  LogInfo("Get radom port...");
  if (GetRandPort(raw.get()) != 1) {
    // The local address cannot be bound at all: no later attempt would do better.
    *openEnd = -1;
    return nullptr;
  }
  if (DisableUdpConnReset(raw.get()) != 1)
    LogError("SockIoctl WSAIoctl(SIO_UDP_CONNRESET) rsock Error: %d",
             platform::SocketErrorFromErrno(errno));
  LogInfo("Send sync UDP packet...");
  if (UDPSyncTo(raw->socket.get()) != 1) return nullptr;
  if (RawUdpBeginRecv(raw.get()) != 1) return nullptr;

  int waitResult = platform::kWaitFailed;
  if (event != nullptr) {
    platform::Waitable* list[2] = {event, tunnel->abort};
    waitResult = platform::WaitForAny(std::span<platform::Waitable* const>(list, tunnel->abort ? 2 : 1),
                                      tunnelSettings.udpSyncWaitMs);
  }
  if (waitResult == 1) {
    LogInfo("UDP sync stopped");
    *openEnd = kUdpSyncStopped;
    return nullptr;
  }
  TunnelBuffer& rx = *tunnel->rx;
  uint32_t length = 0;
  if (waitResult == 0 &&
      RawUdpRecv(raw.get(), rx.data, static_cast<uint32_t>(rx.capacity - 1), &length) == 1) {
    rx.data[length] = 0;
    const char* answer = reinterpret_cast<const char*>(rx.data);
    LogInfo("Sync_ack:%s", LogSafeText(answer, kLoggedSyncAnswerBytes).c_str());
    if (std::strstr(answer, kUdpSyncAnswer) != nullptr) return raw;
  }
  LogError("ret: %d, err: %d", waitResult, platform::SocketErrorFromErrno(errno));
  return nullptr;
}

// The datagram of the packet behind the headroom of buffer, built in place. The room
// after the packet is only known for packets of a ring slot's size.
bool Protect(uint8_t* buffer, int32_t length, int32_t ipVersion, uint32_t* datagramLength) {
  if (length <= 0 || length > kMaxSlotPacket ||
      EncryptTunnelPacket(buffer, datagramLength, buffer + kProtectedHeaderSize,
                          static_cast<uint32_t>(length), ipVersion) != 0) {
    udpEncryptFailures.fetch_add(1, std::memory_order_relaxed);
    if (!encryptFailing) LogError("ProcessTapData: Failed to encrypt packet");
    encryptFailing = true;
    return false;
  }
  encryptFailing = false;
  return true;
}

// The reports of the path the tunnel's socket takes, or null.
PathMtuReports* ReportsOf(const VpnTunnel* tunnel) {
  const RawUdpSocket* raw = tunnel->rawUdp.get();
  return raw != nullptr && raw->event != nullptr ? raw->event->reports() : nullptr;
}

// The sequence numbers protected so far and the next `ahead` ones: a report of the path
// counts only when it quotes a recent one. Noted before the datagrams go, as a router's
// report may come back before the send returns.
void NoteSent(const VpnTunnel* tunnel, uint32_t ahead = 0) {
  if (PathMtuReports* reports = ReportsOf(tunnel))
    reports->sent().Note(sendCipher.sequence + ahead, platform::TickCount64());
}

}  // namespace

int32_t UdpTunnelOpen(VpnTunnel* tunnel) {
  if (tunnel == nullptr) return -2;
  auto* event = dynamic_cast<UdpReceiveEvent*>(tunnel->event);
  RawUdpSocketPtr raw;
  for (int attempt = 0; attempt < kUdpSyncAttempts && !raw; ++attempt) {
    if (attempt >= kUdpLaterPortAttempt) udpDataPort = tunnelSettings.udpLaterDataPort;
    int32_t openEnd = 0;
    raw = SyncAttempt(tunnel, event, &openEnd);
    if (openEnd != 0) return openEnd;
  }
  if (!raw) {
    LogError("Sync port failed, shutting down...");
    return kUdpSyncFailed;
  }
  LogInfo("Udp data port is %d", udpDataPort);
  LogInfo("Client sport=%d", udpSourcePort);
  LogInfo("Requesting SA data...");
  TunnelBuffer& rx = *tunnel->rx;
  if (Request_alloaction(tunnel->controlSsl, reinterpret_cast<char*>(rx.data), rx.capacity,
                         kSaInfoAction) != 0)
    return kUdpSaRequestFailed;
  if (ProcessSaInfo(reinterpret_cast<const char*>(rx.data)) != 1) return kUdpSaSetupFailed;
  tunnel->rawUdp = std::move(raw);
  if (PathMtuReports* reports = ReportsOf(tunnel)) reports->FollowAssociation(sendCipher.spi);
  tunnel->rx->length = 0;
  tunnel->tx->length = 0;
  tunnel->keepAliveDue = -static_cast<int64_t>(tunnelSettings.udpKeepAliveMs) * kDueTimeUnitsPerMs;
  return 0;
}

int32_t UdpTunnelClose(VpnTunnel* tunnel) {
  // The contexts go first and whatever the tunnel: a close after a failed sync must
  // not find contexts of an earlier tunnel to free again.
  ipsec_release();
  if (tunnel == nullptr) return -2;
  tunnel->rawUdp.reset();
  return 0;
}

int32_t UdpTunnelRead(VpnTunnel* tunnel, uint8_t* buffer, int32_t capacity) {
  if (tunnel == nullptr || !tunnel->rawUdp || capacity <= 0) return -1;
  uint32_t length = 0;
  if (RawUdpRecv(tunnel->rawUdp.get(), buffer, static_cast<uint32_t>(capacity), &length) != 1)
    return -1;
  uint32_t packetLength = 0;
  if (DecryptTunnelPacket(buffer + kProtectedHeaderSize, &packetLength, buffer, length) != 0) {
    udpDecryptFailures.fetch_add(1, std::memory_order_relaxed);
    if (decryptFailureLog.Allow(tunnelSettings.packetFailureLogIntervalMs))
      LogError("ProcessTapData: Failed to decrypt packet");
    return -1;
  }
  tunnel->rx->length = static_cast<int32_t>(packetLength);
  return static_cast<int32_t>(packetLength);
}

int32_t UdpTunnelWrite(VpnTunnel* tunnel, uint8_t* buffer, int32_t length, int32_t ipVersion) {
  if (tunnel == nullptr || !tunnel->rawUdp) return -1;
  uint32_t datagramLength = 0;
  if (!Protect(buffer, length, ipVersion, &datagramLength)) return -1;
  NoteSent(tunnel);
  if (RawUdpSend(tunnel->rawUdp.get(), buffer, datagramLength) != 1) return -1;
  return static_cast<int32_t>(datagramLength);
}

static_assert(kUdpReceiveStride >= kProtectedHeaderSize + kMaxSlotPacket + kProtectionTailroom);
static_assert(kUdpReceiveStride % kCipherBlock == 0);

uint32_t UdpTunnelReadMany(VpnTunnel* tunnel, std::span<TunnelPacket> packets, uint32_t* failed) {
  if (failed != nullptr) *failed = 0;
  if (tunnel == nullptr || !tunnel->rawUdp || packets.empty()) return 0;
  const size_t count = std::min<size_t>(packets.size(), kUdpReceiveBatch);
  uint8_t* buffers[kUdpReceiveBatch];
  uint32_t lengths[kUdpReceiveBatch];
  for (size_t i = 0; i < count; ++i) buffers[i] = tunnel->rx->data + i * kUdpReceiveStride;
  int32_t received = RawUdpRecvMany(tunnel->rawUdp.get(), std::span<uint8_t* const>(buffers, count),
                                    kUdpReceiveStride, lengths);
  uint32_t opened = 0;
  uint32_t lost = received < 0 ? 1 : 0;
  for (int32_t i = 0; i < received; ++i) {
    if (lengths[i] == 0) {  // did not fit; counted by the receive
      ++lost;
      continue;
    }
    uint32_t packetLength = 0;
    if (DecryptTunnelPacket(buffers[i] + kProtectedHeaderSize, &packetLength, buffers[i], lengths[i]) != 0) {
      udpDecryptFailures.fetch_add(1, std::memory_order_relaxed);
      if (decryptFailureLog.Allow(tunnelSettings.packetFailureLogIntervalMs))
        LogError("ProcessTapData: Failed to decrypt packet");
      ++lost;
      continue;
    }
    packets[opened++] = {buffers[i] + kProtectedHeaderSize, static_cast<int32_t>(packetLength)};
  }
  if (opened > 0) tunnel->rx->length = packets[opened - 1].length;
  if (failed != nullptr) *failed = lost;
  return opened;
}

void UdpTunnelWriteMany(VpnTunnel* tunnel, std::span<TunnelWrite> writes) {
  constexpr size_t kMaxBatch = 64;
  std::span<const uint8_t> datagrams[kMaxBatch];
  bool sent[kMaxBatch];
  size_t at[kMaxBatch];
  bool fragmentable[kMaxBatch];
  while (!writes.empty()) {
    std::span<TunnelWrite> batch = writes.first(std::min(writes.size(), kMaxBatch));
    writes = writes.subspan(batch.size());
    if (tunnel != nullptr) NoteSent(tunnel, static_cast<uint32_t>(batch.size()));
    size_t count = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      TunnelWrite& w = batch[i];
      w.result = -1;
      if (tunnel == nullptr || !tunnel->rawUdp) continue;
      uint32_t datagramLength = 0;
      if (!Protect(w.buffer, w.length, w.ipVersion, &datagramLength)) continue;
      datagrams[count] = std::span<const uint8_t>(w.buffer, datagramLength);
      fragmentable[count] = w.fragmentable;
      at[count++] = i;
    }
    // Each run of datagrams alike (fragmentable or not) goes with one system call; the
    // socket's modes change once around a fragmentable run, not per datagram.
    for (size_t from = 0; from < count;) {
      size_t to = from + 1;
      while (to < count && fragmentable[to] == fragmentable[from]) ++to;
      const std::span<const std::span<const uint8_t>> run(datagrams + from, to - from);
      if (fragmentable[from])
        RawUdpSendFragmentable(tunnel->rawUdp.get(), run, sent + from);
      else
        RawUdpSendMany(tunnel->rawUdp.get(), run, sent + from);
      from = to;
    }
    for (size_t j = 0; j < count; ++j)
      if (sent[j]) batch[at[j]].result = static_cast<int32_t>(datagrams[j].size());
  }
}

int32_t UdpTunnelKeepAlive(VpnTunnel* tunnel) {
  if (tunnel != nullptr && tunnel->rawUdp)
    RawUdpSend(tunnel->rawUdp.get(), kUdpKeepAlive, sizeof kUdpKeepAlive);
  return 0;
}
