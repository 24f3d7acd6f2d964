/*
 * Drives the login chain against a simulated gateway started once per suite. Each table row
 * scripts the gateway's reply per endpoint and what the login window answers for each step it is
 * asked about. The row then checks the chain's result, the steps asked, the endpoints the gateway
 * saw and the session id left behind. Steps are single bits (1 account, 2 hardware, 4 certificate,
 * 8 usb key, 16 sms, 32 password change, 64 kick out). The relogin chain runs with no window and
 * returns the step that still needs the user rather than asking. Scripts and events are kept per
 * row by draining the gateway's events before and after each run.
 */
#include "client/login/auth_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/http/certificate_store.h"
#include "login_test_support.h"
#include "platform/paths.h"
#include "support/login_gateway.h"

namespace {

using testsupport::JsonText;

// What the login window answers for a step in one row of the table.
struct Answer {
  // A result of 0 goes on, a negative one ends the chain with that value, and a positive one names
  // the next step, as the row where sms answers 4 shows.
  int32_t result = 0;
  const char* certificate = nullptr;  // a user of the test authority, or none
  bool kickOut = false;
};

// firstStep 0 asks nothing and returns 0. A negative firstStep is returned as it is, with no
// window and no request.
struct Row {
  const char* name;
  int32_t firstStep;
  std::map<std::string, std::string> script;  // endpoint -> one scripted reply
  std::map<int32_t, Answer> answers;
  int32_t result;
  std::vector<int32_t> asked;                 // the steps the window was asked about
  std::vector<std::string> requests;          // the endpoints the gateway saw, in order
};

// A reply with a new session whose location is the result page ends the chain with 0.
constexpr char kDone[] = R"({"session": "new", "location": "/sslvpn/sslvpn_simple_res.html"})";
// Here the location names a further page that sets the next step: sslvpn_band_hard_info gives 2,
// sslvpn_usbkey 4, sslvpn_message 16 and change_password 32.
std::string Next(const char* word) {
  return std::string(R"({"session": "new", "location": "/sslvpn/)") + word + R"(.html"})";
}

class AuthChain : public logintest::GatewaySuite {
 protected:
  static void SetUpTestSuite() { StartGateway(R"({"accounts": {"alice": {"password": "secret"}}})"); }
  void SetUp() override {
    GatewaySuite::SetUp();
    // SetUp stops here if the base fixture failed, since the gateway is then unusable.
    if (HasFatalFailure()) return;
    platform::SetSysfsRoot(sysfs_.path());
    logintest::AddAdapter(sysfs_.path(), "eth0", 2, logintest::kAdapterMac, "up", true);
    std::filesystem::create_directories(UserCertificateFolder());
    // Bob's certificate in the user folder is what the certificate step uses when the window
    // chooses none.
    std::filesystem::copy_file(gateway_->ca().UserPem("bob"), UserCertificateFolder() + "bob.pem");
  }
  void TearDown() override {
    GatewaySuite::TearDown();
    platform::SetSysfsRoot("");
  }

  // The login endpoints the gateway answered since the last call, in order.
  std::vector<std::string> Requests() {
    auto& sim = gateway_->sim();
    sim.Command(R"({"cmd": "login_sessions"})");  // every earlier event is read by now
    std::vector<std::string> paths;
    while (auto e = sim.WaitEvent("login", std::chrono::milliseconds(0))) paths.push_back(JsonText(e.get(), "path"));
    return paths;
  }

  int32_t Run(const Row& row, std::vector<int32_t>* asked) {
    // Each scripted reply is wrapped as a one-element array, so it is used for one request.
    for (const auto& [path, reply] : row.script) gateway_->Script(path, "[" + reply + "]");
    // This drains earlier events so that the Requests call after the run sees only this row's
    // endpoints.
    Requests();
    CollectAuthInput collect = [&](int32_t step, AuthInput& input) {
      asked->push_back(step);
      auto it = row.answers.find(step);
      // A step with no answer in the row gets the defaults: result 0, no certificate, no kick out.
      Answer a = it == row.answers.end() ? Answer{} : it->second;
      if (a.certificate) {
        EXPECT_TRUE(input.certificate.Load(gateway_->ca().UserPem(a.certificate)));
      }
      input.kickOut = a.kickOut;
      return a.result;
    };
    return RunAuthChain(row.firstStep, collect);
  }

  testsupport::TempTree sysfs_;
};


TEST_F(AuthChain, WalksTheGatewaysStepsToTheEndOrTheFirstFailure) {
  const Row rows[] = {
      {"account", 1, {{"/", kDone}}, {}, 0, {1}, {"/"}},
      {"account then hardware", 1, {{"/", Next("sslvpn_band_hard_info")}, {"/verify", kDone}}, {}, 0, {1, 2},
       {"/", "/verify"}},
      {"account then certificate", 1, {{"/", Next("sslvpn_usbkey")}}, {{4, {0, "alice"}}}, 0, {1, 4},
       {"/", "/certLogin"}},
      {"account then sms", 1, {{"/", Next("sslvpn_message")}}, {{16, {0}}}, 0, {1, 16}, {"/"}},
      {"sms names the certificate", 1, {{"/", Next("sslvpn_message")}}, {{16, {4}}, {4, {0, "alice"}}}, 0,
       {1, 16, 4}, {"/", "/certLogin"}},
      {"sms window cancelled", 1, {{"/", Next("sslvpn_message")}}, {{16, {-1}}}, -1, {1, 16}, {"/"}},
      {"change password", 1, {{"/", Next("change_password")}}, {{32, {0}}}, 32, {1, 32}, {"/"}},
      {"kick out, yes", 1, {{"/", R"({"errcode": 22})"}}, {{64, {0, nullptr, true}}}, 0, {1, 64},
       {"/", "/kick_other_user/"}},
      {"kick out, no", 1, {{"/", R"({"errcode": 22})"}}, {{64, {0, nullptr, false}}}, -1, {1, 64}, {"/"}},
      {"kick out names the hardware", 1, {{"/", R"({"errcode": 22})"}, {"/kick_other_user/", Next("sslvpn_band_hard_info")}},
       {{64, {0, nullptr, true}}}, 0, {1, 64, 2}, {"/", "/kick_other_user/", "/verify"}},
      {"refused", 1, {{"/", R"({"errcode": 2})"}}, {}, -2, {1}, {"/"}},
      {"account input declined", 1, {}, {{1, {-1}}}, -1, {1}, {}},
      {"chosen certificate", 4, {}, {{4, {0, "alice"}}}, 0, {4}, {"/certLogin"}},
      {"no certificate chosen: the folder's", 4, {}, {}, 0, {4}, {"/certLogin"}},
      {"usb key", 8, {}, {{8, {0, "alice"}}}, 0, {8}, {"/certLogin"}},
      {"usb key missing", 8, {}, {}, -2, {8}, {"/certLogin"}},
      {"nothing to do", 0, {}, {}, 0, {}, {}},
      {"a failure handed in", -2, {}, {}, -2, {}, {}},
      {"a step that names nothing", 3, {}, {}, -1, {3}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All zeros before each row, so a row that logs in must show a fresh 32-character id.
    std::strcpy(ClientSettings.sessionId, "00000000000000000000000000000000");
    std::vector<int32_t> asked;
    EXPECT_EQ(Run(row, &asked), row.result);
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(Requests(), row.requests);
    std::string id = ClientSettings.sessionId;
    if (row.result == 0 && !row.requests.empty()) {
      EXPECT_EQ(id.size(), 32u);
      EXPECT_NE(id, "00000000000000000000000000000000");
    }
    // Every byte must be zero, not just the first.
    if (row.result < 0) {
      // Forgotten on this side: no id, and no cookie that would still name it.
      for (char c : ClientSettings.sessionId) ASSERT_EQ(c, '\0');
    }
    if (row.result == 32) {
      EXPECT_EQ(id.size(), 32u) << "the change leaves the account step's session";
    }
  }
}

// After a success and then a refusal, the next request to the gateway must carry no cookie naming
// the old session.
TEST_F(AuthChain, AFailedLoginSendsNoSessionCookieAfterwards) {
  Row login{"account", 1, {{"/", kDone}}, {}, 0, {1}, {"/"}};
  std::vector<int32_t> asked;
  ASSERT_EQ(Run(login, &asked), 0);
  Row refused{"refused", 1, {{"/", R"({"errcode": 2})"}}, {}, -2, {1}, {"/"}};
  ASSERT_EQ(Run(refused, &asked), -2);
  // This drains the runs' events so that the wait below finds the KickOut request itself.
  Requests();
  KickOut();  // any later request to the gateway
  testsupport::Json request = gateway_->sim().WaitRequest("/kick_other_user/");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(testsupport::RequestHeader(request.get(), "Cookie").find("Quorix_SSLID"), std::string::npos);
}

class ReloginChain : public AuthChain {};

// Relogin uses alice's certificate and asks no window. Errcodes 2 and 3 give -2 and errcode 5
// gives -1. Steps needing the user return their bit, and a reply without a session gives -1.
TEST_F(ReloginChain, TakesTheStepsThatNeedNobodyAndTellsAWrongPasswordApart) {
  ClientCertificate alice;
  ASSERT_TRUE(alice.Load(gateway_->ca().UserPem("alice")));
  const struct {
    const char* name;
    std::map<std::string, std::string> script;
    int32_t result;
    std::vector<std::string> requests;
  } rows[] = {
      {"account", {{"/", kDone}}, 0, {"/"}},
      {"account and hardware", {{"/", Next("sslvpn_band_hard_info")}, {"/verify", kDone}}, 0, {"/", "/verify"}},
      {"account, hardware and certificate",
       {{"/", Next("sslvpn_band_hard_info")}, {"/verify", Next("sslvpn_usbkey")}},
       0,
       {"/", "/verify", "/certLogin"}},
      {"wrong password", {{"/", R"({"errcode": 2})"}}, -2, {"/"}},
      {"wrong account or password", {{"/", R"({"errcode": 3})"}}, -2, {"/"}},
      {"another refusal", {{"/", R"({"errcode": 5})"}}, -1, {"/"}},
      {"logged in elsewhere needs the user", {{"/", R"({"errcode": 22})"}}, 64, {"/"}},
      {"sms needs the user", {{"/", Next("sslvpn_message")}}, 16, {"/"}},
      {"no session id", {{"/", R"({"location": "/sslvpn/sslvpn_simple_res.html"})"}}, -1, {"/"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [path, reply] : row.script) gateway_->Script(path, "[" + reply + "]");
    Requests();
    EXPECT_EQ(RunReloginChain(&alice), row.result);
    EXPECT_EQ(Requests(), row.requests);
  }
}

}  // namespace
