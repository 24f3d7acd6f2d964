#pragma once
// The resources the gateway grants (one per "IP" or "ShortCut" item of the
// action/UserResource reply) and the route derived from each.
#include <cstdint>
#include <mutex>

struct cJSON;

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

// The resource tables of TunnelInfo (resources, resourceRoutes), both zero-filled
// for `count` entries, resourceCount 0. The reply parser allocates them with this
// call and the session teardown releases them with ReleaseResourceTables, so the
// fill functions below know how many entries the tables hold. 1 done, 0 when the
// memory could not be had (the tables are then released).
int AllocateResourceTables(int32_t count);
// Releases both tables, sets resourceCount to 0.
void ReleaseResourceTables();
// Held while the tables are allocated or released. A reader on another thread than
// the session's (the Overlap window) holds it while it copies from the tables, so it
// never meets a table that is being freed. The packet path needs no lock: the tables
// change only while the send thread does not run.
std::mutex& ResourceTablesLock();

// Fill the next entries of TunnelInfo.resources from one group's "IP" or "ShortCut"
// array, one per well-formed item, raising resourceCount. Items that lack a key or
// carry it with another type, and items beyond the allocated tables, are skipped.
void ProcessIpResource(const cJSON* group);
void ProcessShortCutResource(const cJSON* group);

// The route step of ProcessResource (setup_replies.h) on the tables as they are:
// overlap decision, replacement networks, routes, full tunnel. Returns 0.
int32_t SetIpResourceRoutes();
// Deletes the routes that SetIpResourceRoutes added. Returns 1.
int32_t DeleteIpResourceRoute();

// A replacement network is searched among at most this many candidates.
constexpr int kMaxReplacementCandidates = 4096;

// What the resource code needs from the host: the route library's operations, the
// IPv4 route table, the virtual adapter and the physical adapter. A table, so that
// tests record the calls instead of changing the host's routes. A null entry is an
// operation that is not available (it fails).
struct ResourceHostOps {
  // 1 in Windows XP legacy mode (IPv4 only, no route library).
  int32_t (*legacyMode)();
  // Route library: 1 done, 0 failed.
  int32_t (*setTapdevRoute)(uint32_t interfaceIndex, const char* destination,
                            uint8_t prefixLength, int32_t add);
  // IPv4 route on the virtual adapter, addresses in network byte order; 1 done, 0 failed.
  uint32_t (*setIpv4Route)(uint32_t destination, uint32_t mask, uint32_t nextHop, int32_t add);
  // Interface index of the open virtual adapter.
  uint32_t (*tapInterfaceIndex)();
  // Route library: 1 found, 0 not found or failure.
  uint8_t (*getPhysicalAdapterInfo)(const char* address, uint16_t* prefixLength,
                                    uint32_t* interfaceIndex);
  // The IPv4 address table (legacy mode): 1 the mask of `address` was found, 0 no
  // such row, -1 the table could not be read.
  int32_t (*getIpv4AddressMask)(const char* address, uint8_t mask[4]);
  // The client's own address on the control connection.
  const char* (*localAddress)();
};
extern ResourceHostOps resourceHostOps;
