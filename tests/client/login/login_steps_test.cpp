/*
 * Drives the client's login steps against a scripted test gateway: account form, hardware,
 * certificate, USB key, certificate folder, kick-out and the SMS and password requests. Each case
 * scripts the gateway's next reply for a path with gateway().Script, calls a step, and then checks
 * the return code, the session id held in ClientSettings, lastAuthErrorCode and the client log.
 * NextRequest reads back what the gateway received. These globals carry state from one step to the
 * next, since a session granted by one step goes as a cookie with later requests, so cases reset
 * the session id and the error code before each call.
 */
#include "client/login/login_steps.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "client/login/gateway_request.h"
#include "client/login/sms_and_password.h"
#include "common/http/certificate_store.h"
#include "common/http/client_certificate.h"
#include "login_test_support.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "support/client_log.h"
#include "support/login_gateway.h"
#include "support/process_environment.h"

namespace {

using testsupport::JsonText;

// Written to lastAuthErrorCode before a call; reading it back afterwards shows that the step left
// the code untouched.
constexpr int32_t kUnchanged = -999;
// A well-formed 32-character id that the gateway never granted, so a changed session id shows that
// the step took a new one.
const std::string kOldSession = "00000000000000000000000000000000";

// The gateway's accounts: alice goes straight in, harry must bind his hardware.
constexpr char kAccounts[] = R"({"accounts": {
    "alice": {"password": "secret"},
    "harry": {"password": "secret", "next": "sslvpn_band_hard_info", "hard_next": "sslvpn_simple_res"}}})";

// Starts one gateway for the whole suite with the accounts above. For each test it also builds a
// fake sysfs tree holding one adapter, eth0, which the hardware step reads its address from.
class LoginSteps : public logintest::GatewaySuite {
 protected:
  static void SetUpTestSuite() { StartGateway(kAccounts); }
  void SetUp() override {
    GatewaySuite::SetUp();
    // If the base SetUp failed fatally, gtest skips the test body, so there is no point building
    // the fake sysfs.
    if (HasFatalFailure()) return;
    platform::SetSysfsRoot(sysfs_.path());
    logintest::AddAdapter(sysfs_.path(), "eth0", 2, logintest::kAdapterMac, "up", true);
  }
  void TearDown() override {
    GatewaySuite::TearDown();
    // Cleared only after the base TearDown, so the fake root stays in place while the base cleans
    // up.
    platform::SetSysfsRoot("");
  }

  std::string SessionId() const { return std::string(ClientSettings.sessionId); }
  void SetSessionId(const std::string& id) { std::strcpy(ClientSettings.sessionId, id.c_str()); }
  // True when the gateway lists id among its live sessions; kOldSession never passes, because the
  // gateway never granted it.
  bool GatewayKnows(const std::string& id) {
    for (const auto& s : gateway().Sessions())
      if (s == id) return true;
    return false;
  }
  // A request the gateway received at path after the call, or none within a moment.
  testsupport::Json NextRequest(const std::string& path, int ms = 10000) {
    return gateway().sim().WaitRequest(path, std::chrono::milliseconds(ms));
  }
  // Loads the named user's PEM from the gateway's certificate authority. A failed load counts as a
  // test failure, but the unloaded certificate is still returned.
  ClientCertificate UserCert(const std::string& name) {
    ClientCertificate cert;
    EXPECT_TRUE(cert.Load(gateway().ca().UserPem(name)));
    return cert;
  }

  testsupport::TempTree sysfs_;
  testsupport::TempTree logs_;
  // Built from logs_, which must be declared first because members are constructed in declaration
  // order.
  testsupport::ClientLog log_{logs_};
};

