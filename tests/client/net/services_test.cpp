/*
 * Tests the service helpers (start type revision, start and stop) against a Dnscache entry seeded
 * in the registry store under a per-test state root. Each test reads back the entry's Start and
 * State values and the client log. The fixture points the store at a fresh temporary tree and
 * lowers serviceWaitLimitMs to 300 ms, so a wait that never ends gives up quickly; TearDown puts
 * back kServiceWaitLimitMs. Seed runs before an operation on kDnsClientService because, with no
 * service in the store, the service manager itself fails to open. The pending flags keep the
 * service in its pending state, which the timeout cases rely on.
 */
#include "client/net/services.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/thread.h"
#include "support/client_log.h"
#include "support/temp_tree.h"

using namespace platform;
using testsupport::ClientLog;
using testsupport::TempTree;

namespace {

// Key of the service the tests drive: Seed writes under it, and State() and StartType() read from
// it.
const std::string kKey = std::string(kServicesKey) + "\\Dnscache";

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStateRoot(state.path());
    // 300 ms keeps the timeout cases short. A test that needs a longer wait sets the limit itself.
    serviceWaitLimitMs = 300;
  }
  // serviceWaitLimitMs is a global, so leaving it lowered would also shorten the waits of later
  // suites.
  void TearDown() override { serviceWaitLimitMs = kServiceWaitLimitMs; }
  // PendingStart and PendingStop are written only when asked for, so an unrequested flag is absent
  // from the key rather than stored as 0.
  void Seed(uint32_t start, uint32_t state, bool pendingStart = false, bool pendingStop = false) {
    RegSetDword(Hive::LocalMachine, kKey, "Start", start);
    RegSetDword(Hive::LocalMachine, kKey, "State", state);
    if (pendingStart) RegSetDword(Hive::LocalMachine, kKey, "PendingStart", 1);
    if (pendingStop) RegSetDword(Hive::LocalMachine, kKey, "PendingStop", 1);
  }
  // A missing value reads as 0, so a vanished key makes the comparisons fail instead of throwing.
  static uint32_t State() { return RegGetDword(Hive::LocalMachine, kKey, "State").value_or(0); }
  static uint32_t StartType() { return RegGetDword(Hive::LocalMachine, kKey, "Start").value_or(0); }
  TempTree state;
  TempTree logs;
};

// The start type is restored before the start because a disabled service refuses to start, as the
// failure test below shows with 1058. The empty log shows that a stop from running and a start
// from stopped both log nothing.
TEST_F(Services, SessionDisablesAndStopsThenRestoresAndStarts) {
  Seed(SERVICE_AUTO_START, SERVICE_RUNNING);
  ClientLog log(logs);
  ReviseServiceStartType(kDnsClientService, SERVICE_DISABLED);
  DoStopSvc(kDnsClientService);
  EXPECT_EQ(StartType(), SERVICE_DISABLED);
  EXPECT_EQ(State(), SERVICE_STOPPED);

  ReviseServiceStartType(kDnsClientService, SERVICE_AUTO_START);
  DoStartSvc(kDnsClientService);
  EXPECT_EQ(StartType(), SERVICE_AUTO_START);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_EQ(log.Text(), "");
}

// Starting a running service is refused with a log line, and State stays at running.
TEST_F(Services, StartingARunningServiceChangesNothing) {
  Seed(SERVICE_AUTO_START, SERVICE_RUNNING);
  ClientLog log(logs);
  DoStartSvc(kDnsClientService);
  EXPECT_TRUE(log.Contains("Cannot start the service because it is already running"));
  EXPECT_EQ(State(), SERVICE_RUNNING);
}

TEST_F(Services, StoppingAStoppedServiceSaysSo) {
  Seed(SERVICE_DISABLED, SERVICE_STOPPED);
  ClientLog log(logs);
  DoStopSvc(kDnsClientService);
  EXPECT_TRUE(log.Contains("Service is already stopped."));
}

