#pragma once
// The fast data tunnel, "vpn_tunnel_udp": sync with the gateway's UDP data port, keys
// from the control connection, then protected datagrams both ways and a short
// keep-alive datagram.
#include <cstdint>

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

// Datagrams that failed their protection (counted, logged once per run of failures).
extern std::atomic<uint64_t> udpEncryptFailures;
extern std::atomic<uint64_t> udpDecryptFailures;

int32_t UdpTunnelOpen(VpnTunnel* tunnel);
int32_t UdpTunnelClose(VpnTunnel* tunnel);
int32_t UdpTunnelRead(VpnTunnel* tunnel, uint8_t* buffer, int32_t capacity);
int32_t UdpTunnelWrite(VpnTunnel* tunnel, uint8_t* buffer, int32_t length, int32_t ipVersion);
int32_t UdpTunnelKeepAlive(VpnTunnel* tunnel);