// Letters, digits, '.', '-' and '_' pass unchanged, a space becomes '+', and every other byte
// becomes %XX in uppercase hex, so UTF-8 is encoded byte by byte. An empty source fails. The room
// needed is the worst case, 3n + 3 bytes, not the real output: "ab" needs 9, so room 8 fails
// although "ab" itself would fit. 1023 bytes need 3072 and 1024 bytes need 3075, so
// kUrlEncodedBytes lies between 3072 and 3074.
TEST(UrlEncode, KeepsLettersDigitsAndThreeMarksAndEncodesEveryOtherByte) {
  const struct {
    std::string source;
    size_t room;
    int result;
    const char* encoded;
  } cases[] = {
      {"abcXYZ019.-_", kUrlEncodedBytes, 0, "abcXYZ019.-_"},
      {"j\xc3\xa9 d&x", kUrlEncodedBytes, 0, "j%C3%A9+d%26x"},
      {"u_name=a&pawd=b+c/d==", kUrlEncodedBytes, 0, "u_name%3Da%26pawd%3Db%2Bc%2Fd%3D%3D"},
      {std::string("\x01\x7f\xff~*", 5), kUrlEncodedBytes, 0, "%01%7F%FF%7E%2A"},
      {"", kUrlEncodedBytes, 1, nullptr},
      {std::string(1023, 'a'), kUrlEncodedBytes, 0, nullptr},
      {std::string(1024, 'a'), kUrlEncodedBytes, 1, nullptr},  // its worst case needs 3075 bytes
      {"ab", 9, 0, "ab"},
      {"ab", 8, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 24));
    // Filled with '#', so a failed call can be shown to have written nothing and a successful one
    // can be read up to its terminator.
    std::string out(c.room, '#');
    EXPECT_EQ(UrlEncode(c.source, out), c.result);
    if (c.result != 0) {
      EXPECT_EQ(out, std::string(c.room, '#')) << "written although not encoded";
    } else if (c.encoded) {
      EXPECT_EQ(std::string(out.c_str()), c.encoded);
    } else {
      // A null expectation means the output equals the source, as with 1023 letters.
      EXPECT_EQ(std::string(out.c_str()), c.source);
    }
  }
}

// The whole form, u_name=...&pawd=...&language=...&Submit_temp=Login, is encoded as one string, so
// the '=' and '&' between fields also come out as %3D and %26, just like the '&' and the space
// inside the account. language is 1 for Chinese and 0 for English.
TEST_F(LoginSteps, TheAccountFormIsEncodedWholeSeparatorsIncluded) {
  ClientSettings.language = kLanguageChinese;
  gateway().Script("/", R"([{"session": "new", "location": "/sslvpn/sslvpn_simple_res.html"}])");
  EXPECT_EQ(AccountAuth(u"j\u00e9 d&x", u"secret", {}, {}), AUTH_DONE);
  EXPECT_EQ(gateway().NextRequestBody("/"),
            "u_name%3Dj%C3%A9+d%26x%26pawd%3Dc2VjcmV0%26language%3D1%26Submit_temp%3DLogin");

  // With a verification code, code and check go in between.
  ClientSettings.verify = 1;
  ClientSettings.language = kLanguageEnglish;
  gateway().Script("/", R"([{"session": "new", "location": "/sslvpn/sslvpn_simple_res.html"}])");
  EXPECT_EQ(AccountAuth(u"alice", u"secret", u"x7k2", u"0123456789abcdef0123456789abcdef"), AUTH_DONE);
  EXPECT_EQ(gateway().NextRequestBody("/"),
            "u_name%3Dalice%26pawd%3Dc2VjcmV0%26code%3Dx7k2%26check%3D0123456789abcdef0123456789abcdef"
            "%26language%3D0%26Submit_temp%3DLogin");
}

