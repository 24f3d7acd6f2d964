/*
 * Tests how a VPN session takes over the Dnscache service and gives it back. HoldDnsClientService
 * saves the start type and state, then disables and stops the service; RestoreDnsClientService
 * puts the saved values back. The saved state also goes to dns.ini in the working folder, so
 * RestoreDnsFromIni can restore it after the in-memory state is lost. A dns.ini that cannot be
 * written stops the hold. The fixture points the state root and working directory at temporary
 * trees and shortens the service wait; TearDown clears the in-memory state.
 */
#include "client/net/dns_client_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/net/physical_dns.h"
#include "client/net/services.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "support/client_log.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"
#include "support/test_names.h"

using namespace platform;

namespace {

const std::string kKey = std::string(kServicesKey) + "\\Dnscache";

class DnsClientService : public ::testing::Test {
 protected:
  void SetUp() override {
    SetStateRoot(state.path());
    // A 300 ms limit keeps service waits short; TearDown restores the default.
    serviceWaitLimitMs = 300;
    ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  }
  void TearDown() override {
    dnsClientServiceState = {};
    serviceWaitLimitMs = kServiceWaitLimitMs;
  }
  // Writes the start type and state straight into the service's registry key.
  static void Seed(uint32_t start, uint32_t state) {
    RegSetDword(Hive::LocalMachine, kKey, "Start", start);
    RegSetDword(Hive::LocalMachine, kKey, "State", state);
  }
  // A missing value reads as 0.
  static uint32_t StartType() { return RegGetDword(Hive::LocalMachine, kKey, "Start").value_or(0); }
  static uint32_t State() { return RegGetDword(Hive::LocalMachine, kKey, "State").value_or(0); }

  testsupport::TempTree state, folder;
  testsupport::ClientLog log{folder};
  testsupport::KeptWorkingDirectory cwd;
};

struct Before {
  uint32_t startType;
  uint32_t state;
};

class ServiceBefore : public DnsClientService, public ::testing::WithParamInterface<Before> {};

TEST_P(ServiceBefore, SessionDisablesAndStopsItThenGivesBackWhatItHad) {
  Seed(GetParam().startType, GetParam().state);
  HoldDnsClientService();
  EXPECT_EQ(StartType(), SERVICE_DISABLED);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  RestoreDnsClientService();
  EXPECT_EQ(StartType(), GetParam().startType);
  EXPECT_EQ(State(), GetParam().state);
}

TEST_P(ServiceBefore, RunWithoutTeardownIsGivenBackFromDnsIni) {
  Seed(GetParam().startType, GetParam().state);
  HoldDnsClientService();
  dnsClientServiceState = {};  // the run's memory is gone
  RestoreDnsFromIni();
  EXPECT_EQ(StartType(), GetParam().startType);
  EXPECT_EQ(State(), GetParam().state);
  // Restoring from the file also deletes it.
  EXPECT_FALSE(testsupport::FileExists(folder.File("dns.ini")));
}

// Each start type appears, and demand start both running and stopped, so start type and state are
// checked to come back independently.
INSTANTIATE_TEST_SUITE_P(StartTypes, ServiceBefore,
                         ::testing::Values(Before{SERVICE_AUTO_START, SERVICE_RUNNING},
                                           Before{SERVICE_DEMAND_START, SERVICE_STOPPED},
                                           Before{SERVICE_DEMAND_START, SERVICE_RUNNING},
                                           Before{SERVICE_DISABLED, SERVICE_STOPPED}),
                         [](const auto& info) {
                           return testsupport::CaseName({"StartType", std::to_string(info.param.startType),
                                                         "State", std::to_string(info.param.state)});
                         });

TEST_F(DnsClientService, ServiceIsLeftAloneWhenDnsIniCannotTakeItsState) {
  Seed(SERVICE_AUTO_START, SERVICE_RUNNING);
  // A directory named dns.ini makes the file impossible to write.
  ASSERT_EQ(::mkdir(folder.File("dns.ini").c_str(), 0755), 0);
  HoldDnsClientService();
  EXPECT_EQ(StartType(), SERVICE_AUTO_START);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_TRUE(log.Contains("Dnscache state not saved")) << log.Text();
  RestoreDnsClientService();  // nothing held, nothing changed
  EXPECT_EQ(StartType(), SERVICE_AUTO_START);
}

TEST_F(DnsClientService, SecondHoldKeepsTheFirstState) {
  Seed(SERVICE_DEMAND_START, SERVICE_RUNNING);
  HoldDnsClientService();
  HoldDnsClientService();  // must not take "disabled" for the state to go back to
  RestoreDnsClientService();
  EXPECT_EQ(StartType(), SERVICE_DEMAND_START);
  EXPECT_EQ(State(), SERVICE_RUNNING);
}

}  // namespace
