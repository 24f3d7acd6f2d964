#pragma once
// The client's own numeric address on the control connection: written by the gateway
// connection, read by the gateway host route, the resource routes and the UDP tunnel.
#include <cstddef>

constexpr size_t kAddressTextBytes = 65;

extern char localAddress[kAddressTextBytes];
