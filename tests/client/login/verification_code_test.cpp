/*
 * Tests the fetch of a verification-code image from a simulated login gateway. Each fetch sets the
 * record's expected check and image sizes, then calls VerificationAuthGetCode. The fixture reads
 * the gateway's recorded requests to see which check values were sent. Before each test the
 * fixture resets the login state and the first-check marker, so the first fetch of a test is the
 * one that sends no old value. A separate test pins the check value as the MD5 hex of seed text
 * built from local time fields and a millisecond count.
 */
#include "client/login/verification_code.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "login_test_support.h"
#include "support/login_gateway.h"

namespace {

using testsupport::JsonText;

class VerificationCode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.ok());
    logintest::ResetLoginState(gateway_.port());
    ResetFirstVerifyCheck();
  }
  int Fetch() {
    // The sizes are set again before every call; the first test expects them to read 32 and 300
    // afterwards, 300 being the gateway's configured image_size.
    VerifyCodeRecord.checkLength = kVerifyCheckBytes;
    VerifyCodeRecord.imageSize = kVerifyImageBytes;
    return VerificationAuthGetCode("127.0.0.1", ClientSettings.port);
  }
  // The query of the next image request.
  std::string NextQuery() {
    testsupport::Json e = gateway_.sim().WaitEvent("request");
    while (e && JsonText(e.get(), "target").rfind("/sslvpn/validate", 0) != 0) e = gateway_.sim().WaitEvent("request");
    if (!e) return "<none>";
    std::string target = JsonText(e.get(), "target");
    // With no '?' in the target, find returns npos and npos + 1 wraps to 0, so the whole target
    // comes back.
    return target.substr(target.find('?') + 1);
  }
  testsupport::LoginGateway gateway_{R"({"image_size": 300})"};
};

TEST_F(VerificationCode, EveryFetchAfterTheFirstNamesTheFirstCheckValueAsOld) {
  ASSERT_EQ(Fetch(), 0);
  std::string first = VerifyCodeRecord.check;
  EXPECT_EQ(VerifyCodeRecord.checkLength, 32u);
  EXPECT_EQ(VerifyCodeRecord.imageSize, 300u);
  // The first fetch of a test sends only check, with no old parameter.
  EXPECT_EQ(NextQuery(), "check=" + first);
  for (int i = 0; i < 2; ++i) {
    ::usleep(2000);  // another millisecond, another check value
    ASSERT_EQ(Fetch(), 0);
    EXPECT_NE(std::string(VerifyCodeRecord.check), first);
    // The old value is always the test's first check value, not the previous fetch's.
    EXPECT_EQ(NextQuery(), "check=" + std::string(VerifyCodeRecord.check) + "&old=" + first);
  }
}

TEST_F(VerificationCode, TheImageMustFitAndTheStatusMustBeOkOrTheCheckStays) {
  ASSERT_EQ(Fetch(), 0);
  std::string shown = VerifyCodeRecord.check;
  // A 1023-byte body fits and 1024 fails with -1, a 404 status gives -3, and a chunked body is
  // accepted; only a 0 result replaces the shown check.
  const struct {
    const char* reply;
    int result;
  } cases[] = {
      {R"({"body_size": 1023, "content_type": "image/png"})", 0},
      {R"({"body_size": 1024, "content_type": "image/png"})", -1},
      {R"({"status": 404, "reason": "Not Found"})", -3},
      {R"({"body_size": 600, "chunked": true})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    gateway_.Script("/sslvpn/validate", std::string("[") + c.reply + "]");
    ::usleep(2000);
    EXPECT_EQ(Fetch(), c.result);
    if (c.result == 0) {
      EXPECT_NE(std::string(VerifyCodeRecord.check), shown);
      shown = VerifyCodeRecord.check;
    } else {
      EXPECT_EQ(std::string(VerifyCodeRecord.check), shown);
    }
  }
  EXPECT_EQ(VerifyCodeRecord.imageSize, 600u) << "a chunked image's size is the bytes received";
}

TEST(VerifyCheck, IsTheMd5OfTheLocalTimeFieldsWithoutLeadingZeros) {
  struct tm local{};
  local.tm_year = 126;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 3;
  local.tm_sec = 0;
  // Year is tm_year as is and month is tm_mon + 1, all without padding: 126, 1, 5, 9, 3, 0, then
  // the 7 milliseconds give "126159307".
  std::string seed = VerifySeedText(local, 7);
  EXPECT_EQ(seed, "12615930" "7");
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(seed.data(), seed.size(), digest, &n, EVP_md5(), nullptr), 1);
  char hex[33];
  // Lowercase hex, two characters per digest byte; MD5's 16 bytes fill 32 characters plus the
  // terminator.
  for (unsigned i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(VerifyCheckValue(seed), hex);
  EXPECT_EQ(VerifyCheckValue(seed), VerifyCheckValue(VerifySeedText(local, 7))) << "same millisecond, same value";
}

}  // namespace
