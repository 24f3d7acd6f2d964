/*
 * Tests the gateway calls around account login: user attributes, SMS code request and check,
 * password level and password change. The suite shares one simulated gateway, started once with
 * account alice and password secret. Script queues a single reply for a path, and CookieOfNext
 * waits for the simulator's next logged request on a path and returns its Cookie header. Client
 * log output goes into a temp tree so messages can be checked.
 */
#include "client/login/sms_and_password.h"

#include <gtest/gtest.h>

#include <string>

#include "login_test_support.h"
#include "support/client_log.h"
#include "support/login_gateway.h"

namespace {

class SmsAndPassword : public logintest::GatewaySuite {
 protected:
  static void SetUpTestSuite() { StartGateway(R"({"accounts": {"alice": {"password": "secret"}}})"); }
  // Wraps the reply in a one-element array, the form the simulator queues.
  void Script(const std::string& path, const std::string& reply) { gateway_->Script(path, "[" + reply + "]"); }
  std::string CookieOfNext(const std::string& path) {
    testsupport::Json request = gateway_->sim().WaitRequest(path);
    // A marker text on no request, so a following find for the cookie fails visibly.
    return request ? testsupport::RequestHeader(request.get(), "Cookie") : "<no request>";
  }

  testsupport::TempTree logs_;
  testsupport::ClientLog log_{logs_};
};


// Type 0 succeeds. The value is cut to its first 16 characters (19 given, "0123456789abcdef"
// kept), and a missing retryTime becomes 60. Keys ignore case. A negative type is returned as the
// result and nothing is written. A missing or non-numeric type, a non-JSON body or a 5120-byte
// body give -1, also leaving both fields untouched.
TEST_F(SmsAndPassword, UserAttributesGiveThePhoneNumberAndTheResendDelay) {
  const struct {
    const char* name;
    const char* reply;
    int32_t result;
    const char16_t* phone;  // after the call; it starts as "keep"
    uint32_t retry;         // after the call; it starts as 7
  } cases[] = {
      {"both", R"({"json": {"type": 0, "value": "13912345678", "retryTime": 45}})", 0, u"13912345678", 45},
      {"no delay: 60", R"({"json": {"type": 0, "value": "139"}})", 0, u"139", 60},
      {"a long number is cut", R"({"json": {"type": 0, "value": "0123456789abcdefXYZ"}})", 0, u"0123456789abcdef",
       60},
      {"no number keeps the buffer", R"({"json": {"TYPE": 1, "retrytime": 30}})", 0, u"keep", 30},
      {"refused", R"({"json": {"type": -4, "value": "139"}})", -4, u"keep", 7},
      {"no type", R"({"json": {"value": "139"}})", -1, u"keep", 7},
      {"a type that is no number", R"({"json": {"type": "0"}})", -1, u"keep", 7},
      {"not json", R"({"body": "<html>"})", -1, u"keep", 7},
      {"chunked", R"({"json": {"type": 0, "value": "135"}, "chunked": true})", 0, u"135", 60},
      {"too large", R"({"body_size": 5120})", -1, u"keep", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("/virtualRequest/user_attr", c.reply);
    char16_t phone[18] = u"keep";
    ClientSettings.smsRetryTime = 7;
    EXPECT_EQ(GetUserAttr("127.0.0.1", ClientSettings.port, phone), c.result);
    EXPECT_EQ(std::u16string(phone), c.phone);
    EXPECT_EQ(ClientSettings.smsRetryTime, c.retry);
  }
}

// The SMS request carries the session cookie from the account login. SMSAuth posts the typed code
// as vCode, and on success overwrites the same buffer with the next page path. The next step is
// chosen from the gateway's value: the usb-key page gives AUTH_CERT, the hardware page
// AUTH_HARD_INFO, and a nonzero type is returned as is.
TEST_F(SmsAndPassword, TheSmsCodeIsRequestedAndOnlyTheGatewaysAnswerIsJudged) {
  ASSERT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_DONE);
  std::string session = ClientSettings.sessionId;
  EXPECT_EQ(RequestSmsCode("127.0.0.1", ClientSettings.port), 0);
  EXPECT_NE(CookieOfNext("/virtualRequest/AUTH_CODE").find("Quorix_SSLID=" + session), std::string::npos);

  // One buffer serves as input for the typed code and output for the page path.
  char16_t code[2084] = u"246810";
  EXPECT_EQ(SMSAuth("127.0.0.1", ClientSettings.port, code), AUTH_DONE);
  EXPECT_EQ(gateway_->NextRequestBody("/virtualRequest/AUTH_CODE"), "vCode=246810");
  EXPECT_EQ(std::u16string(code), u"/sslvpn/sslvpn_simple_res.html");

  const struct {
    const char* name;
    const char16_t* typed;
    const char* reply;
    int32_t result;
  } cases[] = {
      {"usb key next", u"1", R"({"json": {"type": 0, "value": "sslvpn_usbkey"}})", AUTH_CERT},
      {"hardware next", u"1", R"({"json": {"type": 0, "value": "/sslvpn_band_hard_info"}})", AUTH_HARD_INFO},
      {"no resource", u"1", R"({"json": {"type": 23, "value": "sslvpn_simple_res"}})", 23},
      {"refused", u"1", R"({"json": {"type": -7}})", -7},
      // The typed text names a step, the gateway's answer does not: no success.
      {"no value", u"sslvpn_simple_res", R"({"json": {"type": 0}})", -1},
      {"a value that is no text", u"sslvpn_simple_res", R"({"json": {"type": 0, "value": 0}})", -1},
      {"an unknown page", u"1", R"({"json": {"type": 0, "value": "/sslvpn/login.html"}})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("/virtualRequest/AUTH_CODE", c.reply);
    std::u16string typed = c.typed;
    std::copy(typed.begin(), typed.end() + 1, code);
    EXPECT_EQ(SMSAuth("127.0.0.1", ClientSettings.port, code), c.result);
  }
  // An empty typed code yields -1.
  code[0] = u'\0';
  EXPECT_EQ(SMSAuth("127.0.0.1", ClientSettings.port, code), -1);
}

// The level is the value's leading integer after leading blanks (" 3 strong" gives 3). Text with
// no number, a missing value, a nonzero type or a non-JSON body all give 0. Only the type-5 row
// logs a failure. Each request must be a POST.
TEST_F(SmsAndPassword, ThePasswordLevelIsTheLeadingNumberOfTheValue) {
  const struct {
    const char* reply;
    int32_t level;
    bool logged;
  } cases[] = {
      {R"({"json": {"type": 0, "value": "2"}})", 2, false},
      {R"({"json": {"type": 0, "value": " 3 strong"}})", 3, false},
      {R"({"json": {"type": 0, "value": "none"}})", 0, false},
      {R"({"json": {"type": 0}})", 0, false},
      {R"({"json": {"type": 5}})", 0, true},
      {R"({"body": "not json"})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Script("/virtualRequest/key_level", c.reply);
    EXPECT_EQ(RequestPasswordLevel(), c.level);
    testsupport::Json request = gateway_->sim().WaitRequest("/virtualRequest/key_level");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(testsupport::JsonText(request.get(), "method"), "POST");
  }
  EXPECT_TRUE(log_.Contains("Request password level failed, type is 5"));
}

// UpdatePassword posts old_passwd and new_passwd as a form, with é sent as its two UTF-8 bytes.
// Afterwards the client sends the session cookie as "deleted", whether the gateway accepted the
// change or not. An empty old password gives -1.
TEST_F(SmsAndPassword, APasswordChangeEndsTheSessionOnThisSideWhateverItsOutcome) {
  ASSERT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_DONE);
  EXPECT_EQ(UpdatePassword(u"secret", u"n\u00e9w pass"), 0);
  EXPECT_EQ(gateway_->NextRequestBody("/update_passwd/"), "old_passwd=secret&new_passwd=n\xc3\xa9w pass");
  // The next request carries the session cookie "deleted".
  EXPECT_EQ(RequestPasswordLevel(), 2);
  EXPECT_NE(CookieOfNext("/virtualRequest/key_level").find("Quorix_SSLID=deleted"), std::string::npos);

  const struct {
    const char* reply;
    int32_t result;
  } cases[] = {
      {R"({"json": {"type": 3}})", -1},
      {R"({"body": "<html>"})", -1},
      {R"({"json": {"value": "x"}})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Logs in again each round, because the previous change cleared the session on this side.
    ASSERT_EQ(AccountAuth(u"alice", u"n\u00e9w pass", {}, {}), AUTH_DONE);
    Script("/update_passwd/", c.reply);
    EXPECT_EQ(UpdatePassword(u"n\u00e9w pass", u"other"), c.result);
    RequestPasswordLevel();
    // Consumes the logged password-change request so it is not left for later waits.
    gateway_->sim().WaitRequest("/update_passwd/");
    EXPECT_NE(CookieOfNext("/virtualRequest/key_level").find("Quorix_SSLID=deleted"), std::string::npos);
  }
  EXPECT_EQ(UpdatePassword(u"", u"x"), -1);
}

}  // namespace
