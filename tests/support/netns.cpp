/*
 * Wraps the ip tool and the kernel's namespace, TUN and statistics interfaces for the network
 * tests. RunIp runs ip in a shell through popen, and several helpers here build on it. IpStatistic
 * parses the thread's snmp files. NamedNetworkNamespace creates a namespace with ip netns and is
 * entered either through ip netns exec or, for code in the test process, with setns on a separate
 * thread.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

bool EnterFreshNetworkNamespace(std::string* why) {
  if (geteuid() != 0) {
    if (why) *why = "needs root to create a network namespace of its own";
    return false;
  }
  // unshare moves only the calling thread, so other threads keep the host's namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return false;
  }
  // A new namespace starts with loopback down; popen forks from this thread, so the ip command
  // runs in the new namespace.
  if (RunIp("link set lo up") != 0) {
    if (why) *why = "cannot bring up loopback in the new namespace";
    return false;
  }
  return true;
}

int RunIp(const std::string& args, std::string* out) {
  // Standard error is discarded; only standard output is collected.
  const std::string cmd = "ip " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  std::string text;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  const int status = pclose(p);
  if (out) *out = text;
  // A command that did not exit normally gives -1, as does a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string IpOutput(const std::string& args) {
  std::string out;
  RunIp(args, &out);
  return out;
}

uint64_t IpStatistic(const std::string& name) {
  // The thread's own namespace: /proc/net is the process's.
  const bool ipv6 = name.rfind("Ip6", 0) == 0;
  std::ifstream file(ipv6 ? "/proc/thread-self/net/snmp6" : "/proc/thread-self/net/snmp");
  std::string line, names;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (ipv6) {
      uint64_t value = 0;
      if (first == name && words >> value) return value;
      continue;
    }
    // snmp has two "Ip:" lines, the first with names and the second with values; lines of other
    // protocols are skipped.
    if (first != "Ip:") continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    // The second "Ip:" line holds the values, in the order of the first's names.
    std::istringstream keys(names);
    std::string key;
    // Skips the "Ip:" word of the names line, matching the one already read from the values line.
    keys >> key;
    uint64_t value = 0;
    // E.g. names "Ip: Forwarding DefaultTTL InReceives" and values "Ip: 1 64 500": for
    // "InReceives" the loop pairs Forwarding with 1, DefaultTTL with 64, then returns 500.
    while (keys >> key && words >> value)
      if (key == name) return value;
    // An unknown name gives 0 once the values line has been read.
    return 0;
  }
  return 0;
}

TunInterface::TunInterface(const std::string& name) : name_(name) {
  fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  ifreq ifr{};
  // With IFF_NO_PI, reads and writes carry bare IP packets without the packet-information header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copying at most IFNAMSIZ - 1 bytes keeps the zeroed last byte as terminator; a longer name is
  // cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // TUNSETIFF creates or attaches the interface; a failure leaves fd_ at -1, which ok() reports.
  if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TunInterface::~TunInterface() {
  if (fd_ >= 0) close(fd_);
}

unsigned TunInterface::index() const { return InterfaceIndex(name_); }

unsigned InterfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

bool AddPhysicalNetwork(bool ipv6) {
  // The default route needs phys up with its address in place, so the steps run in order and stop
  // at the first failure.
  const char* v4[] = {"link add phys type veth peer name peer", "link set phys up", "link set peer up",
                      "addr add 192.0.2.10/24 dev phys", "route add default via 192.0.2.1 dev phys"};
  // nodad makes the address usable at once, without duplicate address detection.
  const char* v6[] = {"-6 addr add 2001:db8:1::10/64 dev phys nodad",
                      "-6 route add default via 2001:db8:1::1 dev phys"};
  for (const char* step : v4)
    if (RunIp(step) != 0) return false;
  if (ipv6)
    for (const char* step : v6)
      if (RunIp(step) != 0) return false;
  return true;
}

NamedNetworkNamespace::NamedNetworkNamespace(const std::string& role)
    : name_("corvane-" + role + "-" + std::to_string(getpid())) {
  // made_ needs both the namespace and its loopback; the destructor deletes the name either way.
  made_ = RunIp("netns add " + name_) == 0 && Ip("link set lo up") == 0;
}

NamedNetworkNamespace::~NamedNetworkNamespace() { RunIp("netns delete " + name_); }

int NamedNetworkNamespace::Ip(const std::string& args) const { return RunIp("-n " + name_ + " " + args); }

int NamedNetworkNamespace::Run(const std::string& command, const std::string& input) const {
  // The command's output is discarded; only its standard input and exit status count.
  const std::string line = "ip netns exec " + name_ + " " + command + " >/dev/null 2>&1";
  FILE* p = popen(line.c_str(), "w");
  if (!p) return -1;
  const bool written = fwrite(input.data(), 1, input.size(), p) == input.size();
  const int status = pclose(p);
  // -1 when the input could not be written whole or the command did not exit normally.
  return written && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NamedNetworkNamespace::RunInside(const std::function<void()>& fn) const {
  bool entered = false;
  // setns moves only this new thread, so the caller's namespace is untouched; join waits for fn
  // before entered is read.
  std::thread inside([&] {
    // ip netns add keeps each namespace as a file under /var/run/netns.
    const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  inside.join();
  return entered;
}

}  // namespace testsupport
