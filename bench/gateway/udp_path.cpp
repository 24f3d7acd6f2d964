// The UDP data tunnel, gateway side. Each data port has a receiver thread that takes
// datagrams in batches (recvmmsg) straight into the slots of its queue to the TUN
// writer: a sync datagram is answered with "RECV", a keep-alive noted, anything else
// opened in place. One sender thread sends the datagrams the TUN reader sealed in their
// slots, in batches (sendmmsg), from the port the client used last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "bench/gateway/gateway.h"

namespace benchgw {
namespace {

// A sync datagram has exactly this size, with its first four bytes zero.
constexpr size_t kSyncSize = 36;
constexpr uint8_t kKeepAlive[] = {0x00, 0x0F, 0x00, 0x00, 'n', 'e', 't'};
constexpr char kSyncAnswer[] = "RECV";
// Requested for both the receive and send buffers of each port.
constexpr int kSocketBufferBytes = 8 << 20;

bool IsSync(const uint8_t* d, size_t n) {
  return n == kSyncSize && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

// A keep-alive must match kKeepAlive byte for byte and in length.
bool IsKeepAlive(const uint8_t* d, size_t n) {
  return n == sizeof kKeepAlive && std::memcmp(d, kKeepAlive, n) == 0;
}

}  // namespace

// Set is called from each port's receiver, while Get is called by the sender for each batch. An
// unchanged address returns without writing.
void UdpPeer::Set(int port, const sockaddr_storage& address, socklen_t length) {
  std::lock_guard g(lock_);
  if (current_.port == port && current_.length == length &&
      std::memcmp(&current_.address, &address, length) == 0)
    return;
  current_.port = port;
  current_.address = address;
  current_.length = length;
}

UdpPeer::Address UdpPeer::Get() {
  std::lock_guard g(lock_);
  // A copy is returned, so the sender builds its batch from one consistent port and address.
  return current_;
}

Fd OpenUdpPort(const std::string& host, uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Any ':' marks an IPv6 literal. Names are not resolved, and an unparsable literal gives an
  // empty Fd.
  bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Fd();
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return Fd();
    length = sizeof *a;
  }
  Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int size = kSocketBufferBytes;
  // Above the system's maximum as root; the plain options otherwise.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // On a failed bind, an invalid Fd is returned.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fd.Reset();
  return fd;
}

void RunUdpReceiver(Gateway& g, int port) {
  EspOpener opener;
  if (!opener.Init(g.receiveSa)) return;
  PacketQueue& queue = *g.udpUp[port];
  Waker& waker = g.udpReceivers[port];
  const int fd = g.udpSockets[port].get();
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  sockaddr_storage sources[kBatch];
  uint64_t bad = 0, syncs = 0, keepAlives = 0;
  for (;;) {
    uint32_t room = queue.Free();
    if (room == 0) {
      // Sleeping before the recheck ensures that a Release after the check writes the eventfd.
      waker.Sleeping();
      if (queue.Free() == 0) {
        pollfd p{waker.fd(), POLLIN, 0};
        if (!WaitReady(g.stop.get(), &p, 1)) return;
      }
      waker.Awake();
      continue;
    }
    // Bounded by the free room, so each Fill(i) below names a slot the producer may write.
    const uint32_t count = room < kBatch ? room : kBatch;
    for (uint32_t i = 0; i < count; ++i) {
      PacketSlot& slot = queue.Fill(i);
      // The whole bytes array is used, so the datagram with its header lands at bytes, where Open
      // works on it in place.
      vectors[i] = {slot.bytes, sizeof slot.bytes};
      // The header is rebuilt each batch because recvmmsg overwrites msg_namelen and msg_flags.
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd, messages, count, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      // Hard errors are counted as bad; no data or EAGAIN just waits for the socket.
      if (got < 0 && errno != EAGAIN && errno != EINTR) ++bad;
      pollfd p{fd, POLLIN, 0};
      if (!WaitReady(g.stop.get(), &p, 1)) return;
      continue;
    }
    int lastSource = -1;
    for (int i = 0; i < got; ++i) {
      PacketSlot& slot = queue.Fill(static_cast<uint32_t>(i));
      const uint32_t length = messages[i].msg_len;
      // Every datagram that yields no packet leaves length 0, so the TUN writer skips it, yet all
      // got slots are published in order.
      slot.length = 0;
      // MSG_TRUNC marks a datagram that was larger than the slot.
      if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        ++bad;
      } else if (IsSync(slot.bytes, length)) {
        ++syncs;
        ::sendto(fd, kSyncAnswer, sizeof kSyncAnswer - 1, 0,
                 reinterpret_cast<sockaddr*>(&sources[i]), messages[i].msg_hdr.msg_namelen);
        // Only syncs, keep-alives and datagrams that open can move the peer; bad ones never do.
        lastSource = i;
      } else if (IsKeepAlive(slot.bytes, length)) {
        ++keepAlives;
        lastSource = i;
      } else {
        int32_t packet = opener.Open(slot.bytes, length);
        if (packet > 0) {
          slot.length = static_cast<uint32_t>(packet);
          lastSource = i;
        } else {
          ++bad;
        }
      }
    }
    if (lastSource >= 0) {
      g.udpPeer.Set(port, sources[lastSource], messages[lastSource].msg_hdr.msg_namelen);
      g.UsePath(DataPath::kUdp);
    }
    queue.Publish(static_cast<uint32_t>(got));
    if (bad | syncs | keepAlives) {
      g.counters.badDatagrams.fetch_add(bad, std::memory_order_relaxed);
      g.counters.syncs.fetch_add(syncs, std::memory_order_relaxed);
      g.counters.keepAlives.fetch_add(keepAlives, std::memory_order_relaxed);
      bad = syncs = keepAlives = 0;
    }
  }
}

