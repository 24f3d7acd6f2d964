/*
 * Holds the shared state value and names it from a table in the order of ConnectionStateValue, 0
 * through 8.
 */
#include "client/tunnel/connection_state.h"

std::atomic<int32_t> ConnectionState{STATE_INITIAL};

const char* ConnectionStateName(int32_t state) {
  static const char* const kNames[] = {"Initial",      "Disconnected", "Connect",
                                       "Handshake",    "SecurityAuth", "Authenticate",
                                       "TapInit",      "TunInit",      "Connected"};
  if (state < 0 || state >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "";
  return kNames[state];
}
