/*
 * Starts a named service, stops it, or changes its start type through the platform's
 * service-control layer. Each operation logs every failure and returns nothing. Each one opens the
 * manager and then the service before it acts. The start and stop paths poll the status, pausing
 * between queries, until the wanted state is reached, some other state appears, or
 * serviceWaitLimitMs has passed.
 */
#include "client/net/services.h"

#include "client/core/log.h"
#include "platform/service_control.h"
#include "platform/thread.h"

using namespace platform;

// Read by OverLimit on every poll, so a change takes effect at the next check.
uint32_t serviceWaitLimitMs = kServiceWaitLimitMs;

namespace {

bool OpenManager() {
  const uint32_t rc = OpenSCManager();
  if (rc) LogError("OpenSCManager failed: %d", static_cast<int>(rc));
  // The platform calls return 0 on success and an error code otherwise; these helpers turn that
  // into true on success and log the code.
  return rc == 0;
}

bool Query(std::string_view name, ServiceStatusProcess* status) {
  const uint32_t rc = QueryServiceStatusEx(name, status);
  if (rc) LogError("QueryServiceStatusEx failed: %d", static_cast<int>(rc));
  return rc == 0;
}

// Example: with the 10000 ms limit, a wait begun at tick 5000 gives up at the first check past
// tick 15000.
bool OverLimit(uint64_t start) { return TickCount64() - start > serviceWaitLimitMs; }

// The next query of a wait comes after a short pause rather than at once, so a wait
// does not keep a core busy for its whole limit.
bool QueryAgain(std::string_view name, ServiceStatusProcess* status) {
  SleepMs(kServicePollPauseMs);
  return Query(name, status);
}

}  // namespace

void DoStartSvc(std::string_view name) {
  if (!OpenManager()) return;
  if (const uint32_t rc = OpenService(name)) {
    LogError("DoStartSvc OpenService failed: %d", static_cast<int>(rc));
    return;
  }
  ServiceStatusProcess status;
  if (!Query(name, &status)) return;
  // Only a stopped or stopping service is started. Any other state, start pending included, is
  // logged and left alone.
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
    LogError("Cannot start the service because it is already running");
    return;
  }
  uint64_t start = TickCount64();
  // A stopping service is waited on first, and the start follows only once it reports stopped.
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    if (!QueryAgain(name, &status)) return;
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    if (OverLimit(start)) {
      LogError("Time out waiting for service to stop");
      return;
    }
  }
  if (const uint32_t rc = StartService(name)) {
    LogError("StartService failed: %d", static_cast<int>(rc));
    return;
  }
  if (!Query(name, &status)) return;
  // The start wait has its own clock, begun after StartService has returned and the first status
  // has been read.
  start = TickCount64();
  // If the state right after the start is anything other than start pending, running included, the
  // function ends without waiting.
  if (status.dwCurrentState != SERVICE_START_PENDING) return;
  for (;;) {
    if (!QueryAgain(name, &status)) return;
    if (status.dwCurrentState == SERVICE_RUNNING) return;
    if (OverLimit(start)) {
      LogError("Time out waiting for service to start");
      return;
    }
    // Any state other than running or start pending, such as stopped after a failed start, ends
    // the wait without a log.
    if (status.dwCurrentState != SERVICE_START_PENDING) return;
  }
}

void DoStopSvc(std::string_view name) {
  const uint64_t start = TickCount64();  // one start for both waits
  if (!OpenManager()) return;
  if (const uint32_t rc = OpenService(name)) {
    LogError("DoStopSvc OpenService failed: %d", static_cast<int>(rc));
    return;
  }
  ServiceStatusProcess status;
  if (!Query(name, &status)) return;
  if (status.dwCurrentState == SERVICE_STOPPED) {
    LogError("Service is already stopped.");
    return;
  }
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    if (!QueryAgain(name, &status)) return;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      LogError("Service stopped successfully.");
      return;
    }
    if (OverLimit(start)) {
      LogError("Time out waiting for service to stop");
      return;
    }
  }
  // Sent only when the service is not stopping on its own. status receives the state the control
  // returns, and the next loop tests it.
  if (const uint32_t rc = ControlServiceStop(name, &status)) {
    LogError("ControlService failed: %d", static_cast<int>(rc));
    return;
  }
  // Begins from the state reported by the stop control, so a service that already stopped ends the
  // wait at once.
  while (status.dwCurrentState != SERVICE_STOPPED) {
    if (!QueryAgain(name, &status)) return;
    if (status.dwCurrentState == SERVICE_STOPPED) return;
    if (OverLimit(start)) {
      LogError("Time out waiting for service to stop");
      return;
    }
  }
}

void ReviseServiceStartType(std::string_view name, uint32_t startType) {
  if (!OpenManager()) return;
  if (const uint32_t rc = OpenService(name)) {
    LogError("ReviseServiceStartType OpenService failed: %d", static_cast<int>(rc));
    return;
  }
  if (const uint32_t rc = ChangeServiceStartType(name, startType))
    LogError("ChangeServiceConfig failed: %d", static_cast<int>(rc));
}
