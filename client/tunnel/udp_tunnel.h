#pragma once
// The fast data tunnel, "vpn_tunnel_udp": sync with the gateway's UDP data port, keys
// from the control connection, then protected datagrams both ways and a short
// keep-alive datagram.
#include <cstdint>
#include <span>

#include "client/tunnel/vpn_tunnel.h"

constexpr int kUdpSyncAttempts = 20;
// From this attempt on (counted from 0) the sync goes to the later data port.
constexpr int kUdpLaterPortAttempt = 3;
constexpr const char* kUdpSyncAnswer = "RECV";
constexpr uint8_t kUdpKeepAlive[7] = {0x00, 0x0F, 0x00, 0x00, 'n', 'e', 't'};
constexpr const char* kSaInfoAction = "action/SAInfo";

// Results of the open besides 0, -1 (no socket) and -2 (no tunnel).
constexpr int32_t kUdpSyncFailed = 1001;
constexpr int32_t kUdpSaRequestFailed = 1002;
constexpr int32_t kUdpSaSetupFailed = 1003;
// The tunnel's abort was signalled during the sync.
constexpr int32_t kUdpSyncStopped = 1004;

// Datagrams that failed their protection (counted, logged once per run of failures).
extern std::atomic<uint64_t> udpEncryptFailures;
extern std::atomic<uint64_t> udpDecryptFailures;

// The read and write operations for many datagrams at once, one system call each way.
// Received datagrams lie this far apart in the tunnel's rx buffer: room for the
// protected form of a packet of a ring slot's size (header, 2048 bytes, trailer, tag).
// A datagram that does not fit is counted as a failed receive: it carries a packet
// larger than the adapter takes.
constexpr uint32_t kUdpReceiveStride = 2112;
constexpr uint32_t kUdpReceiveBatch = kTunnelBufferCapacity / kUdpReceiveStride;

// A packet opened in place in the tunnel's rx buffer.
struct TunnelPacket {
  uint8_t* data;
  int32_t length;
};
// The packets of the datagrams that wait now, up to packets.size(), received and
// opened as the read operation does one. The number of packets; datagrams that could
// not be received or opened are counted and logged as read's, and their number (a
// failed socket counts one) goes to *failed when it is given.
uint32_t UdpTunnelReadMany(VpnTunnel* tunnel, std::span<TunnelPacket> packets, uint32_t* failed = nullptr);

// One packet for the write operation, and its result.
struct TunnelWrite {
  uint8_t* buffer;  // the kSlotHeadroom bytes in front of the packet
  int32_t length;
  int32_t ipVersion;
  int32_t result;  // set: what write would have returned (datagram bytes sent, or -1)
  // An IPv6 packet larger than the tunnel carries whole: its datagram goes fragmented
  // (RawUdpSendFragmentable).
  bool fragmentable = false;
};
// Protects each packet in place as the write operation does and sends the datagrams
// together, in order.
void UdpTunnelWriteMany(VpnTunnel* tunnel, std::span<TunnelWrite> writes);

int32_t UdpTunnelOpen(VpnTunnel* tunnel);
int32_t UdpTunnelClose(VpnTunnel* tunnel);
int32_t UdpTunnelRead(VpnTunnel* tunnel, uint8_t* buffer, int32_t capacity);
int32_t UdpTunnelWrite(VpnTunnel* tunnel, uint8_t* buffer, int32_t length, int32_t ipVersion);
int32_t UdpTunnelKeepAlive(VpnTunnel* tunnel);
