#pragma once
// Services as records of the registry store: HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>" with its start type "Start" and its
// current state "State" (a missing state reads as stopped). There are no service
// processes behind the records, so a start or stop takes effect at once, unless the
// record says that the service hangs in the pending state ("PendingStart" or
// "PendingStop" not 0), as a service that never finishes starting or stopping does.
// Results are Windows error numbers.
#include <cstdint>
#include <string_view>

namespace platform {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;

constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceDatabaseMissing = 1065;

struct ServiceStatusProcess {
  uint32_t dwServiceType = 0x10;  // own process
  uint32_t dwCurrentState = SERVICE_STOPPED;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
  uint32_t dwProcessId = 0;
  uint32_t dwServiceFlags = 0;
};

// The service manager: kErrorServiceDatabaseMissing when the store has no services.
uint32_t OpenSCManager();
// 0 when the service exists, else kErrorServiceDoesNotExist.
uint32_t OpenService(std::string_view name);
uint32_t QueryServiceStatusEx(std::string_view name, ServiceStatusProcess* status);
// Starts a stopped service (kErrorServiceAlreadyRunning otherwise; kErrorServiceDisabled
// when its start type is disabled).
uint32_t StartService(std::string_view name);
// Sends the stop control; status receives the state after it.
uint32_t ControlServiceStop(std::string_view name, ServiceStatusProcess* status);
// Changes only the start type.
uint32_t ChangeServiceStartType(std::string_view name, uint32_t startType);

}  // namespace platform
