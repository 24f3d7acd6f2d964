#pragma once
// Every IP packet between the virtual adapter and the data tunnel passes here: the
// destination of an outgoing packet into the replacement network of an overlapping
// resource is rewritten to the real network, the source of the reply is rewritten
// back, and outgoing packets are checked against the granted resources.
//
// The packet operations work in place on the bytes that arrived (the span is the
// received data, not a length field of the packet), allocate nothing and log nothing.
// A packet whose length fields claim more bytes than arrived, or whose headers do not
// fit, is never rewritten and never allowed; such packets are counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/net/address_text.h"

// The physical adapter that carries the control connection, found by
// QueryPhysicalAdapter at each session's set-up.
extern uint32_t physicalIfIndex;
extern uint16_t physicalPrefixLength;
extern char physicalNetwork[kAddressTextSize];

// Packets that were refused or left unchanged because their headers do not fit the
// bytes that arrived (or are not IPv4/IPv6 at all).
extern std::atomic<uint64_t> malformedPacketCount;

constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolIcmpv6 = 58;

// Rewrites the destination of a packet sent into the replacement network of an
// overlapping resource into the resource's real network. Returns 0.
int MapOutgoingPacketAddress(std::span<uint8_t> packet);
// Rewrites the source of a packet from an overlapping resource's real network back
// into its replacement network, once the client has sent into it. Returns 0.
int UnmapIncomingPacketAddress(std::span<uint8_t> packet);
// 0 to pass the packet, -1 to drop it.
int CheckPacketAllowed(std::span<const uint8_t> packet);
// Finds prefix length, interface and network of the physical adapter that holds
// localAddress. 1 on success, 0 on failure.
int QueryPhysicalAdapter();

// Reads version (when asked) and, for IPv4 and (outside legacy mode) IPv6 packets
// whose headers fit the data, the protocol, the two address texts (65 bytes each),
// the destination port (0 when the packet carries no transport header that holds
// one) and the length field. Null outputs are skipped. Returns 1 when the addresses
// were read, 0 otherwise.
int ParseIpHeaderAddresses(std::span<const uint8_t> packet, char* sourceText,
                           char* destinationText, uint16_t* destinationPort,
                           uint8_t* protocol, uint16_t* length, uint8_t* version);

// Recomputes the TCP, UDP or ICMPv6 checksum of a whole (unfragmented) datagram over
// the segment its length fields give. A UDP checksum that comes out 0 is sent as
// 0xFFFF. Returns 1 when done, 0 when the packet does not hold a whole segment with
// its checksum field (the packet is then unchanged).
int FixTransportChecksum(std::span<uint8_t> packet);