// Each empty required field stops the step before anything is sent: the account, the password, or
// the code when ClientSettings.verify is 1. The last check waits 300 ms for a request to "/" and
// expects none.
TEST_F(LoginSteps, AnIncompleteAccountFormIsNeverSent) {
  const struct {
    const char16_t* account;
    const char16_t* password;
    int32_t verify;
    const char16_t* code;
    const char* log;
  } cases[] = {
      {u"", u"secret", 0, u"", "AccountAuth: Account illegal!"},
      {u"alice", u"", 0, u"", "AccountAuth: Password illegal!"},
      {u"alice", u"secret", 1, u"", "AccountAuth: Verification Code illegal!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    ClientSettings.verify = c.verify;
    EXPECT_EQ(AccountAuth(c.account, c.password, c.code, u"0123456789abcdef0123456789abcdef"), AUTH_FAILED);
    EXPECT_TRUE(log_.Contains(c.log));
  }
  EXPECT_EQ(NextRequest("/", 300), nullptr);
}

// Every shape of the gateway's reply to the account form.
TEST_F(LoginSteps, TheAccountStepJudgesErrorCodeThenSessionCookieThenLocation) {
  // Order of judgement: an error-code header decides first, even next to a valid session cookie,
  // which is then not taken. Code 22 gives AUTH_KICK_OUT, and every other code gives AUTH_REFUSED.
  // Next a valid session cookie is required. Last, the first word of the step's table found in the
  // Location picks the step, so sslvpn_usbkey wins in "/sslvpn_message/sslvpn_usbkey.html".
  const struct {
    const char* name;
    const char* reply;
    int32_t result;
    int32_t errorCode;    // kUnchanged: lastAuthErrorCode not written
    bool newSession;      // the session id is the one the gateway granted
    const char* log;
  } cases[] = {
      {"done", R"({"session": "new", "location": "/sslvpn/sslvpn_simple_res.html"})", AUTH_DONE, kUnchanged, true,
       "AccountAuth success."},
      {"usb key", R"({"session": "new", "location": "/sslvpn/sslvpn_usbkey.html"})", AUTH_CERT, kUnchanged, true,
       "AccountAuth success, next auth usbkey."},
      {"hardware", R"({"session": "new", "location": "/sslvpn/sslvpn_band_hard_info.html"})", AUTH_HARD_INFO,
       kUnchanged, true, "AccountAuth success, next auth hard info."},
      {"sms", R"({"session": "new", "location": "/sslvpn/sslvpn_message.html"})", AUTH_SMS, kUnchanged, true,
       "AccountAuth success, next auth sms."},
      {"change password", R"({"session": "new", "location": "/sslvpn/change_password.html"})",
       AUTH_CHANGE_PASSWORD, kUnchanged, true, "AccountAuth: Change password"},
      {"earlier word wins", R"({"session": "new", "location": "/sslvpn_message/sslvpn_usbkey.html"})", AUTH_CERT,
       kUnchanged, true, "AccountAuth success, next auth usbkey."},
      {"refused", R"({"errcode": 2})", AUTH_REFUSED, 2, false, "AccountAuth: Account auth failed with x-errcode:2"},
      {"refused with a session cookie", R"({"errcode": 8, "session": "new", "location": "/sslvpn_simple_res"})",
       AUTH_REFUSED, 8, false, "x-errcode:8"},
      {"logged in elsewhere", R"({"errcode": 22})", AUTH_KICK_OUT, 22, false, "AccountAuth: Kick out other user"},
      {"code without a blank", R"({"errcode_line": "x-errcode:\t3"})", AUTH_REFUSED, 3, false, "x-errcode:3"},
      {"five digits", R"({"errcode": 12345})", AUTH_REFUSED, 1234, false, "x-errcode:1234"},
      {"no session cookie", R"({"location": "/sslvpn/sslvpn_simple_res.html"})", AUTH_FAILED, kUnchanged, false,
       "AccountAuth: Parse http response head for Quorix_SSLID failed!"},
      {"a session cookie that is no id", R"({"session": "deleted", "location": "/sslvpn/sslvpn_simple_res.html"})",
       AUTH_FAILED, kUnchanged, false, "AccountAuth: Parse http response head for Quorix_SSLID failed!"},
      {"the old session cookie deleted before the new one",
       R"({"lead_headers": [["Set-Cookie", "Quorix_SSLID=deleted; path=/"]], "session": "new",
           "location": "/sslvpn/sslvpn_simple_res.html"})",
       AUTH_DONE, kUnchanged, true, "AccountAuth success."},
      {"header lines ended by a bare LF", R"({"errcode": 3, "session": "new", "line_end": "\n"})", AUTH_REFUSED, 3,
       false, "AccountAuth: Account auth failed with x-errcode:3"},
      {"no location", R"({"session": "new"})", AUTH_FAILED, kUnchanged, true, "AccountAuth: Query location failed!"},
      {"an unknown word", R"({"session": "new", "location": "/sslvpn/welcome.html"})", AUTH_FAILED, kUnchanged, true,
       "AccountAuth failed!"},
      {"a body of the reply buffer's size is not read",
       R"({"session": "new", "location": "/sslvpn_simple_res", "body_size": 5120})", AUTH_DONE, kUnchanged, true,
       "AccountAuth success."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same old id and the same sentinel, so nothing one case writes can
    // pass for the next case's result.
    SetSessionId(kOldSession);
    lastAuthErrorCode = kUnchanged;
    gateway().Script("/", std::string("[") + c.reply + "]");
    EXPECT_EQ(AccountAuth(u"alice", u"secret", {}, {}), c.result);
    EXPECT_EQ(lastAuthErrorCode.load(), c.errorCode);
    // The session id is stored as soon as a valid cookie is read, before the Location is judged.
    // So "no location" and "an unknown word" fail but still hold the new id.
    if (c.newSession) {
      EXPECT_NE(SessionId(), kOldSession);
      EXPECT_TRUE(GatewayKnows(SessionId())) << SessionId();
    } else {
      EXPECT_EQ(SessionId(), kOldSession);
    }
    EXPECT_TRUE(log_.Contains(c.log)) << c.log;
  }
}

// KickOut serves as the later request: its request to /kick_other_user/ must carry, in its Cookie
// header, the id the account step took.
TEST_F(LoginSteps, TheAccountStepsSessionGoesAsCookieWithLaterRequests) {
  ASSERT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_DONE);
  std::string id = SessionId();
  ASSERT_TRUE(GatewayKnows(id));
  ASSERT_EQ(KickOut(), AUTH_DONE);  // any later request of the process
  testsupport::Json request = NextRequest("/kick_other_user/");
  ASSERT_NE(request, nullptr);
  EXPECT_NE(testsupport::RequestHeader(request.get(), "Cookie").find("Quorix_SSLID=" + id), std::string::npos);
}

