#pragma once
// The TAP adapter: the one open virtual adapter of a session, how it is found,
// opened with the session's address (IPv4 through the driver's DHCP masquerade with a
// static fallback, IPv6 through the route library) and closed, and the packet
// operations on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/adapter_ip_helper.h"
#include "platform/event.h"
#include "platform/ip_helper.h"
#include "platform/tun_device.h"

// One open adapter; at most one exists, `tapDevice` points to it while it is open.
struct TapDevice {
  char adapterGuid[260];     // the adapter's instance GUID in braces
  char connectionName[260];  // the adapter's connection name, as netsh knows it
  std::unique_ptr<platform::TunDevice> deviceHandle;  // the open device
  uint32_t ipv4Address;      // network byte order (IPv4 sessions; 0 for IPv6)
  uint32_t ipv4Mask;         // network byte order (IPv4 sessions; 0 for IPv6)
  uint32_t interfaceIndex;   // 0xFFFFFFFF when not known
  platform::Overlapped readOverlapped;  // the one read that may be pending
};
extern TapDevice* tapDevice;
// The MTU the adapter was last given (1500 until then), and the largest packet the
// data tunnel carries whole, which is less where the adapter is held at IPv6's 1280
// over a narrower path. TCP connections through the adapter are sized for the smaller
// of the two (client/net/tcp_mss.h). Read by the packet path on the session and send
// threads.
extern std::atomic<uint32_t> tapdevMtu;
extern std::atomic<uint32_t> tunnelPacketLimit;

// The context of the static IPv4 address added by an open; never cleared, so once a
// static address has been added in a run, later IPv4 closes delete the adapter's
// addresses.
extern uint32_t staticAddressContext;

// The component id of the TAP driver (its network-class keys: platform/registry_keys.h).
constexpr const char* kTapComponentId = "tap0901";
constexpr int kAdapterGuidSize = 260;

constexpr uint32_t kUnknownInterfaceIndex = 0xFFFFFFFFu;
// A packet is read this far into the caller's buffer: room for the tunnel's header.
constexpr uint32_t kTapReadHeadroom = 24;
constexpr uint32_t kTapMaxPacketSize = 2048;
// A read takes one byte more than the largest packet: the kernel cuts a longer packet at
// the reader's size and reports the cut length, so only this shows that it was longer.
// The caller's buffer holds kTapReadHeadroom + kTapReadSize bytes.
constexpr uint32_t kTapReadSize = kTapMaxPacketSize + 1;
// Address checks of an open: rounds per phase and the pause before each.
constexpr int kAddressCheckRounds = 50;
constexpr uint32_t kAddressCheckPauseMs = 100;
// The pause in force (tests shorten it).
extern uint32_t tapAddressCheckPauseMs;

// An IPv4 address and its mask, network byte order.
struct Ipv4AddressMask {
  uint32_t address;
  uint32_t mask;
};

// Session operations. An open's waits for the address end when abort (may be null) is
// signalled: the open then fails, with nothing left open.
uint32_t TapdevOpen(uint32_t address, uint32_t mask, platform::Waitable* abort = nullptr);  // 1 open, 0 failed
uint32_t TapdevOpenIpv6(const platform::SockAddrInet* address, platform::Waitable* abort = nullptr);  // 1 / 0
void TapdevClose();
// Starts the read of one packet into buffer + 24 (at most 2048 bytes; the buffer has
// room for kTapReadSize); the caller's event is set when it has completed. 1 completed
// or pending, 0 not started.
uint32_t TapdevRead(uint8_t* buffer, platform::Event* event);
// The completed read's length: 1 with *length, 0 when the read failed or is pending. A
// packet longer than 2048 bytes is dropped and counted (TapdevOversizePackets): 1 with
// *length 0.
uint32_t TapdevReadResult(uint32_t* length);
// Ends the pending read, if there is one, as cancelled: its event is set, and the device
// forgets the event and the buffer. Called before the reader frees either, also while
// the adapter stays open for others.
void TapdevCancelRead();
// Drains the device behind a completed read: reads the packets that wait now, up to
// buffers.size(), each to its buffer + 24 (as TapdevRead), without starting a read. The
// number read, lengths into lengths (0 for a packet dropped for its length, as
// TapdevReadResult); *failed when the device failed.
uint32_t TapdevReadMany(std::span<uint8_t* const> buffers, uint32_t* lengths, bool* failed);
// Writes packets one after the other, as TapdevWrite does each: the number written,
// and for each packet whether it was (written may be null). Failures are counted and
// logged as TapdevWrite's.
uint32_t TapdevWriteMany(std::span<const std::span<const uint8_t>> packets, bool* written);
// Writes one packet and waits for that write's own completion: 1 written, 0 failed.
uint32_t TapdevWrite(const uint8_t* packet, uint32_t length);
// 1 when TunnelInfo's virtualIp is an address of some adapter of the host.
uint32_t TapdevCheckIpEffective();
// Writes that failed since the start of the run (the packet path logs only the first
// of a series).
uint64_t TapdevWriteFailures();
// Packets read that were longer than 2048 bytes (an adapter MTU above it), dropped.
uint64_t TapdevOversizePackets();

// Helpers.
// Writes the first TAP adapter's instance GUID (at most 259 characters): 1 found, 0 not.
uint32_t FindTapAdapterGuid(char* guid, int size);
uint32_t TapdevGetName();
uint32_t TapdevSetStatus();
uint32_t TapdevSetDhcpAddress(uint32_t address, uint32_t mask);
uint32_t GetTapInterfaceMetric();
void DeleteAdapterIpAddresses(uint32_t interfaceIndex);
// The interface table, or false (logged).
bool GetInterfaceInfoTable(std::vector<platform::IpAdapterIndexMap>* table);
bool TapdevReleaseDhcp(uint32_t interfaceIndex);
bool TapdevRenewDhcp(uint32_t interfaceIndex);
void TapdevDeleteStrayRoutes(uint32_t interfaceIndex, Ipv4AddressMask own);
// 0 when the route is kept, else the status of its deletion.
uint32_t DeleteRouteUnlessLocal(const platform::MibIpForwardRow& row, Ipv4AddressMask own);
// 1 when an adapter other than interfaceIndex holds the address text.
uint32_t IsIpUsedByOtherAdapter(uint32_t interfaceIndex, const char* address);