// A service that is stopping already is waited for; it stops after a while.
TEST_F(Services, AServiceThatIsAlreadyStoppingIsWaitedFor) {
  // Each case gets a fresh store and log. A thread flips State to stopped 150 ms into the
  // operation, so the operation has to wait for that.
  struct Case {
    const char* what;
    void (*op)(std::string_view);
    uint32_t stateAfter;
    const char* logged;  // the whole log
  } cases[] = {
      {"stop: it stopped", DoStopSvc, SERVICE_STOPPED, "Service stopped successfully."},
      {"start: started once it stopped", DoStartSvc, SERVICE_RUNNING, ""},
  };
  // Under the fixture's 300 ms limit the flip at 150 ms would leave little margin. The full limit
  // keeps these waits from timing out.
  serviceWaitLimitMs = kServiceWaitLimitMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree caseState, caseLogs;
    // A fresh root per case stops one case's State value from carrying over into the next.
    SetStateRoot(caseState.path());
    Seed(SERVICE_AUTO_START, SERVICE_STOP_PENDING);
    ClientLog log(caseLogs);
    // The thread captures nothing: it writes to the same global store that the operation polls.
    std::thread stopper([] {
      SleepMs(150);
      RegSetDword(Hive::LocalMachine, kKey, "State", SERVICE_STOPPED);
    });
    // A stop ends once the state reads stopped. A start first waits for the stop to finish and
    // then starts, ending at running.
    c.op(kDnsClientService);
    stopper.join();
    EXPECT_EQ(State(), c.stateAfter);
    const std::string text = log.Text();
    // An empty expected text demands an empty log. Otherwise the message must sit on a line of its
    // own, directly after the prefix's closing bracket and before CRLF, and no timeout may have
    // been logged.
    if (*c.logged == '\0') {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(std::string("]") + c.logged + "\r\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("Time out"), std::string::npos) << text;
    }
  }
}

TEST_F(Services, WaitsGiveUpAfterTheLimit) {
  struct Case {
    const char* what;
    uint32_t state;
    bool pendingStart, pendingStop;
    void (*op)(std::string_view);
    const char* message;
    uint32_t stateAfter;
  } cases[] = {
      {"start stays pending", SERVICE_STOPPED, true, false, DoStartSvc,
       "Time out waiting for service to start", SERVICE_START_PENDING},
      {"stop stays pending", SERVICE_RUNNING, false, true, DoStopSvc,
       "Time out waiting for service to stop", SERVICE_STOP_PENDING},
      {"already stopping, never stops (stop)", SERVICE_STOP_PENDING, false, false, DoStopSvc,
       "Time out waiting for service to stop", SERVICE_STOP_PENDING},
      {"already stopping, never stops (start)", SERVICE_STOP_PENDING, false, false, DoStartSvc,
       "Time out waiting for service to stop", SERVICE_STOP_PENDING},
  };
  // Nothing changes State here, so each wait runs to the 300 ms fixture limit and the state is
  // left where the seed put it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree caseState, caseLogs;
    SetStateRoot(caseState.path());
    Seed(SERVICE_AUTO_START, c.state, c.pendingStart, c.pendingStop);
    ClientLog log(caseLogs);
    c.op(kDnsClientService);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    EXPECT_EQ(State(), c.stateAfter);
  }
}

// Returns the CPU time of the calling thread only, in milliseconds, so time spent sleeping does
// not count. For example, 1 s and 500000000 ns gives 1500.0.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// The pending start never completes, so DoStartSvc waits out the whole 1000 ms limit set below.
TEST_F(Services, WaitingDoesNotKeepTheProcessorBusy) {
  Seed(SERVICE_AUTO_START, SERVICE_STOPPED, true, false);
  serviceWaitLimitMs = 1000;
  const double before = ThreadCpuMs();
  DoStartSvc(kDnsClientService);
  const double used = ThreadCpuMs() - before;
  // Querying without a pause would use nearly the whole second.
  EXPECT_LT(used, 500.0);
}

// The first call runs with an empty store and fails at opening the service manager. After seeding,
// the calls on an unknown name fail at opening the service, each tagged with the name of its
// function. The codes are compared exactly as they are printed.
TEST_F(Services, FailuresAreLoggedWithTheirCodes) {
  ClientLog log(logs);
  DoStartSvc(kDnsClientService);
  EXPECT_TRUE(log.Contains("OpenSCManager failed: 1065")) << "no services in the store";

  Seed(SERVICE_DISABLED, SERVICE_STOPPED);
  DoStartSvc("NoSuchService");
  DoStopSvc("NoSuchService");
  ReviseServiceStartType("NoSuchService", SERVICE_DISABLED);
  EXPECT_TRUE(log.Contains("DoStartSvc OpenService failed: 1060"));
  EXPECT_TRUE(log.Contains("DoStopSvc OpenService failed: 1060"));
  EXPECT_TRUE(log.Contains("ReviseServiceStartType OpenService failed: 1060"));

  DoStartSvc(kDnsClientService);
  EXPECT_TRUE(log.Contains("StartService failed: 1058")) << "a disabled service does not start";
  EXPECT_EQ(State(), SERVICE_STOPPED);

  // 9 is rejected as a start type, and the failed call leaves the disabled start type that Seed
  // wrote.
  ReviseServiceStartType(kDnsClientService, 9);
  EXPECT_TRUE(log.Contains("ChangeServiceConfig failed: 87"));
  EXPECT_EQ(StartType(), SERVICE_DISABLED);
}

}  // namespace