// harry's account leads to the hardware step. That step sends a GET to /verify with the adapter's
// address as a MAC_Addr cookie and keeps the account step's session. The replies that follow show
// that usbkey leads to AUTH_CERT, that any error code, 22 included, is a plain refusal here, and
// that sslvpn_message or a reply without a Location fails.
TEST_F(LoginSteps, TheHardwareStepSendsTheConnectedAdaptersAddressAndJudgesItsWords) {
  logintest::SetAccount(u"harry", u"secret");
  ASSERT_EQ(AccountAuth(u"harry", u"secret", {}, {}), AUTH_HARD_INFO);
  std::string id = SessionId();
  EXPECT_EQ(HardInfoAuth(), AUTH_DONE);
  testsupport::Json request = NextRequest("/verify");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(JsonText(request.get(), "method"), "GET");
  EXPECT_NE(testsupport::RequestHeader(request.get(), "Cookie").find("MAC_Addr=AA:BB:CC:00:11:22"),
            std::string::npos);
  EXPECT_EQ(SessionId(), id) << "the hardware step keeps the session of the account step";

  const struct {
    const char* reply;
    int32_t result;
    int32_t errorCode;
  } cases[] = {
      {R"({"location": "/sslvpn/sslvpn_usbkey.html"})", AUTH_CERT, kUnchanged},
      {R"({"errcode": 6})", AUTH_REFUSED, 6},
      {R"({"errcode": 22})", AUTH_REFUSED, 22},
      {R"({"location": "/sslvpn/sslvpn_message.html"})", AUTH_FAILED, kUnchanged},
      {R"({"status": 200})", AUTH_FAILED, kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    lastAuthErrorCode = kUnchanged;
    gateway().Script("/verify", std::string("[") + c.reply + "]");
    EXPECT_EQ(HardInfoAuth(), c.result);
    EXPECT_EQ(lastAuthErrorCode.load(), c.errorCode);
  }
}

TEST_F(LoginSteps, TheHardwareStepWithoutAConnectedPhysicalAdapterSendsNothing) {
  // Replaces the fixture's tree, whose eth0 was connected. Here only lo and an eth0 that is down
  // remain, so no connected physical adapter is found.
  testsupport::TempTree sysfs;
  platform::SetSysfsRoot(sysfs.path());
  logintest::AddAdapter(sysfs.path(), "lo", 1, "00:00:00:00:00:00", "unknown", false);
  logintest::AddAdapter(sysfs.path(), "eth0", 2, "aa:bb:cc:00:11:22", "down", true, "0");
  EXPECT_EQ(HardInfoAuth(), AUTH_FAILED);
  EXPECT_TRUE(log_.Contains("Get MACAddress failed!"));
  // A sysfs root that does not exist fails at a different point, with its own log line. Neither
  // case sends a request.
  platform::SetSysfsRoot(sysfs.path() + "missing");
  EXPECT_EQ(HardInfoAuth(), AUTH_FAILED);
  EXPECT_TRUE(log_.Contains("Init WmiInfo failed!"));
  EXPECT_EQ(NextRequest("/verify", 300), nullptr);
}

// CertAuth and USBKeyAuth both use /certLogin and judge the reply the same way, so every case runs
// through both. Unlike the account step, a reply without a valid session cookie still succeeds and
// keeps the old id. Error code 22 is a plain refusal, and only the success word counts, so usbkey
// fails.
TEST_F(LoginSteps, TheCertificateStepsPresentTheirCertificateAndTakeASessionWhenOneComes) {
  ClientCertificate alice = UserCert("alice");
  for (auto step : {&CertAuth, &USBKeyAuth}) {
    SetSessionId(kOldSession);
    EXPECT_EQ(step(&alice), AUTH_DONE);
    EXPECT_TRUE(GatewayKnows(SessionId()));
    testsupport::Json request = NextRequest("/certLogin");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(JsonText(request.get(), "client_cert"), "alice");
  }

  const struct {
    const char* name;
    const char* reply;
    int32_t result;
    int32_t errorCode;
    bool keepsOldSession;
  } cases[] = {
      {"no cookie keeps the old id", R"({"location": "/sslvpn/sslvpn_simple_res.html"})", AUTH_DONE, kUnchanged,
       true},
      {"logged in elsewhere is a refusal here", R"({"errcode": 22})", AUTH_REFUSED, 22, true},
      {"a cookie that is no id keeps the old id", R"({"session": "deleted", "location": "/sslvpn/sslvpn_simple_res.html"})",
       AUTH_DONE, kUnchanged, true},
      {"the first valid id wins",
       R"({"lead_headers": [["Set-Cookie", "Quorix_SSLID=x; path=/"]], "session": "new",
           "location": "/sslvpn/sslvpn_simple_res.html"})",
       AUTH_DONE, kUnchanged, false},
      {"header lines ended by a bare LF", R"({"errcode": 7, "line_end": "\n"})", AUTH_REFUSED, 7, true},
      {"a word it does not know", R"({"session": "new", "location": "/sslvpn/sslvpn_usbkey.html"})", AUTH_FAILED,
       kUnchanged, false},
  };
  for (const auto& c : cases) {
    for (auto step : {&CertAuth, &USBKeyAuth}) {
      SCOPED_TRACE(std::string(c.name) + (step == &CertAuth ? ", certificate" : ", USB key"));
      SetSessionId(kOldSession);
      lastAuthErrorCode = kUnchanged;
      gateway().Script("/certLogin", std::string("[") + c.reply + "]");
      EXPECT_EQ(step(&alice), c.result);
      EXPECT_EQ(lastAuthErrorCode.load(), c.errorCode);
      EXPECT_EQ(SessionId() == kOldSession, c.keepsOldSession);
    }
  }

  // Without a certificate the gateway refuses; with one of another authority the
  // connection itself fails.
  EXPECT_EQ(CertAuth(nullptr), AUTH_REFUSED);
  // Signed by an authority the gateway does not accept, so the TLS connection fails before any
  // reply can be judged.
  ClientCertificate mallory;
  ASSERT_TRUE(mallory.Load(gateway().ca().ForeignPem("mallory")));
  EXPECT_EQ(USBKeyAuth(&mallory), AUTH_FAILED);
  EXPECT_TRUE(log_.Contains("USBKeyAuth: Send http package for usb key auth failed!"));
}

