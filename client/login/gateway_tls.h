#pragma once
// TLS connections of the login's own to the gateway, made outside the HTTP client (the
// certificate login that picks its certificate itself, the read of the gateway's
// certificate). Every wait ends at the connection's deadline or at the stop event of
// the thread's login request limits, so a silent gateway never holds the thread.
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client/login/gateway_request.h"
#include "client/net/tls_handles.h"
#include "platform/unique_fd.h"

// Without a limit of the caller, an exchange still ends after this long.
constexpr uint32_t kDefaultTlsExchangeTimeoutMs = 60000;

// The connection's deadline and stop event; every wait ends at whichever comes first.
class TlsWaiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TlsWaiter(const LoginRequestLimits& limits);
  // True when fd became ready for events before the deadline (or until).
  bool Wait(int fd, short events, Clock::time_point until) const;
  bool Wait(int fd, short events) const { return Wait(fd, events, deadline_); }
  // What is left of the connection's time, in milliseconds (0 once it passed), and the
  // stop event (may be null).
  uint32_t LeftMs() const;
  const platform::Event* stop() const { return stop_; }

 private:
  const platform::Event* stop_;
  Clock::time_point deadline_;
};

// A non-blocking TCP connection to host:port (an IPv6 literal may carry its brackets),
// the first address that answers within connectTimeoutMs; its segments limited to the
// size of segmentStep (tcp_segment_size.h; 0 sets no limit), set before the connect.
// Each failed or silent connect is told on the terminal as the session's are
// (ConnectTellingTheTerminal).
platform::UniqueFd ConnectToGateway(const std::string& host, uint16_t port, const TlsWaiter& waiter,
                                    uint32_t connectTimeoutMs, int segmentStep = 0);

// Runs one TLS call on the non-blocking socket until it completes; its result, or -1
// (0 when the peer closed the connection cleanly).
template <typename Call>
int TlsCall(SSL* ssl, int fd, const TlsWaiter& waiter, Call call) {
  for (;;) {
    int r = call();
    if (r > 0) return r;
    int error = SSL_get_error(ssl, r);
    short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events || !waiter.Wait(fd, events)) return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
}
