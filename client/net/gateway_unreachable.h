#pragma once
// Why the last attempt to reach the gateway failed, in plain words: each failed attempt
// puts one line on standard error at once (the log keeps its own lines, numbers and
// all), and the Status page and the tray tip show the last one until a connect to the
// gateway succeeds again. The session's connects and the login's own (the read of the
// gateway's certificate) tell it alike.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/event.h"

struct GatewayUnreachable {
  std::string where;  // "host:port", the gateway as the user named it
  std::string why;    // the system's own text of the error
};

enum class ReachStep { kLookUp, kConnect };

// One failed attempt: the line on standard error, and the reason the windows show.
void ReportGatewayUnreachable(ReachStep step, const std::string& where, const std::string& why);
// A connect to the gateway succeeded: there is no reason to show any more.
void ClearGatewayUnreachable();
std::optional<GatewayUnreachable> LastGatewayUnreachable();

// A connect that waits longer than this for a silent gateway tells the terminal so.
constexpr uint32_t kGatewaySilenceNoticeMs = 5000;

// Tells the terminal that the gateway `where` has not answered a connect yet, which
// waits up to limitMs in all.
void TellGatewayNotAnsweringYet(const std::string& where, uint32_t limitMs);

// Connects the non-blocking socket fd to the gateway `where` ("host:port") as
// platform::ConnectWithin does: 0, or the errno of the failure. A gateway still silent
// after kGatewaySilenceNoticeMs of a longer limit is told on the terminal while the same
// connect goes on; a failed connect is reported (ReportGatewayUnreachable), a completed
// one clears the reason, and one the stop request cut short (ECANCELED) does neither.
int ConnectTellingTheTerminal(int fd, const sockaddr* address, socklen_t length, uint32_t limitMs,
                              const platform::Waitable* stop, const std::string& where);

// "host:port" of a host as ClientSettings keeps it (an IPv6 literal in brackets).
std::string GatewayPlace(const char* host, int port);
