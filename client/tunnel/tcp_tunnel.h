#pragma once
// The normal data tunnel, "vpn_tunnel_tcp": a second TLS connection to the gateway
// that carries each packet as the body of one HTTP-like message.
#include <cstdint>
#include <span>

#include "client/tunnel/vpn_tunnel.h"

// Results of the open besides 0 and -2 (no tunnel).
constexpr int32_t kTcpSocketFailed = 2001;
constexpr int32_t kTcpConnectFailed = 2002;
constexpr int32_t kTcpSslObjectFailed = 2003;
constexpr int32_t kTcpSslAttachFailed = 2004;
constexpr int32_t kTcpHandshakeFailed = 2005;

constexpr int32_t kTcpMessageBufferSize = 67688;
constexpr const char* kTcpDataAction = "SSLVPN_CLIENT_TCP_DATA";
constexpr const char* kTcpKeepAliveAction = "action/TCPTunnelKeepAlive";
constexpr const char* kTcpKeepAliveBody = "TCP tunnel keep-alive";
constexpr int32_t kTcpClientType = 1;
// The reply name of a message that carries one IP packet to the client.
constexpr const char* kTcpInboundDataName = "SSLVPN_IP_DATA";

int32_t TcpTunnelOpen(VpnTunnel* tunnel);
int32_t TcpTunnelClose(VpnTunnel* tunnel);
int32_t TcpTunnelRead(VpnTunnel* tunnel, uint8_t* buffer, int32_t length);
// buffer holds kSlotHeadroom bytes, then the packet of `length` bytes.
// The message's records gather on the connection until TcpTunnelFlush (or until a
// batch fills the gathering buffer): the send thread writes a batch of packets, then
// flushes once.
int32_t SendBusinessDataTCP(VpnTunnel* tunnel, uint8_t* buffer, int32_t length, int32_t ipVersion);
int32_t TcpTunnelKeepAlive(VpnTunnel* tunnel);
// A look at the data connection between the send thread's waits: true when it is to be
// opened with another segment size, within the reopen budget (tcp_segment_size.h): it
// stalls on its full-size segments and a smaller size is left; the download watch
// (tcp_download_watch.h), which asks the far side when the user's packets go up and
// nothing comes down, finds the download stalled, or finds its target silent after a
// verdict that took a size on no evidence; or a smaller size has been kept for its
// time and is raised. The connection has then failed (tunErr set as a broken write sets
// it) and its reconnect takes the size asked for.
bool TcpTunnelNeedsReopen(VpnTunnel* tunnel);
// Starts the download watch of an open data connection: echoes that carry the session's
// (address, identifier, value), to the first of ProbeCandidates that answers. Called by
// the thread that works on the connection.
void TcpTunnelWatchDownload(VpnTunnel* tunnel, const ProbeSession& session);
// Whether an inbound packet is the reply to one of the watch's echoes: such a packet is
// the watch's, never the adapter's.
bool TcpTunnelTakesProbeReply(VpnTunnel* tunnel, std::span<const uint8_t> packet);
// Sends what the writes gathered: 1, or the TLS error (0 or less) with tunErr set as a
// failed write sets it.
int32_t TcpTunnelFlush(VpnTunnel* tunnel);
// How far the messages written on the data connection reach, and how much of that has
// gone on to the socket (ChannelWritten); both 0 without a connection.
void TcpTunnelWritten(VpnTunnel* tunnel, uint64_t* taken, uint64_t* out);
// The `taken` mark alone, without the connection's lock (ChannelRecordsTaken); 0
// without a connection.
uint64_t TcpTunnelRecordsTaken(VpnTunnel* tunnel);

// The records of this many bytes of messages go to the socket together at most.
constexpr int kTcpGatherBytes = 64 * 1024;
