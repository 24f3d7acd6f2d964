#pragma once
// What the threads of the benchmark gateway share: the stop descriptor, the queues
// between the TUN device and the two data tunnels, the data tunnel the client used
// last, the client's UDP address and the counters.
//
// Threads and queues:
//   client -> host: udp-rx-N (one per UDP port) and the TCP data connection's thread
//                   open datagrams / unframe messages into udpUp[N] / tcpUp; tun-tx
//                   writes them to the TUN device.
//   host -> client: tun-rx reads the TUN device into udpDown (sealing each packet) or
//                   tcpDown, for the tunnel the client used last; udp-tx sends the
//                   datagrams in batches, the TCP data connection frames the packets
//                   into its TLS stream.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "bench/gateway/esp.h"
#include "bench/gateway/fd.h"
#include "bench/gateway/packet_queue.h"

namespace benchgw {

constexpr int kUdpPorts = 2;
constexpr uint32_t kQueueSlots = 4096;
// Datagrams or packets handled per system call at most.
constexpr uint32_t kBatch = 64;

enum class DataPath : int { kNone = 0, kUdp = 1, kTcp = 2 };

struct Counters {
  std::atomic<uint64_t> toHostPackets{0};
  std::atomic<uint64_t> toHostBytes{0};
  std::atomic<uint64_t> toClientPackets{0};
  std::atomic<uint64_t> toClientBytes{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> badDatagrams{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> keepAlives{0};
};

// Where the client's UDP datagrams came from last, and on which of the ports.
class UdpPeer {
 public:
  struct Address {
    int port = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
  };
  void Set(int port, const sockaddr_storage& address, socklen_t length);
  Address Get();

 private:
  std::mutex lock_;
  Address current_;
};

struct Gateway {
  Gateway();

  Fd stop;  // an eventfd; readable once the gateway stops
  Counters counters;
  std::atomic<DataPath> path{DataPath::kNone};
  EspAssociation sendSa{};     // "OUT": what the gateway sends
  EspAssociation receiveSa{};  // "IN": what the client sends
  std::array<Fd, kUdpPorts> udpSockets;
  UdpPeer udpPeer;
  Fd tun;

  Waker tunWriter;
  Waker tunReader;
  Waker udpSender;
  Waker tcpSender;  // the current TCP data connection's thread
  std::array<Waker, kUdpPorts> udpReceivers;
  Waker tcpReceiver;

  std::array<std::unique_ptr<PacketQueue>, kUdpPorts> udpUp;
  std::unique_ptr<PacketQueue> tcpUp;
  std::unique_ptr<PacketQueue> udpDown;
  std::unique_ptr<PacketQueue> tcpDown;

  // The TCP data connection that owns tcpUp and tcpDown: each new data connection
  // takes the next generation, and an older one gives the queues up.
  std::atomic<uint64_t> dataGeneration{0};
  std::mutex dataOwner;

  void UsePath(DataPath p) {
    if (path.load(std::memory_order_relaxed) != p) path.store(p, std::memory_order_relaxed);
  }
  bool Stopping() const;
};

// The TUN device of that name (created when missing), non-blocking; invalid on failure.
Fd OpenTun(const std::string& name);
// A non-blocking UDP socket bound to host:port, with large buffers.
Fd OpenUdpPort(const std::string& host, uint16_t port);

// Thread bodies.
void RunTunReader(Gateway& g);
void RunTunWriter(Gateway& g);
void RunUdpReceiver(Gateway& g, int port);
void RunUdpSender(Gateway& g);

}  // namespace benchgw
