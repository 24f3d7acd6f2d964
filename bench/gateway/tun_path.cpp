// The gateway's side of the host: the TUN device that the packets of the data tunnels
// enter and leave through. tun-rx drains the device into the queue of the tunnel the
// client used last; tun-tx writes what the tunnels delivered.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "bench/gateway/gateway.h"

namespace benchgw {

Fd OpenTun(const std::string& name) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) fd.Reset();
  return fd;
}

namespace {

constexpr int kFullQueueRecheckMs = 100;

PacketQueue* QueueFor(Gateway& g, DataPath path) {
  switch (path) {
    case DataPath::kUdp: return g.udpDown.get();
    case DataPath::kTcp: return g.tcpDown.get();
    default: return nullptr;
  }
}

}  // namespace

void RunTunReader(Gateway& g) {
  // Packets for the UDP tunnel are sealed here, so that the sender only sends: the
  // sender's system calls carry the client namespace's receive work too.
  EspSealer sealer;
  if (!sealer.Init(g.sendSa)) return;
  PacketSlot scratch;  // packets read before the client has used a tunnel
  PacketQueue* queue = nullptr;
  uint32_t filled = 0;
  auto publish = [&] {
    if (queue != nullptr) queue->Publish(filled);
    filled = 0;
  };
  for (;;) {
    PacketQueue* target = QueueFor(g, g.path.load(std::memory_order_relaxed));
    if (target != queue) {
      publish();
      queue = target;
    }
    if (queue != nullptr && queue->Free() <= filled) {
      publish();
      g.tunReader.Sleeping();
      if (queue->Free() == 0) {
        // A while at most: the client may move to the other tunnel, whose queue
        // drains, while this one's consumer has gone.
        pollfd p{g.tunReader.fd(), POLLIN, 0};
        if (!WaitReady(g.stop.get(), &p, 1, kFullQueueRecheckMs)) return;
      }
      g.tunReader.Awake();
      continue;
    }
    PacketSlot& slot = queue != nullptr ? queue->Fill(filled) : scratch;
    ssize_t n = ::read(g.tun.get(), slot.packet(), kMaxPacket);
    if (n <= 0) {
      publish();
      if (n < 0 && errno != EAGAIN && errno != EINTR) g.counters.dropped.fetch_add(1);
      pollfd p{g.tun.get(), POLLIN, 0};
      if (!WaitReady(g.stop.get(), &p, 1)) return;
      continue;
    }
    if (queue == nullptr) {
      g.counters.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    slot.length = static_cast<uint32_t>(n);
    if (queue == g.udpDown.get()) {
      slot.datagram = sealer.Seal(slot.bytes, slot.length);
      if (slot.datagram == 0) {
        g.counters.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    if (++filled == kBatch) publish();
  }
}

void RunTunWriter(Gateway& g) {
  PacketQueue* queues[kUdpPorts + 1];
  for (int i = 0; i < kUdpPorts; ++i) queues[i] = g.udpUp[i].get();
  queues[kUdpPorts] = g.tcpUp.get();
  uint64_t packets = 0, bytes = 0, dropped = 0;
  for (;;) {
    bool worked = false;
    for (PacketQueue* q : queues) {
      uint32_t ready = q->Ready();
      if (ready > kBatch) ready = kBatch;
      for (uint32_t i = 0; i < ready; ++i) {
        PacketSlot& slot = q->Take(i);
        if (slot.length == 0) continue;
        ssize_t n;
        do {
          n = ::write(g.tun.get(), slot.packet(), slot.length);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(slot.length)) {
          ++packets;
          bytes += slot.length;
        } else {
          ++dropped;
        }
      }
      q->Release(ready);
      worked |= ready > 0;
    }
    if (worked) {
      g.counters.toHostPackets.fetch_add(packets, std::memory_order_relaxed);
      g.counters.toHostBytes.fetch_add(bytes, std::memory_order_relaxed);
      g.counters.dropped.fetch_add(dropped, std::memory_order_relaxed);
      packets = bytes = dropped = 0;
      continue;
    }
    g.tunWriter.Sleeping();
    bool empty = true;
    for (PacketQueue* q : queues) empty &= q->Ready() == 0;
    if (empty) {
      pollfd p{g.tunWriter.fd(), POLLIN, 0};
      if (!WaitReady(g.stop.get(), &p, 1)) return;
    }
    g.tunWriter.Awake();
  }
}

}  // namespace benchgw
