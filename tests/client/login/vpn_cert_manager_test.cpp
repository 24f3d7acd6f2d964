#include "client/login/vpn_cert_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/http/certificate_store.h"
#include "login_test_support.h"
#include "platform/paths.h"
#include "support/login_gateway.h"

namespace {

namespace fs = std::filesystem;

class UserCertificates : public logintest::GatewaySuite {
 protected:
  static void SetUpTestSuite() { StartGateway(); }
  void SetUp() override {
    GatewaySuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(UserCertificateFolder());
    vpnCertManager.Release();
  }
  void TearDown() override {
    vpnCertManager.Release();
    GatewaySuite::TearDown();
  }
  void Put(const std::string& source, const std::string& name) {
    fs::copy_file(source, UserCertificateFolder() + name, fs::copy_options::overwrite_existing);
  }
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const ClientCertificate& c : vpnCertManager.Certificates()) names.push_back(UserCertificateDisplayName(c));
    return names;
  }
};

TEST_F(UserCertificates, OnlyCertificatesOfTheGatewaysIssuerAreKeptInFolderOrder) {
  Put(gateway_->ca().UserPem("bob"), "c-bob.pem");
  Put(gateway_->ca().ForeignPem("mallory"), "b-mallory.pem");
  Put(gateway_->ca().UserP12("alice"), "a-alice.p12");
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(vpnCertManager.GatewayCertificate().empty());
}

TEST_F(UserCertificates, AtMost512AreHeldAndARefillWithFewerLeavesTheRestEmpty) {
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "user-%03d.pem", i);
    Put(gateway_->ca().UserPem(i % 2 ? "bob" : "alice"), name);
  }
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(vpnCertManager.Count(), kMaxUserCertificates);
  ClientCertificate last;
  ASSERT_TRUE(vpnCertManager.Certificate(511, &last));
  EXPECT_EQ(UserCertificateDisplayName(last), "bob") << "slot 511 is the folder's 512th file";

  fs::remove_all(UserCertificateFolder());
  fs::create_directories(UserCertificateFolder());
  Put(gateway_->ca().UserPem("alice"), "only.pem");
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(vpnCertManager.Count(), 1u);
  ClientCertificate none;
  EXPECT_FALSE(vpnCertManager.Certificate(1, &none));
}

TEST_F(UserCertificates, AnUnreachableGatewayFailsAndKeepsTheListOfTheLastFill) {
  Put(gateway_->ca().UserPem("alice"), "alice.pem");
  ASSERT_EQ(vpnCertManager.InitCertContext(), 0);
  Put(gateway_->ca().UserPem("bob"), "bob.pem");
  ClientSettings.port = 1;  // nothing listens there: the connection is refused
  EXPECT_EQ(vpnCertManager.InitCertContext(), -1);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alice"}));
}

TEST_F(UserCertificates, AUserWithoutMatchingCertificatesHasAnEmptyListAndSuccess) {
  Put(gateway_->ca().ForeignPem("mallory"), "mallory.pem");
  EXPECT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_EQ(vpnCertManager.Count(), 0u);
}

TEST(LargeGatewayCertificate, AGatewayCertificateOfMoreThan2048BytesStillSelectsTheUsers) {
  testsupport::TempTree state;
  testsupport::LoginGateway gateway("{}", "", "\"extra_names\": 120");
  ASSERT_TRUE(gateway.ok());
  logintest::ResetLoginState(gateway.port());
  platform::SetStateRoot(state.path());
  fs::create_directories(UserCertificateFolder());
  fs::copy_file(gateway.ca().UserPem("alice"), UserCertificateFolder() + "alice.pem");
  EXPECT_EQ(vpnCertManager.InitCertContext(), 0);
  EXPECT_GT(vpnCertManager.GatewayCertificate().size(), 2048u);
  EXPECT_EQ(vpnCertManager.Count(), 1u);
  vpnCertManager.Release();
  platform::SetStateRoot("");
}

}  // namespace
