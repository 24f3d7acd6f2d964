// Packet path per packet, with a table of resources of the size a gateway typically
// grants: outgoing, the address mapping then the filter; incoming, the look for a path
// MTU probe's reply then the mapping back; and the MSS clamp, which every packet meets
// both ways.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>

#include "client/core/tunnel_info.h"
#include "client/net/packet_mapping.h"
#include "client/net/resources.h"
#include "client/net/tcp_mss.h"
#include "client/tunnel/mtu_probe.h"
#include "tests/client/net/packet_builder.h"

using namespace packet_test;

namespace {

// 32 resources: 30 plain networks, then the two overlapping ones the packets use.
void GrantTable() {
  constexpr int32_t n = 32;
  AllocateResourceTables(n);
  for (int32_t i = 0; i < n; ++i) {
    ResourceEntry& e = TunnelInfo.resources[i];
    ResourceRoute& r = TunnelInfo.resourceRoutes[i];
    std::string net = "10." + std::to_string(i) + ".0.0";
    const char* mapped = nullptr;
    if (i == n - 2) {
      net = "192.168.1.0";
      mapped = "192.168.2.0";
    } else if (i == n - 1) {
      net = "2001:db8:1::";
      mapped = "2001:db8:2::";
    }
    std::strcpy(e.network, net.c_str());
    e.prefixLength = i == n - 1 ? 48 : (i == n - 2 ? 24 : 16);
    e.accessControl = 1;
    e.tcpCount = 2;
    e.tcpRanges[0] = {80, 80};
    e.tcpRanges[1] = {443, 443};
    std::strcpy(r.network, e.network);
    r.prefixLength = e.prefixLength;
    std::strcpy(r.mappedNetwork, mapped ? mapped : e.network);
    r.overlaps = mapped != nullptr;
  }
  TunnelInfo.resourceCount = n;
  TunnelInfo.overlapFound = 1;
  std::strcpy(TunnelInfo.virtualIp, "10.8.0.2");
}

// Runs step on a fresh copy of packet per iteration, with the table granted.
template <typename Step>
void RunPerPacket(benchmark::State& state, Bytes packet, Step step) {
  GrantTable();
  Bytes original = packet;
  for (auto _ : state) {
    std::memcpy(packet.data(), original.data(), packet.size());
    step(packet);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packet.size()));
  ReleaseResourceTables();
}

void RunMapAndFilter(benchmark::State& state, Bytes packet) {
  RunPerPacket(state, std::move(packet), [](Bytes& p) {
    MapOutgoingPacketAddress(p);
    int verdict = CheckPacketAllowed(p);
    benchmark::DoNotOptimize(verdict);
  });
}

void BM_Ipv4TcpIntoReplacementNetwork(benchmark::State& state) {
  RunMapAndFilter(state, Ipv4("10.8.0.2", "192.168.2.10", 6, Tcp(40000, 80, Bytes(1360, 0x5a))));
}
void BM_Ipv4TcpPlainResource(benchmark::State& state) {
  RunMapAndFilter(state, Ipv4("10.8.0.2", "10.29.1.1", 6, Tcp(40000, 443, Bytes(1360, 0x5a))));
}
void BM_Ipv4UdpRefused(benchmark::State& state) {
  RunMapAndFilter(state, Ipv4("10.8.0.2", "8.8.8.8", 17, Udp(40000, 53, Bytes(64, 1))));
}
void BM_Ipv6TcpIntoReplacementNetwork(benchmark::State& state) {
  RunMapAndFilter(state, Ipv6("fd00::2", "2001:db8:2::10", 6, Tcp(40000, 80, Bytes(1340, 0x5a))));
}

// What every packet from the tunnel meets before the adapter while a path MTU search
// listens: the look for a probe's reply, which a data packet fails at once.
void RunIncoming(benchmark::State& state, Bytes packet) {
  ProbeSession session;
  inet_pton(AF_INET, "10.8.0.2", &session.source);
  session.id = 0x1234;
  RunPerPacket(state, std::move(packet), [&session](Bytes& p) {
    ProbeReply reply;
    bool probe = ReadProbeReply(p, session, &reply);
    benchmark::DoNotOptimize(probe);
    if (!probe) UnmapIncomingPacketAddress(p);
  });
}

void BM_Ipv4TcpFromReplacementNetwork(benchmark::State& state) {
  RunIncoming(state, Ipv4("192.168.1.10", "10.8.0.2", 6, Tcp(80, 40000, Bytes(1360, 0x5a))));
}
void BM_Ipv4EchoReplyOfAnotherId(benchmark::State& state) {
  RunIncoming(state, Ipv4("10.29.1.1", "10.8.0.2", 1, Bytes{0, 0, 0, 0, 0x43, 0x21, 0, 1}));
}

// A packet that is no SYN passes unchanged, so it needs no restoring; a SYN is put
// back as it came before each clamp.
void RunClamp(benchmark::State& state, Bytes packet) {
  const Bytes original = packet;
  const bool changes = ClampTcpMss(packet, 1400) != 0;
  for (auto _ : state) {
    if (changes) std::memcpy(packet.data(), original.data(), packet.size());
    int clamped = ClampTcpMss(packet, 1400);
    benchmark::DoNotOptimize(clamped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packet.size()));
}

Bytes SynSegment(uint8_t flags) {
  // MSS, SACK permitted, timestamps, NOP, window scale: a SYN as Linux sends it.
  Bytes t = Tcp(40000, 443, {});
  const uint8_t options[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  Append(t, options, sizeof options);
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  return t;
}

void BM_MssClampIpv4DataSegment(benchmark::State& state) {
  RunClamp(state, Ipv4("10.8.0.2", "10.29.1.1", 6, Tcp(40000, 443, Bytes(1360, 0x5a))));
}
void BM_MssClampIpv4Udp(benchmark::State& state) {
  RunClamp(state, Ipv4("10.8.0.2", "10.29.1.1", 17, Udp(40000, 443, Bytes(1372, 0x5a))));
}
void BM_MssClampIpv6DataSegment(benchmark::State& state) {
  RunClamp(state, Ipv6("fd00::2", "2001:db8:2::10", 6, Tcp(40000, 443, Bytes(1340, 0x5a))));
}
void BM_MssClampIpv4Syn(benchmark::State& state) {
  RunClamp(state, Ipv4("10.8.0.2", "10.29.1.1", 6, SynSegment(0x02)));
}
void BM_MssClampIpv6SynAck(benchmark::State& state) {
  RunClamp(state, Ipv6("fd00::2", "2001:db8:2::10", 6, SynSegment(0x12)));
}

BENCHMARK(BM_Ipv4TcpIntoReplacementNetwork);
BENCHMARK(BM_Ipv4TcpPlainResource);
BENCHMARK(BM_Ipv4UdpRefused);
BENCHMARK(BM_Ipv6TcpIntoReplacementNetwork);
BENCHMARK(BM_Ipv4TcpFromReplacementNetwork);
BENCHMARK(BM_Ipv4EchoReplyOfAnotherId);
BENCHMARK(BM_MssClampIpv4DataSegment);
BENCHMARK(BM_MssClampIpv4Udp);
BENCHMARK(BM_MssClampIpv6DataSegment);
BENCHMARK(BM_MssClampIpv4Syn);
BENCHMARK(BM_MssClampIpv6SynAck);

}  // namespace

BENCHMARK_MAIN();
