#pragma once
// Why the last attempt to reach the gateway failed, in plain words: each failed attempt
// puts one line on standard error at once (the log keeps its own lines, numbers and
// all), and the Status page and the tray tip show the last one until a connect to the
// gateway succeeds again.
#include <optional>
#include <string>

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

// "host:port" of a host as ClientSettings keeps it (an IPv6 literal in brackets).
std::string GatewayPlace(const char* host, int port);