// KickOut posts its own form as plain text, not encoded as a whole, ending in a trailing '&'. The
// reply must carry a valid session cookie. Its word table differs from the account step's:
// change_password fails, while hardware and sms lead on, and an error code gives AUTH_REFUSED.
TEST_F(LoginSteps, KickOutPostsItsOwnFormAndNeedsASession) {
  ClientSettings.language = kLanguageChinese;
  EXPECT_EQ(KickOut(), AUTH_DONE);
  EXPECT_EQ(gateway().NextRequestBody("/kick_other_user/"), "u_name=alice&pawd=c2VjcmV0&language=1&");
  EXPECT_TRUE(GatewayKnows(SessionId()));

  const struct {
    const char* reply;
    int32_t result;
    const char* log;
  } cases[] = {
      {R"({"session": "new", "location": "/sslvpn/sslvpn_band_hard_info.html"})", AUTH_HARD_INFO,
       "KickOut success, next auth hard info."},
      {R"({"session": "new", "location": "/sslvpn/sslvpn_message.html"})", AUTH_SMS, "KickOut success, next auth sms."},
      {R"({"session": "new", "location": "/sslvpn/change_password.html"})", AUTH_FAILED, "KickOut failed!"},
      {R"({"location": "/sslvpn/sslvpn_simple_res.html"})", AUTH_FAILED,
       "KickOut: Parse http response head for Quorix_SSLID failed!"},
      {R"({"errcode": 5})", AUTH_REFUSED, "KickOut: kick out user failed with x-errcode:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    gateway().Script("/kick_other_user/", std::string("[") + c.reply + "]");
    EXPECT_EQ(KickOut(), c.result);
    EXPECT_TRUE(log_.Contains(c.log)) << c.log;
  }
}

// A refusal without a "Location" is the gateway's answer, not a fault of the client:
// the kick-out step says so at INFOR, where the other steps report an ERROR.
TEST_F(LoginSteps, AKickOutReplyWithoutLocationIsLoggedAsInformation) {
  gateway().Script("/kick_other_user/", R"([{"session": "new"}])");
  EXPECT_EQ(KickOut(), AUTH_FAILED);
  // Collects the level of every "KickOut failed!" line, so a second report at ERROR would show up
  // as an extra entry.
  std::vector<std::string> levels;
  for (const testsupport::LogLine& line : log_.Lines())
    if (line.message == "KickOut failed!") levels.push_back(line.level);
  EXPECT_EQ(levels, std::vector<std::string>{"INFOR"});
}

// The steps read their reply's headers only: the body, whatever its size and with or
// without a length, is dropped and never fails the step.
TEST_F(LoginSteps, EveryStepJudgesItsHeadersWhateverTheBodyThatComesWithThem) {
  // Five steps times five bodies: just under and exactly the reply buffer's 5120 bytes, far
  // larger, and chunked bodies both smaller and larger than the buffer. Every reply carries the
  // success word in its Location, so only reading the body could fail a step.
  ClientCertificate alice = UserCert("alice");
  const struct {
    const char* path;
    // std::function lets the lambdas that capture alice sit next to the ones that capture nothing.
    std::function<int32_t()> step;
  } steps[] = {
      {"/", [] { return AccountAuth(u"alice", u"secret", {}, {}); }},
      {"/verify", [] { return HardInfoAuth(); }},
      {"/certLogin", [&] { return CertAuth(&alice); }},
      {"/certLogin", [&] { return USBKeyAuth(&alice); }},
      {"/kick_other_user/", [] { return KickOut(); }},
  };
  const char* bodies[] = {
      R"("body_size": 5119)",
      R"("body_size": 5120)",
      R"("body_size": 300000)",
      R"("body_size": 100, "chunked": true)",
      R"("body_size": 6000, "chunked": true)",
  };
  for (const auto& step : steps) {
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(step.path) + " with " + body);
      gateway().Script(step.path,
                       std::string(R"([{"session": "new", "location": "/sslvpn/sslvpn_simple_res.html", )") + body + "}]");
      EXPECT_EQ(step.step(), AUTH_DONE);
    }
  }
}

