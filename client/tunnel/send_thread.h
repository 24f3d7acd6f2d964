#pragma once
// The send thread of a session: takes packets from the packet ring and writes them to
// the data tunnel, keeps the tunnel's keep-alive timer, reports resource accesses,
// reconnects a broken TCP tunnel, and on the TCP tunnel also reads the gateway's
// data messages and writes their packets to the adapter.
#include <atomic>
#include <cstdint>
#include <memory>

#include "client/tunnel/vpn_tunnel.h"
#include "platform/event.h"

// Created (manual reset, not set) by the session before it starts the thread; set in
// its teardown.
extern std::unique_ptr<platform::Event> sendThreadExitEvent;

// Where packets that came in over the TCP tunnel go: the adapter's write, TapdevWrite
// (1 written, 0 failed). Tests take the packets themselves; null fails every write.
using AdapterWriteFn = uint32_t (*)(const uint8_t* packet, uint32_t length);
extern std::atomic<AdapterWriteFn> tunnelAdapterWrite;

// Data messages refused for their length, and inbound packets the adapter did not take.
extern std::atomic<uint64_t> tcpMalformedDataMessages;
extern std::atomic<uint64_t> adapterWriteFailures;

// The thread body; returns 0 once sendThreadExitEvent is set.
int EncAndSendPacketToServerThread(VpnTunnel* tunnel);
