#pragma once
// Network namespaces for tests that change routes, addresses or links: the calling
// thread moves into a fresh namespace of its own (the host's tables are never
// touched), and "ip" commands run there to set up and to look.
#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

// Moves the calling thread into a new network namespace with loopback up. False with
// the reason when that is not possible (not root, no namespaces).
bool EnterFreshNetworkNamespace(std::string* why);

// Runs "ip <args>" in the calling thread's namespace; returns its exit status and,
// when out is given, its standard output.
int RunIp(const std::string& args, std::string* out = nullptr);
// The standard output of "ip <args>" (empty on failure).
std::string IpOutput(const std::string& args);

// A counter of the IP statistics of the calling thread's namespace: a field of the "Ip:"
// lines of /proc/net/snmp ("FragCreates") or a line of /proc/net/snmp6
// ("Ip6FragCreates"); 0 when there is none.
uint64_t IpStatistic(const std::string& name);

// A TUN interface (no packet information) held open by this object.
class TunInterface {
 public:
  explicit TunInterface(const std::string& name);
  ~TunInterface();
  TunInterface(const TunInterface&) = delete;
  TunInterface& operator=(const TunInterface&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The device's descriptor: a write puts a packet into the kernel, a read takes one out.
  int fd() const { return fd_; }
  unsigned index() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
};

// Index of an interface by name, 0 when there is none.
unsigned InterfaceIndex(const std::string& name);

// The physical network of the route tests: a veth end "phys" (its peer "peer") with
// 192.0.2.10/24 and a default route through 192.0.2.1, and with ipv6 also
// 2001:db8:1::10/64 and a default route through 2001:db8:1::1. False when a step failed.
bool AddPhysicalNetwork(bool ipv6);

// A second network namespace beside the test's own, for a router or a gateway on the
// far side of a link ("ip netns", named by role and the test's pid so that parallel
// runs do not meet), deleted with this object.
class NamedNetworkNamespace {
 public:
  explicit NamedNetworkNamespace(const std::string& role);
  ~NamedNetworkNamespace();
  NamedNetworkNamespace(const NamedNetworkNamespace&) = delete;
  NamedNetworkNamespace& operator=(const NamedNetworkNamespace&) = delete;
  bool ok() const { return made_; }
  const std::string& name() const { return name_; }
  // "ip <args>" inside it; its exit status.
  int Ip(const std::string& args) const;
  // A command line run inside it, with input on its standard input; its exit status.
  int Run(const std::string& command, const std::string& input = "") const;
  // Runs fn on a thread that has entered the namespace: the sockets it opens and the
  // processes it starts live there. False when the namespace could not be entered.
  bool RunInside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace testsupport

// Enters a fresh network namespace or skips the test with the reason.
#define REQUIRE_NETWORK_NAMESPACE()                                        \
  do {                                                                     \
    std::string why_;                                                      \
    if (!testsupport::EnterFreshNetworkNamespace(&why_)) GTEST_SKIP() << why_; \
  } while (0)
