/*
 * Builds the router namespace with a sequence of ip commands, then, for a silent router, nft rules
 * that drop its ICMP reports. ok_ is set only after every step has succeeded, and the destructor
 * deletes the namespace.
 */
#include "support/narrow_router.h"

#include <unistd.h>

#include "support/netns.h"

namespace testsupport {

NarrowRouter::NarrowRouter(uint32_t narrowMtu, bool answersIcmp)
    : name_("cvrouter-" + std::to_string(::getpid())) {
  // Prefix for commands such as sysctl and nft, which run inside the namespace through ip netns
  // exec.
  const std::string in = "netns exec " + name_ + " ";
  const std::string mtu = std::to_string(narrowMtu);
  // Order matters: the namespace must exist before peer moves into it, and a link must be up
  // before routes through it are added. "peer" must already exist in the caller's namespace.
  const std::string steps[] = {
      "netns add " + name_,
      "link set peer netns " + name_,
      "-n " + name_ + " link set lo up",
      "-n " + name_ + " link set peer up",
      "-n " + name_ + " addr add 192.0.2.1/24 dev peer",
      "-n " + name_ + " -6 addr add 2001:db8:1::1/64 dev peer nodad",
      "-n " + name_ + " link add narrow type veth peer name narrowend",
      "-n " + name_ + " link set narrowend up",
      "-n " + name_ + " link set narrow mtu " + mtu + " up",
      "-n " + name_ + " route add 198.51.100.0/24 dev narrow",
      "-n " + name_ + " -6 route add 2001:db8:99::/64 dev narrow",
      in + "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1",
      // Every report goes out, however many a test provokes.
      in + "sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0",
  };
  // The first failing step stops the setup with ok_ false; the destructor still deletes the
  // namespace.
  for (const std::string& step : steps)
    if (RunIp(step) != 0) return;
  // An output-hook filter in the router drops the destination-unreachable and packet-too-big
  // reports it would send, so the narrow link becomes a black hole.
  const std::string quiet[] = {
      in + "nft add table inet quiet",
      in + "nft 'add chain inet quiet out { type filter hook output priority 0; }'",
      in + "nft add rule inet quiet out icmp type destination-unreachable drop",
      in + "nft add rule inet quiet out icmpv6 type packet-too-big drop",
  };
  if (!answersIcmp)
    for (const std::string& step : quiet)
      if (RunIp(step) != 0) return;
  ok_ = true;
}

// Runs even when the setup failed; a failing delete is ignored.
NarrowRouter::~NarrowRouter() { RunIp("netns del " + name_); }

int NarrowRouter::Ip(const std::string& args) const { return RunIp("-n " + name_ + " " + args); }

}  // namespace testsupport