void RunUdpSender(Gateway& g) {
  PacketQueue& queue = *g.udpDown;
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  uint32_t packetLengths[kBatch];
  for (;;) {
    uint32_t ready = queue.Ready();
    if (ready == 0) {
      g.udpSender.Sleeping();
      if (queue.Ready() == 0) {
        pollfd p{g.udpSender.fd(), POLLIN, 0};
        if (!WaitReady(g.stop.get(), &p, 1)) return;
      }
      g.udpSender.Awake();
      continue;
    }
    const uint32_t count = ready < kBatch ? ready : kBatch;
    // One snapshot serves the whole batch. With a negative port, no message is built, and all
    // count slots are released and counted as dropped.
    UdpPeer::Address peer = g.udpPeer.Get();
    uint32_t built = 0;
    for (uint32_t i = 0; i < count && peer.port >= 0; ++i) {
      PacketSlot& slot = queue.Take(i);
      packetLengths[built] = slot.length;
      // The iovec covers the sealed datagram the TUN reader left at bytes, while packetLengths
      // keeps the plain lengths for the byte counter.
      vectors[built] = {slot.bytes, slot.datagram};
      messages[built].msg_hdr = {};
      // This points at the local copy, which stays valid across all the sendmmsg calls below.
      messages[built].msg_hdr.msg_name = &peer.address;
      messages[built].msg_hdr.msg_namelen = peer.length;
      messages[built].msg_hdr.msg_iov = &vectors[built];
      messages[built].msg_hdr.msg_iovlen = 1;
      ++built;
    }
    uint32_t sent = 0;
    const int fd = peer.port >= 0 ? g.udpSockets[peer.port].get() : -1;
    // A partial sendmmsg resumes at sent. A full socket buffer waits for POLLOUT, and any other
    // result gives up the rest of the batch.
    while (sent < built) {
      int n = ::sendmmsg(fd, messages + sent, built - sent, 0);
      if (n > 0) {
        sent += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
        pollfd p{fd, POLLOUT, 0};
        if (!WaitReady(g.stop.get(), &p, 1)) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // All count slots are released whether or not they were sent; the unsent ones are counted as
    // dropped below.
    queue.Release(count);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < sent; ++i) bytes += packetLengths[i];
    g.counters.toClientPackets.fetch_add(sent, std::memory_order_relaxed);
    g.counters.toClientBytes.fetch_add(bytes, std::memory_order_relaxed);
    g.counters.dropped.fetch_add(count - sent, std::memory_order_relaxed);
  }
}

}  // namespace benchgw
