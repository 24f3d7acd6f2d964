/*
 * Models the service manager on registry records under kServicesKey: each call checks that the
 * service's key exists, then reads or writes its "State" and "Start" values through the registry
 * helpers. A state or start type that is missing falls back to a default, so a bare key reads as a
 * stopped demand-start service. Start and stop set the final state at once, or stop at a pending
 * state when the record's flag asks for it. Every write failure is reported as kErrorAccessDenied.
 */
#include "platform/service_control.h"

#include <string>

#include "platform/registry.h"

namespace platform {

namespace {

// For a name "foo" this gives kServicesKey followed by "\foo".
std::string KeyOf(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

bool Exists(std::string_view name) {
  // The empty check comes first, so an empty name never counts as a service.
  return !name.empty() && RegKeyExists(Hive::LocalMachine, KeyOf(name));
}

uint32_t StateOf(std::string_view name) {
  return RegGetDword(Hive::LocalMachine, KeyOf(name), "State").value_or(SERVICE_STOPPED);
}

// A missing value reads as 0, so a flag is off unless the record sets it.
bool Flag(std::string_view name, const char* value) {
  return RegGetDword(Hive::LocalMachine, KeyOf(name), value).value_or(0) != 0;
}

uint32_t SetState(std::string_view name, uint32_t state) {
  // Any write error becomes kErrorAccessDenied, whatever the store reported.
  return RegSetDword(Hive::LocalMachine, KeyOf(name), "State", state) == kErrorSuccess
             ? 0
             : static_cast<uint32_t>(kErrorAccessDenied);
}

}  // namespace

uint32_t OpenSCManager() {
  return RegKeyExists(Hive::LocalMachine, kServicesKey) ? 0 : kErrorServiceDatabaseMissing;
}

uint32_t OpenService(std::string_view name) { return Exists(name) ? 0 : kErrorServiceDoesNotExist; }

uint32_t QueryServiceStatusEx(std::string_view name, ServiceStatusProcess* status) {
  if (!status) return kErrorInvalidParameter;
  if (!Exists(name)) return kErrorServiceDoesNotExist;
  *status = ServiceStatusProcess{};
  status->dwCurrentState = StateOf(name);
  return 0;
}

uint32_t StartService(std::string_view name) {
  if (!Exists(name)) return kErrorServiceDoesNotExist;
  // Any state but stopped, start pending and stop pending included, gives
  // kErrorServiceAlreadyRunning.
  if (StateOf(name) != SERVICE_STOPPED) return kErrorServiceAlreadyRunning;
  // A missing "Start" reads as demand start, so only an explicit disabled value blocks the start.
  if (RegGetDword(Hive::LocalMachine, KeyOf(name), "Start").value_or(SERVICE_DEMAND_START) ==
      SERVICE_DISABLED)
    return kErrorServiceDisabled;
  // With "PendingStart" set to 1 the state becomes SERVICE_START_PENDING (2) and stays there.
  return SetState(name, Flag(name, "PendingStart") ? SERVICE_START_PENDING : SERVICE_RUNNING);
}

uint32_t ControlServiceStop(std::string_view name, ServiceStatusProcess* status) {
  if (!Exists(name)) return kErrorServiceDoesNotExist;
  const uint32_t state = StateOf(name);
  if (state == SERVICE_STOPPED) return kErrorServiceNotActive;
  // Both a running and a start-pending service are stopped; with "PendingStop" not 0 the state
  // stays at SERVICE_STOP_PENDING.
  const uint32_t next = Flag(name, "PendingStop") ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
  const uint32_t rc = SetState(name, next);
  // When the write fails, status is left untouched.
  if (rc) return rc;
  if (status) {
    *status = ServiceStatusProcess{};
    status->dwCurrentState = next;
  }
  return 0;
}

uint32_t ChangeServiceStartType(std::string_view name, uint32_t startType) {
  if (!Exists(name)) return kErrorServiceDoesNotExist;
  // Only values above SERVICE_DISABLED (4) are refused, so 0 to 4 are all written.
  if (startType > SERVICE_DISABLED) return kErrorInvalidParameter;
  return RegSetDword(Hive::LocalMachine, KeyOf(name), "Start", startType) == kErrorSuccess
             ? 0
             : static_cast<uint32_t>(kErrorAccessDenied);
}

}  // namespace platform
