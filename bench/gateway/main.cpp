// bench_gateway: a gateway for throughput measurements, in C++ with batched packet
// I/O, so that the far end of the tunnel never limits what the client carries. It
// answers the control set-up with fixed replies, serves the UDP data ports and the TCP
// data tunnel, and forwards packets to and from a TUN device of its own. It is not
// the product and not the reference for correctness (that is the simulator under
// tests/gateway); it shares no code with the client.
//
//   bench_gateway --host 198.18.0.1 --tun gwtun0 [--control-port 4433]
//                 [--udp-ports 1701,442] [--virtual-ip A --virtual-mask M]
//                 [--dns A] [--resource NET/MASK]
//
// stdout: one JSON line "ready" once it listens, then one line per command read
// from stdin: "stats" gives the CPU seconds of the process and of each thread (by
// name) and the packets forwarded each way; "quit" (or the end of stdin) ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/gateway/control_replies.h"
#include "bench/gateway/gateway.h"
#include "bench/gateway/tls_server.h"

namespace benchgw {

Gateway::Gateway() : stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (int i = 0; i < kUdpPorts; ++i)
    udpUp[i] = std::make_unique<PacketQueue>(kQueueSlots, &tunWriter, &udpReceivers[i]);
  tcpUp = std::make_unique<PacketQueue>(kQueueSlots, &tunWriter, &tcpReceiver);
  udpDown = std::make_unique<PacketQueue>(kQueueSlots, &udpSender, &tunReader);
  tcpDown = std::make_unique<PacketQueue>(kQueueSlots, &tcpSender, &tunReader);
}

bool Gateway::Stopping() const {
  pollfd p{stop.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t controlPort = 4433;
  uint16_t udpPorts[kUdpPorts] = {1701, 442};
  std::string tun = "gwtun0";
  SessionGrant grant;
};

void CopyKey(uint8_t* out, const char* text, size_t length) { std::memcpy(out, text, length); }

bool ParseOptions(int argc, char** argv, Options* o) {
  o->grant.virtualAddress = "198.19.0.10";
  o->grant.virtualMask = "255.255.255.0";
  o->grant.dnsServer = "198.19.100.53";
  o->grant.resourceNet = "198.19.100.0";
  o->grant.resourceMask = "255.255.255.0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--host") {
      o->host = value;
    } else if (name == "--control-port") {
      o->controlPort = static_cast<uint16_t>(std::stoi(value));
    } else if (name == "--udp-ports") {
      size_t comma = value.find(',');
      if (comma == std::string::npos) return false;
      o->udpPorts[0] = static_cast<uint16_t>(std::stoi(value.substr(0, comma)));
      o->udpPorts[1] = static_cast<uint16_t>(std::stoi(value.substr(comma + 1)));
    } else if (name == "--tun") {
      o->tun = value;
    } else if (name == "--virtual-ip") {
      o->grant.virtualAddress = value;
    } else if (name == "--virtual-mask") {
      o->grant.virtualMask = value;
    } else if (name == "--dns") {
      o->grant.dnsServer = value;
    } else if (name == "--resource") {
      size_t slash = value.find('/');
      if (slash == std::string::npos) return false;
      o->grant.resourceNet = value.substr(0, slash);
      o->grant.resourceMask = value.substr(slash + 1);
    } else {
      return false;
    }
  }
  // Keys as a gateway hands them out: raw characters, 20 for HMAC-SHA1, 16 for AES.
  o->grant.out.spi = 0x1001;
  CopyKey(o->grant.out.authKey, "out-auth-key-0123456", 20);
  CopyKey(o->grant.out.encKey, "out-enc-key-0123", 16);
  o->grant.in.spi = 0x2002;
  CopyKey(o->grant.in.authKey, "in-auth-key-01234567", 20);
  CopyKey(o->grant.in.encKey, "in-enc-key-01234", 16);
  return (argc % 2) == 1;
}

