/*
 * Disables and stops the DNS Client service for the session, then gives back its earlier start
 * type and running state. HoldDnsClientService saves that state twice: in dnsClientServiceState
 * for RestoreDnsClientService at teardown, and in "dns.ini" for RestoreDnsClientServiceFromIni at
 * the next set-up after a run that ended without one. Both restore paths go through Restore.
 */
#include "client/net/dns_client_service.h"

#include <string_view>

#include "client/core/log.h"
#include "client/net/dns_ini.h"
#include "client/net/services.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/service_control.h"

DnsClientServiceState dnsClientServiceState;

namespace {

// Start types a service can be given back: boot 0 to disabled 4.
constexpr uint32_t kHighestStartType = platform::SERVICE_DISABLED;

// Rejects any value above disabled (4), so a damaged "dns.ini" entry is never written as a start
// type. The hold left the service disabled, so the start type is given back before the service is
// started.
bool Restore(uint32_t startType, bool wasRunning) {
  if (startType > kHighestStartType) return false;
  ReviseServiceStartType(kDnsClientService, startType);
  if (wasRunning) DoStartSvc(kDnsClientService);
  return true;
}

}  // namespace

void HoldDnsClientService() {
  // A second hold would otherwise save the disabled, stopped state that the first hold set.
  if (dnsClientServiceState.held) return;  // already holds what it was before
  const std::string key = std::string(platform::kServicesKey) + "\\" + kDnsClientService;
  // The service manager keeps each service's start type as its "Start" value.
  const uint32_t startType = platform::RegGetDword(platform::Hive::LocalMachine, key, "Start")
                                 .value_or(platform::SERVICE_AUTO_START);
  platform::ServiceStatusProcess status;
  // Any state other than stopped or stopping counts as running, start-pending included. A failed
  // query counts as not running.
  const bool running = platform::QueryServiceStatusEx(kDnsClientService, &status) == 0 &&
                       status.dwCurrentState != platform::SERVICE_STOPPED &&
                       status.dwCurrentState != platform::SERVICE_STOP_PENDING;

  const std::string path = DnsIniPath();
  // Both writes must report 1, and reading the start type back must give the same number. Only
  // then is the service changed.
  const bool saved =
      platform::WritePrivateProfileString(kDnsIniServiceSection, kDnsIniStartTypeKey, std::to_string(startType),
                                          path) == 1 &&
      platform::WritePrivateProfileString(kDnsIniServiceSection, kDnsIniRunningKey, running ? "1" : "0", path) ==
          1 &&
      platform::GetPrivateProfileInt(kDnsIniServiceSection, kDnsIniStartTypeKey, -1, path) ==
          static_cast<int>(startType);
  if (!saved) {
    LogError("Dnscache state not saved to %s: the service is left as it is", path.c_str());
    return;
  }
  // Memory is set only after the file holds the state, so both restore paths see the same values.
  dnsClientServiceState = {true, startType, running};
  ReviseServiceStartType(kDnsClientService, platform::SERVICE_DISABLED);
  DoStopSvc(kDnsClientService);
}

void RestoreDnsClientService() {
  if (!dnsClientServiceState.held) return;
  Restore(dnsClientServiceState.startType, dnsClientServiceState.wasRunning);
  // Clearing the state makes a second restore do nothing.
  dnsClientServiceState = {};
}

void RestoreDnsClientServiceFromIni(const std::string& iniPath) {
  // -1 marks a missing key or section.
  const int startType = platform::GetPrivateProfileInt(kDnsIniServiceSection, kDnsIniStartTypeKey, -1, iniPath);
  if (startType < 0) return;
  // Only exactly 1 means it was running.
  const bool wasRunning = platform::GetPrivateProfileInt(kDnsIniServiceSection, kDnsIniRunningKey, 0, iniPath) == 1;
  // For example, a stored 7 is above 4, so it is logged and the service is not touched.
  if (!Restore(static_cast<uint32_t>(startType), wasRunning))
    LogError("dns.ini holds no usable Dnscache start type: %d", startType);
}
