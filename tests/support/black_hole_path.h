#pragma once
// A gateway beyond a narrow link in the middle of the path, where no ICMP comes back
// from: the client (the test's own namespace, entered before) and the gateway each sit
// on a 1500 link, so both announce the segments of a 1500 path, while the router
// between them forwards nothing larger than N, either way, sends no "fragmentation
// needed" and drops every fragment. Small packets pass; full-size segments vanish.
//
// The gateway simulator runs in the gateway's namespace with a certificate as large as
// real gateways show (its first flight fills full-size segments), and hands what comes
// through the data tunnel to its own stack through a TUN device, which answers echoes
// to the gateway's address.
#include <memory>
#include <string>

#include "support/gateway_simulator.h"
#include "support/netns.h"

namespace testsupport {

class BlackHolePath {
 public:
  static constexpr const char* kGateway = "203.0.113.2";
  // The inner network the gateway's stack routes back through its TUN device.
  static constexpr const char* kClientNetwork = "10.99.0.0/24";

  BlackHolePath();
  BlackHolePath(const BlackHolePath&) = delete;
  BlackHolePath& operator=(const BlackHolePath&) = delete;
  // Whether the namespaces, the path and the simulator are up.
  bool ok() const { return ok_; }
  // The router forwards no packet larger than mtu from now on, either way (its routes
  // carry the narrow link's size); neither end's own link changes. False when the
  // router did not take it.
  bool Narrow(unsigned mtu);
  GatewaySimulator& sim() { return *sim_; }
  const NamedNetworkNamespace& gateway() const { return *gateway_; }

 private:
  bool Build();

  std::unique_ptr<NamedNetworkNamespace> router_;
  std::unique_ptr<NamedNetworkNamespace> gateway_;
  std::unique_ptr<GatewaySimulator> sim_;
  bool ok_ = false;
};

}  // namespace testsupport
