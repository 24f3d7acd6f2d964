#include "client/tunnel/mtu_probe.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "client/core/settings.h"
#include "client/core/tunnel_info.h"
#include "client/net/checksum.h"
#include "client/net/ip_header.h"
#include "client/net/packet_mapping.h"
#include "client/net/resources.h"

namespace {

constexpr uint8_t kIpv4Version = 0x45;  // version 4, a 20-byte header
constexpr uint16_t kFragmentBits = 0x3FFF;  // more fragments, and the offset
constexpr uint8_t kProbeTtl = 64;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
// Type, code, checksum, identifier and sequence.
constexpr uint32_t kEchoHeaderBytes = 8;

// The echo payload's byte at offset in a probe of size bytes: the session's value, then
// the value again with the offset's block number and the probe's size mixed in, so a
// payload cut, shifted or taken from another probe reads wrong.
uint8_t PayloadByte(const ProbeSession& session, size_t offset, size_t size) {
  if (offset < kProbeTokenBytes) return session.token[offset];
  const size_t sizeByte = (offset & 1) != 0 ? size >> 8 : size;
  return static_cast<uint8_t>(session.token[offset % kProbeTokenBytes] ^ (offset / kProbeTokenBytes) ^ sizeByte);
}

// An IPv4 address text as a number in network byte order; false for any other text.
bool Ipv4Of(const char* text, uint32_t* out) {
  AddressBytes a;
  if (!ParseAddressStrict(text, &a) || a.length != 4) return false;
  std::memcpy(out, a.bytes, 4);
  return true;
}

}  // namespace

bool MakeProbeSession(uint32_t source, ProbeSession* session) {
  session->source = source;
  return RAND_bytes(reinterpret_cast<unsigned char*>(&session->id), sizeof session->id) == 1 &&
         RAND_bytes(session->token, sizeof session->token) == 1;
}

bool BuildProbeEcho(uint8_t* packet, uint32_t size, const ProbeSession& session, uint32_t target,
                    uint16_t sequence) {
  if (packet == nullptr || size < kProbeMinBytes || size > kProbeMaxBytes) return false;
  uint8_t* ip = packet;
  std::memset(ip, 0, kIpv4MinHeader);
  ip[0] = kIpv4Version;
  WriteBe16(ip + 2, static_cast<uint16_t>(size));
  WriteBe16(ip + 4, sequence);
  WriteBe16(ip + 6, kIpv4DontFragment);
  ip[8] = kProbeTtl;
  ip[9] = kProtocolIcmp;
  std::memcpy(ip + 12, &session.source, 4);
  std::memcpy(ip + 16, &target, 4);
  StoreIpv4HeaderChecksum(ip, kIpv4MinHeader);

  uint8_t* icmp = packet + kIpv4MinHeader;
  const uint32_t icmpLength = size - static_cast<uint32_t>(kIpv4MinHeader);
  icmp[0] = kEchoRequest;
  icmp[1] = 0;
  icmp[2] = icmp[3] = 0;
  WriteBe16(icmp + 4, session.id);
  WriteBe16(icmp + 6, sequence);
  for (uint32_t i = 0; i < icmpLength - kEchoHeaderBytes; ++i)
    icmp[kEchoHeaderBytes + i] = PayloadByte(session, i, size);
  const uint16_t icmpChecksum = InetChecksum(icmp, icmpLength);
  std::memcpy(icmp + 2, &icmpChecksum, 2);
  return true;
}

bool ReadProbeReply(std::span<const uint8_t> packet, const ProbeSession& session, ProbeReply* reply) {
  // The common case first: not ICMP at all.
  if (packet.size() < kProbeHeaderBytes || packet[9] != kProtocolIcmp || (packet[0] >> 4) != 4) return false;
  const size_t headerLength = (packet[0] & 0x0Fu) * 4u;
  if (headerLength < kIpv4MinHeader || packet.size() < headerLength + kEchoHeaderBytes + kProbeTokenBytes)
    return false;
  if (ReadBe16(&packet[2]) != packet.size() || (ReadBe16(&packet[6]) & kFragmentBits) != 0) return false;
  if (std::memcmp(&packet[16], &session.source, 4) != 0) return false;
  const uint8_t* icmp = &packet[headerLength];
  if (icmp[0] != kEchoReply || icmp[1] != 0 || ReadBe16(icmp + 4) != session.id) return false;
  // A checksum over the data with its own field in place comes to zero.
  const size_t icmpLength = packet.size() - headerLength;
  if (InetChecksum(packet.data(), headerLength) != 0 || InetChecksum(icmp, icmpLength) != 0) return false;
  for (size_t i = 0; i < icmpLength - kEchoHeaderBytes; ++i)
    if (icmp[kEchoHeaderBytes + i] != PayloadByte(session, i, packet.size())) return false;
  std::memcpy(&reply->from, &packet[12], 4);
  reply->sequence = ReadBe16(icmp + 6);
  reply->size = static_cast<uint32_t>(packet.size());
  return true;
}

bool ProbeRequests::Push(const ProbeRequest& request) {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
  slots_[tail % kCapacity] = request;
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

uint32_t ProbeRequests::Pop(ProbeRequest* out, uint32_t max) {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  const uint32_t count = std::min(tail_.load(std::memory_order_acquire) - head, max);
  for (uint32_t i = 0; i < count; ++i) out[i] = slots_[(head + i) % kCapacity];
  head_.store(head + count, std::memory_order_release);
  return count;
}

uint32_t ProbeCandidates(uint32_t* out, uint32_t max) {
  uint32_t own = 0;
  if (!Ipv4Of(TunnelInfo.virtualIp, &own)) return 0;
  uint32_t count = 0;
  auto add = [&](uint32_t address) {
    if (address == 0 || address == own || count == max || std::find(out, out + count, address) != out + count)
      return;
    out[count++] = address;
  };
  for (const char* server : TunnelInfo.dnsServers) {
    uint32_t address = 0;
    if (Ipv4Of(server, &address)) add(address);
  }
  for (int32_t i = 0; TunnelInfo.resources != nullptr && i < TunnelInfo.resourceCount; ++i) {
    const ResourceEntry& r = TunnelInfo.resources[i];
    uint32_t network = 0;
    // The whole address space is no network with a first host.
    if (!Ipv4Of(r.network, &network) || r.prefixLength == 0 || r.prefixLength > 32) continue;
    const uint32_t hostMask = r.prefixLength == 32 ? 0 : 0xFFFFFFFFu >> r.prefixLength;
    const uint32_t first = (ntohl(network) & ~hostMask) + (r.prefixLength < 31 ? 1 : 0);
    add(htonl(first));
  }
  uint32_t gateway = 0;
  if (Ipv4Of(ClientSettings.gatewayAddress, &gateway)) add(gateway);
  return count;
}
