#pragma once
// The control connection to the gateway.
#include <cstdint>

// The client's own numeric address text on the control connection.
extern char localAddress[65];