// What the gateway receives of each login request: the request line, the body as it
// was posted, and no header beyond host, agent, cookies and the body's length (the
// forms declare no type, the requests name no accept types).
TEST_F(LoginSteps, EveryLoginRequestArrivesWithItsVerbTargetAndBodyAndNoUndeclaredHeader) {
  ClientSettings.language = kLanguageChinese;
  gateway().Script("/update_passwd/", R"([{"json": {"type": 1}}])");  // alice keeps her password
  const std::string host(platform::FieldText(ClientSettings.host));
  const uint16_t port = ClientSettings.port;
  const struct {
    const char* target;
    std::function<void()> call;
    const char* requestLine;
    const char* body;
  } cases[] = {
      {"/", [] { AccountAuth(u"alice", u"secret", {}, {}); }, "POST / HTTP/1.1",
       "u_name%3Dalice%26pawd%3Dc2VjcmV0%26language%3D1%26Submit_temp%3DLogin"},
      {"/verify", [] { HardInfoAuth(); }, "GET /verify HTTP/1.1", ""},
      {"/certLogin", [] { CertAuth(nullptr); }, "GET /certLogin HTTP/1.1", ""},
      {"/kick_other_user/", [] { KickOut(); }, "POST /kick_other_user/ HTTP/1.1",
       "u_name=alice&pawd=c2VjcmV0&language=1&"},
      {"/virtualRequest/user_attr", [&] { GetUserAttr(host, port, ClientSettings.smsPhone); },
       "GET /virtualRequest/user_attr HTTP/1.1", ""},
      {"/virtualRequest/AUTH_CODE", [&] { RequestSmsCode(host, port); }, "GET /virtualRequest/AUTH_CODE HTTP/1.1",
       ""},
      {"/virtualRequest/AUTH_CODE",
       [&] {
         // The space in the code reaches the body unencoded, as vCode=246 810; the '&' in the new
         // password is likewise sent as it is.
         char16_t code[2084] = u"246 810";
         SMSAuth(host, port, code);
       },
       "POST /virtualRequest/AUTH_CODE HTTP/1.1", "vCode=246 810"},
      {"/virtualRequest/key_level", [] { RequestPasswordLevel(); }, "POST /virtualRequest/key_level HTTP/1.1", ""},
      {"/update_passwd/", [] { UpdatePassword(u"secret", u"N3w&Secret"); }, "POST /update_passwd/ HTTP/1.1",
       "old_passwd=secret&new_passwd=N3w&Secret"},
  };
  // Header names are compared in lowercase. Content-Length must be present on each POST, equal to
  // the body's strlen, and absent on each GET.
  const std::set<std::string> allowed = {"host", "user-agent", "cookie", "content-length"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine);
    // Each wait lasts 50 ms, and the loop stops at the first empty one, so the request read after
    // the call is that call's own.
    while (NextRequest(c.target, 50)) {
    }  // requests of earlier tests
    c.call();
    testsupport::Json request = NextRequest(c.target);
    ASSERT_NE(request, nullptr);
    // The gateway reports the raw request bytes in hex; decoding them gives the head and the body
    // exactly as they were sent.
    const std::string raw = testsupport::FromHex(JsonText(request.get(), "raw"));
    const size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(headEnd + 4), c.body);
    // Keeps the last header's CRLF, so every line, the last one included, ends in CRLF for the
    // loop below.
    const std::string head = raw.substr(0, headEnd + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine);
    std::string contentLength;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      at = eol + 2;
      std::string name = line.substr(0, line.find(':'));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.count(name)) << line;
      // The value is taken two characters after the colon, one space being expected:
      // "Content-Length: 42" gives "42".
      if (name == "content-length") contentLength = line.substr(line.find(':') + 2);
    }
    const bool post = std::string_view(c.requestLine).starts_with("POST");
    EXPECT_EQ(contentLength, post ? std::to_string(std::strlen(c.body)) : "");
  }
}

