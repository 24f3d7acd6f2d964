/*
 * Pins the login error table. Sample codes map to fixed English and Chinese texts, and any
 * language other than Chinese falls back to English. Every code from 0 to kLoginErrorTextCount - 1
 * has its own text in each language, and codes outside the table give null.
 */
#include "client/login/login_error_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/core/settings.h"

namespace {

TEST(LoginErrorText, EachCodeOfTheTableHasItsTextInBothLanguages) {
  const struct {
    int32_t code;
    uint16_t language;
    const char* text;
  } cases[] = {
      {7, kLanguageEnglish, "Valid code error!"},
      {7, kLanguageChinese, "验证码填写错误!"},
      {0, kLanguageEnglish,
       "The login session has been canceled by administrator or the account has been logged elsewhere!"},
      {22, kLanguageChinese, "用户已在别处登录!"},
      {25, kLanguageEnglish, "Authentication failed!"},
      {2, 0, "Wrong Username or Password!"},  // anything but Chinese is English
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_NE(LoginErrorText(c.code, c.language), nullptr);
    EXPECT_STREQ(LoginErrorText(c.code, c.language), c.text);
  }
  std::set<std::string> english, chinese;
  for (int32_t code = 0; code < kLoginErrorTextCount; ++code) {
    english.insert(LoginErrorText(code, kLanguageEnglish));
    chinese.insert(LoginErrorText(code, kLanguageChinese));
  }
  // A set keeps only distinct texts, so 26 entries for the 26 codes means no two codes share a
  // text; one duplicate would leave 25.
  EXPECT_EQ(english.size(), 26u) << "a text repeated where another belongs";
  EXPECT_EQ(chinese.size(), 26u);
  for (int32_t code : {-5, -1, 26, 31})
    EXPECT_EQ(LoginErrorText(code, kLanguageEnglish), nullptr) << code;
}

}  // namespace
