/*
 * Keeps the reason the gateway was last unreachable: each report writes one terminal line and
 * stores the latest host and error under a mutex until a clear. Readers get a copy taken under
 * that mutex.
 */
#include "client/tunnel/gateway_unreachable.h"

#include <mutex>

#include "platform/terminal_line.h"

namespace {

std::mutex lock;
// Empty when there has been no failure since the start or since the last clear.
std::optional<GatewayUnreachable> last;

}  // namespace

void ReportGatewayUnreachable(ReachStep step, const std::string& where, const std::string& why) {
  platform::TerminalLine((step == ReachStep::kLookUp ? "cannot look up the gateway " : "cannot reach the gateway ") +
                         where + ": " + why);
  std::lock_guard g(lock);
  last = GatewayUnreachable{where, why};
}

void ClearGatewayUnreachable() {
  std::lock_guard g(lock);
  last.reset();
}

std::optional<GatewayUnreachable> LastGatewayUnreachable() {
  std::lock_guard g(lock);
  return last;
}

std::string GatewayPlace(const char* host, int port) {
  // A null host is an empty string, which has no colon, so front() is never reached on it. For
  // "::1" and 443 the result is "[::1]:443".
  std::string h = host ? host : "";
  // An IPv6 literal needs its brackets before the port.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}