// Nothing listens on port 1, so every step fails to connect. The account step logs its posting
// failure, and since no reply arrives, no step writes an error code.
TEST_F(LoginSteps, AGatewayThatCannotBeReachedFailsEveryStep) {
  ClientSettings.port = 1;  // nothing listens there
  ClientCertificate alice = UserCert("alice");
  EXPECT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_FAILED);
  EXPECT_EQ(HardInfoAuth(), AUTH_FAILED);
  EXPECT_EQ(CertAuth(&alice), AUTH_FAILED);
  EXPECT_EQ(KickOut(), AUTH_FAILED);
  EXPECT_EQ(CertAuthByCapiEngine(), AUTH_FAILED);
  EXPECT_TRUE(log_.Contains("AccountAuth: Post data to service failed!"));
  EXPECT_EQ(lastAuthErrorCode.load(), kUnchanged);
}

// Creates the user's certificate folder before each test; AddToFolder copies a file into it under
// the given name, where the engine step finds it.
class CertificateFolderLogin : public LoginSteps {
 protected:
  void SetUp() override {
    LoginSteps::SetUp();
    std::filesystem::create_directories(UserCertificateFolder());
  }
  void AddToFolder(const std::string& path, const std::string& name) {
    std::filesystem::copy_file(path, UserCertificateFolder() + name);
  }
};

// With bob's PKCS#12 file in the folder, the engine step presents bob's certificate. Its request
// differs from the other steps': it adds Accept-Language: zh-CN and a cookie SSLVPN_lang=0. With
// no session held yet, that cookie is the whole Cookie header, and once an id is held it follows
// in the same header.
TEST_F(CertificateFolderLogin, TheClientPicksACertificateFromTheFolderAndJudgesTheReplyFromWhatFits) {
  AddToFolder(gateway().ca().UserP12("bob"), "bob.p12");
  EXPECT_EQ(CertAuthByCapiEngine(), AUTH_DONE);
  EXPECT_TRUE(GatewayKnows(SessionId()));
  testsupport::Json request = NextRequest("/certLogin");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(JsonText(request.get(), "client_cert"), "bob");
  EXPECT_EQ(testsupport::FromHex(JsonText(request.get(), "raw")),
            "GET /certLogin HTTP/1.1\r\nAccept-Language: zh-CN\r\nHost: 127.0.0.1:" +
                std::to_string(gateway().port()) + "\r\nCookie: SSLVPN_lang=0\r\n\r\n");

  // A reply whose session cookie and location come after more than one read's worth
  // of headers; the request carries the session id the client now holds.
  std::string id = SessionId();
  gateway().Script("/certLogin", R"([{"lead_headers": [["X-Filler", ")" + std::string(6000, 'f') +
                                       R"("]], "session": "new", "location": "/sslvpn/sslvpn_simple_res.html"}])");
  EXPECT_EQ(CertAuthByCapiEngine(), AUTH_DONE);
  request = NextRequest("/certLogin");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(testsupport::RequestHeader(request.get(), "Cookie"), "SSLVPN_lang=0; Quorix_SSLID=" + id);
  EXPECT_NE(SessionId(), id);
  EXPECT_TRUE(GatewayKnows(SessionId()));

  // Judged as the other certificate steps are: success is the word; a session id that
  // comes is taken, and without one the account step's stays.
  const std::string filler(6000, 'f');
  // Judged like the other certificate steps, with these additions. The success word may also come
  // in a chunked 200 body, but only within what fits the reply buffer: placed after 6000 filler
  // bytes it is not found. A session id is taken only when the step succeeds, so "a session id but
  // no success" keeps the old one.
  const struct {
    const char* name;
    std::string reply;
    int32_t result;
    bool newSession;
  } cases[] = {
      {"no session id keeps the old one", R"({"location": "/sslvpn/sslvpn_simple_res.html"})", AUTH_DONE, false},
      {"a cookie that is no id keeps the old one",
       R"({"session": "deleted", "location": "/sslvpn/sslvpn_simple_res.html"})", AUTH_DONE, false},
      {"the old cookie deleted before the new one",
       R"({"lead_headers": [["Set-Cookie", "Quorix_SSLID=deleted; path=/"]], "session": "new",
           "location": "/sslvpn/sslvpn_simple_res.html"})",
       AUTH_DONE, true},
      {"a session id but no success", R"({"session": "new", "location": "/sslvpn/login.html"})", AUTH_FAILED, false},
      {"refused", R"({"errcode": 25})", AUTH_REFUSED, false},
      {"refused in lines ended by a bare LF", R"({"errcode": 25, "line_end": "\n"})", AUTH_REFUSED, false},
      {"success in lines ended by a bare LF",
       R"({"session": "new", "location": "/sslvpn/sslvpn_simple_res.html", "line_end": "\n"})", AUTH_DONE, true},
      {"the word in a chunked body", R"({"session": "new", "status": 200, "body": "sslvpn_simple_res", "chunked": true})",
       AUTH_DONE, true},
      {"a body larger than the reply buffer",
       R"({"session": "new", "location": "/sslvpn/sslvpn_simple_res.html", "body_size": 300000})", AUTH_DONE, true},
      {"a chunked body larger than the reply buffer",
       R"({"session": "new", "location": "/sslvpn/sslvpn_simple_res.html", "body_size": 9000, "chunked": true})",
       AUTH_DONE, true},
      {"the word at the start of a large chunked body",
       R"({"session": "new", "status": 200, "body": "sslvpn_simple_res)" + filler + R"(", "chunked": true})",
       AUTH_DONE, true},
      {"the word beyond what fits",
       R"({"session": "new", "status": 200, "body": ")" + filler + R"(sslvpn_simple_res"})", AUTH_FAILED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSessionId(kOldSession);
    lastAuthErrorCode = kUnchanged;
    gateway().Script("/certLogin", "[" + c.reply + "]");
    EXPECT_EQ(CertAuthByCapiEngine(), c.result);
    // The id changes exactly when the case expects a new session; a change in a failing case would
    // show up here.
    EXPECT_EQ(SessionId() != kOldSession, c.newSession);
    if (c.newSession) {
      EXPECT_TRUE(GatewayKnows(SessionId()));
    }
    // Only the refusals carry code 25; every other case must leave the sentinel in place.
    EXPECT_EQ(lastAuthErrorCode.load(), c.result == AUTH_REFUSED ? 25 : kUnchanged);
  }
}

