#pragma once
// IPv4 addresses and small packets for the adapter tests: an ICMP echo request to send
// into a TUN interface and a check of the kernel's echo reply.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// The dotted address as the 32-bit value in network byte order (0 when it is none).
uint32_t Ipv4Address(const char* dotted);

// Addresses as dotted texts; id and sequence identify the echo.
std::vector<uint8_t> IcmpEchoRequest(const std::string& source, const std::string& destination,
                                     uint16_t id, uint16_t sequence);
// true when packet is an IPv4 ICMP echo reply from `from` to `to` with this id.
bool IsIcmpEchoReply(std::span<const uint8_t> packet, const std::string& from,
                     const std::string& to, uint16_t id);

}  // namespace testsupport
