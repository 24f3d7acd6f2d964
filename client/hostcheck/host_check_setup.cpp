#include "client/hostcheck/host_check_setup.h"

#include "client/hostcheck/check_report.h"
#include "client/hostcheck/device_control.h"
#include "client/hostcheck/security_policy.h"
#include "client/tunnel/session.h"
#include "client/tunnel/setup_replies.h"

void InstallHostCheck() {
  securityPolicyCheck = [](const char* policy, char* report, size_t reportSize) -> int32_t {
    return static_cast<int32_t>(ProcessSecurityPolicy(policy, std::span<char>(report, reportSize)));
  };
  sessionHooks.recheckIntervalSeconds = [] { return static_cast<uint32_t>(recheckInterval); };
  sessionHooks.periodicCheckEnabled = [] { return static_cast<int32_t>(periodicEnabled); };
  sessionHooks.sendSecurityDetectLog = [](SSL* ssl) { return static_cast<int32_t>(SendSecurityDetectLog(ssl)); };
  // The session's end enables only what the session disabled.
  sessionHooks.setDeviceStateAll = [] { RestoreDisabledDevices(); };
  sessionHooks.resetSecurityPolicy = ResetSecurityPolicy;
}