// The gateway, or anything on the way (its certificate is not checked at first
// contact), resets the connection before the reply is whole: the step fails, and the
// client lives on also with SIGPIPE at its default, where a write on that connection
// would end it.
TEST_F(CertificateFolderLogin, AReplyCutShortByAResetFailsTheStepAndTheClientLivesOn) {
  AddToFolder(gateway().ca().UserP12("bob"), "bob.p12");
  SetSessionId(kOldSession);
  // The reply announces 5000 bytes of body, sends a short one and then resets the connection, so
  // the step reads a truncated reply.
  gateway().Script("/certLogin", R"([{"session": "new", "status": 200, "body": "sslvpn_simple_res",
                                      "content_length": 5000, "reset": true}])");
  // Keeps SIGPIPE at its default for the call, so a write on the reset connection would end the
  // test process instead of just failing the step.
  testsupport::ScopedBrokenPipes atDefault(false);
  EXPECT_EQ(CertAuthByCapiEngine(), AUTH_FAILED);
  // The gateway did receive the request, so the failure comes from the reset, not from the
  // connection.
  EXPECT_NE(NextRequest("/certLogin"), nullptr) << "the gateway got the request";
  EXPECT_TRUE(log_.Contains("CertAuth failed!"));
  EXPECT_EQ(SessionId(), kOldSession);
}

TEST_F(CertificateFolderLogin, AnEmptyFolderIsNoLogin) {
  // With an empty folder, no certificate is picked and nothing reaches /certLogin within 300 ms.
  EXPECT_EQ(CertAuthByCapiEngine(), AUTH_FAILED);
  EXPECT_EQ(NextRequest("/certLogin", 300), nullptr);
}

TEST_F(LoginSteps, TheRequestLimitsOfTheThreadEndAStepAtTheStopEvent) {
  // Unlike the dialog test's stop, which is built with false and later Set, this one gets true as
  // its second argument and is never Set. Inside the limits' scope, both the account step and the
  // engine step still fail.
  platform::Event stop(true, true);
  ScopedLoginRequestLimits limits(&stop, 1000, 2000);
  EXPECT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_FAILED);
  EXPECT_EQ(CertAuthByCapiEngine(), AUTH_FAILED);
}

}  // namespace
