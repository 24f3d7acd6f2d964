/*
 * Opens TCP connections to the gateway for the TLS exchanges made outside the HTTP client, with
 * every wait bounded by a TlsWaiter. The waiter takes the thread's LoginRequestLimits and fixes
 * its deadline when it is built, so the connect and each later Wait share one budget.
 * ConnectToGateway resolves the host, then tries the addresses in order, giving each connect the
 * smaller of its own limit and the time left.
 */
#include "client/login/gateway_tls.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "client/net/gateway_unreachable.h"
#include "client/net/tcp_segment_size.h"
#include "platform/event.h"
#include "platform/tcp_progress.h"

namespace {

// Lets unique_ptr free the getaddrinfo list on every return path.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

// A total time-out of 0 falls back to kDefaultTlsExchangeTimeoutMs, so a thread without limits
// still stops waiting after 60000 ms.
TlsWaiter::TlsWaiter(const LoginRequestLimits& limits)
    : stop_(limits.stop),
      deadline_(Clock::now() + std::chrono::milliseconds(limits.totalTimeoutMs ? limits.totalTimeoutMs
                                                                                : kDefaultTlsExchangeTimeoutMs)) {}

uint32_t TlsWaiter::LeftMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  // A deadline already past reads as 0, never as a wrapped-around large number.
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

bool TlsWaiter::Wait(int fd, short events, Clock::time_point until) const {
  // A caller's own limit can shorten the wait but never pass the connection's deadline.
  if (until > deadline_) until = deadline_;
  for (;;) {
    // Recomputed on each pass so a retry after EINTR waits only for what is left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    // The second entry watches the stop event's descriptor for readability; with no stop event
    // only the first is polled.
    pollfd p[2] = {{fd, events, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, stop_ ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A signalled stop wins even when the socket is ready at the same time.
    if (stop_ && p[1].revents) return false;
    // Any returned event counts, including POLLERR or POLLHUP; the caller's next socket call then
    // meets the error.
    return true;
  }
}

platform::UniqueFd ConnectToGateway(const std::string& host, uint16_t port, const TlsWaiter& waiter,
                                    uint32_t connectTimeoutMs, int segmentStep) {
  std::string name = host;
  // getaddrinfo takes "::1", not "[::1]"; the bracketed host is still what GatewayPlace gets.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  // No address family is set, so both IPv4 and IPv6 addresses come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return platform::UniqueFd();
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    platform::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    const uint32_t segmentSize = TcpSegmentSizeOfStep(segmentStep, a->ai_family == AF_INET6);
    // An address whose socket cannot take the segment limit is skipped.
    if (segmentSize != 0 && !platform::LimitTcpSegmentSize(fd.get(), segmentSize)) continue;
    // The connect's limit ends at the connection's deadline; none at all is left once
    // that passed (a limit of 0 would wait for ever).
    const uint32_t limitMs = std::min(connectTimeoutMs, waiter.LeftMs());
    if (limitMs == 0) break;
    const int error =
        ConnectTellingTheTerminal(fd.get(), a->ai_addr, a->ai_addrlen, limitMs, waiter.stop(), GatewayPlace(host.c_str(), port));
    if (error == 0) return fd;
    // The stop request ends the attempts; any other failure tries the next address.
    if (error == ECANCELED) break;
  }
  // Reached when every address failed, the time ran out, or the stop was signalled.
  return platform::UniqueFd();
}