Fd Listen(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return Fd();
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0)
    fd.Reset();
  return fd;
}

struct CpuSeconds {
  double user = 0;
  double system = 0;
};

// CPU seconds of the live threads, summed by thread name.
std::map<std::string, CpuSeconds> ThreadCpu() {
  std::map<std::string, CpuSeconds> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field) values.push_back(field);
    if (values.size() < 13) continue;
    out[name].user += std::stod(values[11]) / ticks;
    out[name].system += std::stod(values[12]) / ticks;
  }
  ::closedir(dir);
  return out;
}

std::string StatsLine(Gateway& g) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::ostringstream out;
  out << "{\"event\": \"stats\", \"user\": " << seconds(usage.ru_utime)
      << ", \"system\": " << seconds(usage.ru_stime) << ", \"threads\": {";
  bool first = true;
  for (const auto& [name, cpu] : ThreadCpu()) {
    out << (first ? "" : ", ") << "\"" << name << "\": {\"user\": " << cpu.user
        << ", \"system\": " << cpu.system << "}";
    first = false;
  }
  const Counters& c = g.counters;
  out << "}, \"forward\": {\"to_host\": " << c.toHostPackets << ", \"to_client\": " << c.toClientPackets
      << ", \"dropped\": " << c.dropped << ", \"to_host_bytes\": " << c.toHostBytes
      << ", \"to_client_bytes\": " << c.toClientBytes << ", \"bad_datagrams\": " << c.badDatagrams
      << ", \"syncs\": " << c.syncs << ", \"keepalives\": " << c.keepAlives << "}}";
  return out.str();
}

std::thread Start(const char* name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
}

}  // namespace
}  // namespace benchgw

int main(int argc, char** argv) {
  using namespace benchgw;
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: bench_gateway --host ADDR --tun NAME [--control-port N] "
                         "[--udp-ports A,B] [--virtual-ip A] [--virtual-mask M] [--dns A] "
                         "[--resource NET/MASK]\n");
    return 2;
  }
  Gateway g;
  g.sendSa = options.grant.out;
  g.receiveSa = options.grant.in;
  g.tun = OpenTun(options.tun);
  if (!g.tun.valid()) {
    std::perror("bench_gateway: TUN device");
    return 1;
  }
  for (int i = 0; i < kUdpPorts; ++i) {
    g.udpSockets[i] = OpenUdpPort(options.host, options.udpPorts[i]);
    if (!g.udpSockets[i].valid()) {
      std::perror("bench_gateway: UDP port");
      return 1;
    }
  }
  Fd listener = Listen(options.host, options.controlPort);
  SslCtxPtr context = MakeServerContext();
  if (!listener.valid() || !context) {
    std::perror("bench_gateway: control port");
    return 1;
  }
  const ReplyTable replies = MakeControlReplies(options.grant);

  std::vector<std::thread> threads;
  threads.push_back(Start("tun-rx", [&g] { RunTunReader(g); }));
  threads.push_back(Start("tun-tx", [&g] { RunTunWriter(g); }));
  threads.push_back(Start("udp-tx", [&g] { RunUdpSender(g); }));
  threads.push_back(Start("udp-rx-0", [&g] { RunUdpReceiver(g, 0); }));
  threads.push_back(Start("udp-rx-1", [&g] { RunUdpReceiver(g, 1); }));
  threads.push_back(Start("control", [&] { RunControlPort(g, context.get(), replies, listener.get()); }));

  std::printf("{\"event\": \"ready\", \"control_port\": %u, \"udp_ports\": [%u, %u]}\n",
              options.controlPort, options.udpPorts[0], options.udpPorts[1]);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stats") {
      std::printf("%s\n", StatsLine(g).c_str());
      std::fflush(stdout);
    } else if (line == "quit") {
      break;
    }
  }
  uint64_t one = 1;
  (void)!::write(g.stop.get(), &one, sizeof one);
  for (std::thread& t : threads) t.join();
  return 0;
}
