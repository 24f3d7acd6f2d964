#pragma once
// The session's connection state, written by the session thread and read by the
// windows, the tray, the state service and the shared status block.
#include <atomic>
#include <cstdint>

enum ConnectionStateValue : int32_t {
  STATE_INITIAL = 0,
  STATE_DISCONNECTED = 1,
  STATE_CONNECT = 2,
  STATE_HANDSHAKE = 3,
  STATE_SECURITY_AUTH = 4,
  STATE_AUTHENTICATE = 5,
  STATE_TAP_INIT = 6,
  STATE_TUN_INIT = 7,
  STATE_CONNECTED = 8,
};

extern std::atomic<int32_t> ConnectionState;

// "Initial", "Disconnected", ... "Connected"; "" for a value outside the table.
const char* ConnectionStateName(int32_t state);
