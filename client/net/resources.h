#pragma once
// The resources the gateway grants (one per "IP" or "ShortCut" item of the
// action/UserResource reply) and the route derived from each.
#include <cstdint>

struct PortRange {
  uint16_t min;
  uint16_t max;
};

struct ProtocolRange {
  uint8_t min;
  uint8_t max;
};

constexpr int kMaxTcpRanges = 9;
constexpr int kMaxUdpRanges = 8;
constexpr int kMaxProtocolRanges = 8;

struct ResourceEntry {
  char network[65];
  char mask[65];
  uint16_t prefixLength;
  int32_t accessControl;
  int32_t tcpCount;
  int32_t udpCount;
  int32_t protocolCount;
  PortRange tcpRanges[kMaxTcpRanges];
  PortRange udpRanges[kMaxUdpRanges];
  ProtocolRange protocolRanges[kMaxProtocolRanges];
};

struct ResourceRoute {
  char network[65];
  uint16_t prefixLength;
  char mappedNetwork[65];
  int32_t overlaps;
  int32_t used;
};

// 1 when this session's resources added the full-tunnel routes themselves.
extern int32_t fullTunnel;
