/*
 * Keeps the last gateway failure under a mutex for the windows, and writes every failure to the
 * terminal. ConnectTellingTheTerminal splits a long connect into a 5-second first wait and a
 * remainder, so a silent gateway is reported while the same connect continues. Its result clears
 * or sets the kept reason.
 */
#include "client/net/gateway_unreachable.h"

#include <cerrno>
#include <mutex>

#include "platform/socket_wait.h"
#include "platform/terminal_line.h"

namespace {

std::mutex lock;
std::optional<GatewayUnreachable> last;

}  // namespace

// The terminal line is written before the lock is taken. Each report replaces the one before.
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

void TellGatewayNotAnsweringYet(const std::string& where, uint32_t limitMs) {
  // Rounds to the nearest second: 15000 ms gives 15, and 7499 ms gives 7.
  platform::TerminalLine("the gateway " + where + " does not answer yet; waiting up to " +
                         std::to_string((limitMs + 500) / 1000) + " s");
}

int ConnectTellingTheTerminal(int fd, const sockaddr* address, socklen_t length, uint32_t limitMs,
                              const platform::Waitable* stop, const std::string& where) {
  int error;
  // A limit of 5000 ms or less is waited in one step, with no notice.
  if (limitMs <= kGatewaySilenceNoticeMs) {
    error = platform::ConnectWithin(fd, address, length, limitMs, stop);
  } else {
    error = platform::ConnectWithin(fd, address, length, kGatewaySilenceNoticeMs, stop);
    if (error == ETIMEDOUT) {
      TellGatewayNotAnsweringYet(where, limitMs);
      // The same connect goes on; one that completed meanwhile is connected already.
      error = platform::ConnectWithin(fd, address, length, limitMs - kGatewaySilenceNoticeMs, stop);
      if (error == EISCONN) error = 0;
    }
  }
  // A cancelled connect (ECANCELED) neither clears nor reports the reason.
  if (error == 0)
    ClearGatewayUnreachable();
  else if (error != ECANCELED)
    ReportGatewayUnreachable(ReachStep::kConnect, where, platform::ErrorText(error));
  return error;
}

std::string GatewayPlace(const char* host, int port) {
  std::string h = host ? host : "";
  // An IPv6 literal needs its brackets before the port.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}
