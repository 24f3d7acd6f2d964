#include "support/black_hole_path.h"

namespace testsupport {

namespace {

// The gateway's host hands what comes through the data tunnel to its own stack through
// this device.
constexpr char kGatewayTun[] = "gwtun0";

// The router never fragments what carries DF (every TCP segment does) and sends no
// "fragmentation needed" back; fragments of others are dropped as well.
constexpr char kBlackHoleRules[] = R"(table inet corvane_black_hole {
  chain out {
    type filter hook output priority 0;
    icmp type destination-unreachable icmp code frag-needed drop;
    icmpv6 type packet-too-big drop;
  }
  chain forward {
    type filter hook forward priority 0;
    ip frag-off & 0x3fff != 0 drop;
    ip6 nexthdr ipv6-frag drop;
  }
}
)";

}  // namespace

BlackHolePath::BlackHolePath()
    : router_(std::make_unique<NamedNetworkNamespace>("router")),
      gateway_(std::make_unique<NamedNetworkNamespace>("gateway")) {
  ok_ = router_->ok() && gateway_->ok() && Build();
}

bool BlackHolePath::Build() {
  const std::string r = router_->name(), g = gateway_->name();
  const std::string here[] = {"link add c0 type veth peer name r0 netns " + r, "addr add 198.51.100.2/24 dev c0",
                              "link set c0 up", "route add 203.0.113.0/24 via 198.51.100.1"};
  for (const std::string& step : here)
    if (RunIp(step) != 0) return false;
  const std::string atRouter[] = {"addr add 198.51.100.1/24 dev r0", "link set r0 up",
                                  "link add r1 type veth peer name g0 netns " + g, "addr add 203.0.113.1/24 dev r1",
                                  "link set r1 up"};
  for (const std::string& step : atRouter)
    if (router_->Ip(step) != 0) return false;
  const std::string atGateway[] = {"addr add 203.0.113.2/24 dev g0", "link set g0 up",
                                   "route add default via 203.0.113.1"};
  for (const std::string& step : atGateway)
    if (gateway_->Ip(step) != 0) return false;
  if (router_->Run("sysctl -qw net.ipv4.ip_forward=1") != 0 || router_->Run("nft -f -", kBlackHoleRules) != 0)
    return false;
  const std::string config = R"({"control":{"host":")" + std::string(kGateway) +
                             R"("},"tls":{"extra_names":80},"forward":{"tun":")" + kGatewayTun + R"("}})";
  // Only what the test sends comes from the gateway's stack: no IPv6 chatter.
  if (gateway_->Run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") != 0)
    return false;
  if (!gateway_->RunInside([this, &config] { sim_ = std::make_unique<GatewaySimulator>(config); }) || !sim_ ||
      !sim_->ready())
    return false;
  return gateway_->Ip(std::string("link set ") + kGatewayTun + " up") == 0 &&
         gateway_->Ip(std::string("route add ") + kClientNetwork + " dev " + kGatewayTun) == 0;
}

bool BlackHolePath::Narrow(unsigned mtu) {
  const std::string size = " mtu " + std::to_string(mtu);
  return router_->Ip("route replace 203.0.113.0/24 dev r1" + size) == 0 &&
         router_->Ip("route replace 198.51.100.0/24 dev r0" + size) == 0;
}

}  // namespace testsupport
