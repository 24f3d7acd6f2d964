#include "client/hostcheck/host_check_setup.h"

#include <algorithm>
#include <cstdint>

#include "client/hostcheck/check_report.h"
#include "client/hostcheck/device_control.h"
#include "client/hostcheck/security_policy.h"
#include "client/tunnel/session.h"
#include "client/tunnel/setup_replies.h"

namespace {

// The shortest re-check interval: an interval of 0 would run the whole check (antivirus
// products, processes, devices) and write its log lines on every wake-up of the
// session, many times a second.
constexpr uint32_t kShortestRecheckSeconds = 1;

}  // namespace

void InstallHostCheck() {
  securityPolicyCheck = [](const char* policy, char* report, size_t reportSize) -> int32_t {
    return static_cast<int32_t>(ProcessSecurityPolicy(policy, std::span<char>(report, reportSize)));
  };
  sessionHooks.recheckIntervalSeconds = [] {
    return std::max(static_cast<uint32_t>(recheckInterval), kShortestRecheckSeconds);
  };
  sessionHooks.periodicCheckEnabled = [] { return static_cast<int32_t>(periodicEnabled); };
  sessionHooks.sendSecurityDetectLog = [](SSL* ssl) { return static_cast<int32_t>(SendSecurityDetectLog(ssl)); };
  // The session's end enables only what the session disabled.
  sessionHooks.setDeviceStateAll = [] { RestoreDisabledDevices(); };
  sessionHooks.resetSecurityPolicy = ResetSecurityPolicy;
}
