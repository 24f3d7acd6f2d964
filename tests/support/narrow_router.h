#pragma once
// A router beyond the physical network of the route tests (AddPhysicalNetwork): its end
// "peer" moves into a network namespace of its own, named after the process, which
// holds 192.0.2.1 and 2001:db8:1::1 and forwards to a narrower link "narrow" (one end of
// a veth pair, nobody behind it) that leads to 198.51.100.0/24 and 2001:db8:99::/64. A
// datagram with DF that is too large for the narrow link is dropped there and answered
// with an ICMP "fragmentation needed" or "packet too big", unless the router keeps quiet
// (a black hole).
#include <cstdint>
#include <string>

namespace testsupport {

class NarrowRouter {
 public:
  NarrowRouter(uint32_t narrowMtu, bool answersIcmp);
  ~NarrowRouter();
  NarrowRouter(const NarrowRouter&) = delete;
  NarrowRouter& operator=(const NarrowRouter&) = delete;
  bool ok() const { return ok_; }
  // Runs "ip <args>" in the router's namespace: its exit status.
  int Ip(const std::string& args) const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace testsupport
