#pragma once
// The gateway's fixed answers on the control connection: one reply per request target
// (the set-up requests, the keep-alive, the access log), made once at start.
#include <map>
#include <string>
#include <string_view>

#include "bench/gateway/esp.h"

namespace benchgw {

struct SessionGrant {
  std::string virtualAddress;  // e.g. "198.19.0.10"
  std::string virtualMask;
  std::string dnsServer;
  std::string resourceNet;     // the network behind the gateway, e.g. "198.19.100.0"
  std::string resourceMask;
  EspAssociation out{};        // what the gateway sends with
  EspAssociation in{};         // what the client sends with
};

// A reply as the client reads it: status line with the reply name, a length header,
// a blank line and the body.
std::string FrameReply(std::string_view name, std::string_view body);

// Request target (as it stands in the request line) -> reply bytes. Targets missing
// from the table are taken without an answer (the exit message, the check report).
std::map<std::string, std::string, std::less<>> MakeControlReplies(const SessionGrant& grant);

}  // namespace benchgw
