// The outgoing data path at 64, 512 and 1400-byte packets:
//  - RingTransfer: packets through the packet ring between two threads;
//  - UdpSendThread: ring, send thread and the UDP tunnel's protect-and-send to a
//    loopback sink, as the session runs it;
//  - UdpWrite: the UDP tunnel's write operation alone on one thread;
//  - Protection: the packet protection alone, on the same packets in the same run.
// Packets and bytes per second are reported for each; the table printed at the end
// sets the send paths beside the protection cost.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "client/core/settings.h"
#include "client/tunnel/control_senders.h"
#include "client/tunnel/packet_protection.h"
#include "client/tunnel/packet_ring.h"
#include "client/tunnel/raw_udp_socket.h"
#include "client/tunnel/send_thread.h"
#include "client/tunnel/udp_tunnel.h"
#include "platform/thread.h"

namespace {

void FillPacket(uint8_t* packet, size_t length) {
  for (size_t i = 0; i < length; ++i) packet[i] = static_cast<uint8_t>(i * 31 + 7);
  packet[0] = 0x45;
}

bool KeyProtection() {
  TunnelSaInfo sa{};
  std::memcpy(sa.inAuthKey, "bench-auth-key-01234", 20);
  std::memcpy(sa.inEncKey, "bench-enc-key-01", 16);
  std::memcpy(sa.outAuthKey, "bench-auth-key-01234", 20);
  std::memcpy(sa.outEncKey, "bench-enc-key-01", 16);
  return ipsec_init(sa.inSpi, sa.outSpi) == 0;
}

// A loopback UDP port that drops whatever it receives.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval wake{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    drain_ = std::thread([this] {
      static uint8_t buffer[65536];
      while (!stop_.load()) ::recv(fd_, buffer, sizeof buffer, 0);
    });
  }
  ~UdpSink() {
    stop_ = true;
    drain_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// A UDP tunnel already past its sync: a socket toward the sink and keyed protection;
// null, with the run skipped, when it cannot be set up.
VpnTunnelPtr SinkTunnel(const UdpSink& sink, benchmark::State& state) {
  std::strcpy(ClientSettings.gatewayAddress, "127.0.0.1");
  udpDataPort = sink.port();
  tunnelSettings.udpOpenSettleMs = 0;
  VpnTunnelPtr tunnel = TUNNEL_create(&vpnTunnelUdp);
  if (tunnel && KeyProtection()) tunnel->rawUdp = RawUdpOpen("127.0.0.1", nullptr);
  if (!tunnel || !tunnel->rawUdp) {
    state.SkipWithError("tunnel set-up failed");
    return nullptr;
  }
  return tunnel;
}

void Count(benchmark::State& state, size_t length) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// Puts one packet of length into the ring for every iteration, as the adapter reader
// does, and returns once the consumer has taken them all.
void FeedRing(benchmark::State& state, size_t length) {
  uint8_t packet[kMaxSlotPacket];
  FillPacket(packet, length);
  for (auto _ : state) {
    TakeFreeSlot(nullptr);
    std::memcpy(ProducerSlot().packet, packet, length);
    PublishSlot(static_cast<int32_t>(length));
  }
  while (consumerIndex.load() != producerIndex.load()) std::this_thread::yield();
}

void RingTransfer(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  CreatePacketRing();
  platform::Event stop(true, false);
  std::thread consumer([&] {
    uint64_t sum = 0;
    while (TakeFilledSlot(&stop) == RING_SLOT_TAKEN) {
      sum += ConsumerSlot().packet[1];
      ReleaseConsumedSlot();
    }
    benchmark::DoNotOptimize(sum);
  });
  FeedRing(state, length);
  stop.Set();
  consumer.join();
  DestroyPacketRing();
  Count(state, length);
}

void UdpSendThread(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  UdpSink sink;
  VpnTunnelPtr tunnel = SinkTunnel(sink, state);
  if (!tunnel) return;
  CreatePacketRing();
  platform::Event exitEvent(true, false);
  platform::Thread thread;
  VpnTunnel* t = tunnel.get();
  thread.Start([t, &exitEvent] { EncAndSendPacketToServerThread(t, &exitEvent); });
  FeedRing(state, length);
  exitEvent.Set();
  thread.Join(15000);
  DestroyPacketRing();
  tunnel.reset();
  Count(state, length);
  state.counters["send_failures"] = static_cast<double>(udpSendFailures.load());
}

void UdpWrite(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  UdpSink sink;
  VpnTunnelPtr tunnel = SinkTunnel(sink, state);
  if (!tunnel) return;
  PacketSlot& slot = PacketRing[0];
  for (auto _ : state) {
    FillPacket(slot.packet, length);
    if (tunnel->ops->write(tunnel.get(), slot.headroom, static_cast<int32_t>(length), 4) <= 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  tunnel.reset();
  Count(state, length);
}

void Protection(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  if (!KeyProtection()) {
    state.SkipWithError("ipsec_init failed");
    return;
  }
  PacketSlot& slot = PacketRing[0];
  for (auto _ : state) {
    FillPacket(slot.packet, length);
    uint32_t datagram = 0;
    if (EncryptTunnelPacket(slot.headroom, &datagram, slot.packet, static_cast<uint32_t>(length), 4) != 0) {
      state.SkipWithError("protection failed");
      break;
    }
    benchmark::DoNotOptimize(datagram);
  }
  ipsec_release();
  Count(state, length);
}

BENCHMARK(RingTransfer)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();
BENCHMARK(UdpSendThread)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();
BENCHMARK(UdpWrite)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(Protection)->Arg(64)->Arg(512)->Arg(1400);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  double Rate(const std::string& name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-6s %-14s %12s %10s %22s\n", "bytes", "path", "packets/s", "MB/s", "share of protection");
  for (int size : {64, 512, 1400}) {
    const std::string number = std::to_string(size);
    std::string arg("/");
    arg += number;
    arg += "/real_time";
    double protection = reporter.Rate("Protection/" + number);
    struct {
      const char* label;
      double rate;
    } rows[] = {{"ring", reporter.Rate("RingTransfer" + arg)},
                {"send thread", reporter.Rate("UdpSendThread" + arg)},
                {"udp write", reporter.Rate("UdpWrite/" + number)},
                {"protection", protection}};
    for (const auto& row : rows) {
      if (row.rate <= 0) continue;
      std::printf("%-6d %-14s %12.0f %10.1f %21.2fx\n", size, row.label, row.rate, row.rate * size / 1e6,
                  protection > 0 ? row.rate / protection : 0.0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
