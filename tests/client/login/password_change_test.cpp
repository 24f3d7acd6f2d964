#include "client/login/password_change.h"

#include <gtest/gtest.h>

#include <string>

#include "login_test_support.h"
#include "resources/strings.h"
#include "support/login_gateway.h"

namespace {

TEST(PasswordPolicy, EachLevelTestsLengthAccountAndCharacterClasses) {
  const struct {
    int32_t level;
    const char16_t* account;
    const char16_t* password;
    int32_t result;
  } cases[] = {
      {1, u"alice", u"Secret123", 0},
      {1, u"alice", u"secret123", 2},          // no upper-case letter
      {1, u"alice", u"SECRET123", 2},          // no lower-case letter
      {1, u"alice", u"SecretOne", 2},          // no digit
      {1, u"alice", u"aB3", 2},                // too short
      {1, u"alice", u"Ab3456789012345678", 2}, // 18 units: too long
      {1, u"alice", u"Xalice123", 2},          // holds the account name
      {1, u"alice", u"XAlice123", 0},          // the name is compared with case
      {1, u"", u"Secret123", 2},               // an empty name is in every password
      {1, u"alice", u"Sécret123", 0},          // é counts as no class, the others are there
      {1, u"alice", u"Ab1456789012345\u00e9", 0},  // 16 units
      {2, u"alice", u"xxaliceyy", 3},
      {2, u"alice", u"abcdefgh", 0},
      {2, u"alice", u"abcdefg", 3},
      {3, u"alice", u"a", 0},
      {3, u"alice", u"alice", 0},              // level 3 looks at the length only
      {3, u"alice", u"abcdefghijklmnop", 0},   // 16 units
      {3, u"alice", u"abcdefghijklmnopq", 4},  // 17 units
      {0, u"alice", u"Secret123", -1},
      {4, u"alice", u"Secret123", -1},
  };
  for (const auto& c : cases) {
    logintest::SetAccount(c.account, u"old");
    EXPECT_EQ(CheckPasswordPolicy(c.level, c.password), c.result)
        << "level " << c.level << " " << platform::Utf16ToUtf8(c.password);
  }
}

TEST(PasswordEntries, TheFirstRuleThatAppliesGivesTheResult) {
  const struct {
    const char16_t* stored;
    const char16_t* oldPassword;
    const char16_t* newPassword;
    const char16_t* confirmation;
    int32_t result;
  } cases[] = {
      {u"old", u"", u"", u"", 8},
      {u"old", u"old", u"", u"x", 8},
      {u"old", u"old", u"new1", u"", 8},
      {u"old", u"Old", u"new1", u"new1", 5},           // differs only in case
      {u"", u"anything", u"new1", u"new1", 0},         // nothing stored: the old one is not checked
      {u"old", u"old", u"old", u"old", 6},
      {u"old", u"old", u"new1", u"new2", 7},
      {u"old", u"Old", u"old", u"x", 5},               // 5 comes before 6 and 7
      {u"old", u"old", u"new pass", u"new pass", 1},
      {u"old", u"old", u"new\\pass", u"new\\pass", 1},  // the backslash too, though the text omits it
      {u"old", u"old", u"a&b", u"a&b", 1},
      {u"old", u"old", u"it's", u"it's", 1},
      {u"old", u"old", u"new/1", u"new/2", 7},          // 7 before the characters
      {u"old", u"old", u"Good-Pass_1", u"Good-Pass_1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckPasswordEntries(c.stored, c.oldPassword, c.newPassword, c.confirmation), c.result)
        << platform::Utf16ToUtf8(c.oldPassword) << " -> " << platform::Utf16ToUtf8(c.newPassword);
}

TEST(PasswordEntries, FieldsAreTakenCutTo32Units) {
  const std::u16string longer(40, u'a');
  const std::u16string same32(32, u'a');
  EXPECT_EQ(CheckPasswordEntries(u"", u"old", longer, same32 + u"bbb"), 0) << "both cut to the same 32 units";
  EXPECT_EQ(CheckPasswordEntries(same32, longer, u"new", u"new"), 0) << "the old one cut matches the stored one";
}

TEST(PasswordResults, EachResultHasItsMessageAndOnlyTheLocalRulesKeepTheDialogOpen) {
  const struct {
    int32_t result;
    uint32_t string;
    bool ends;
    int32_t endCode;
  } cases[] = {
      {0, 9001, true, 0},     {1, 10005, false, 0}, {2, 10006, false, 0}, {3, 10007, false, 0},
      {4, 10008, false, 0},   {5, 10009, false, 0}, {6, 10010, false, 0}, {7, 10011, false, 0},
      {8, 10012, false, 0},   {-1, 9002, true, -1}, {9, 9002, true, -1},  {-7, 9002, true, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordResultString(c.result), c.string) << c.result;
    EXPECT_STRNE(LoadResStringLang(PasswordResultString(c.result), 2052), "") << c.result;
    int32_t end = 99;
    EXPECT_EQ(PasswordResultEndsDialog(c.result, &end), c.ends) << c.result;
    if (c.ends) {
      EXPECT_EQ(end, c.endCode) << c.result;
    }
  }
}

class PasswordChangeAtGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.ok());
    logintest::ResetLoginState(gateway_.port());
  }
  testsupport::LoginGateway gateway_{R"({"accounts": {"alice": {"password": "secret"}}, "password_level": "1"})"};
};

TEST_F(PasswordChangeAtGateway, TheGatewaysLevelJudgesTheNewPasswordBeforeTheChangeIsSent) {
  const struct {
    const char* levelReply;  // the key_level reply, or none for the default (1)
    const char16_t* newPassword;
    int32_t result;
  } cases[] = {
      {nullptr, u"newsecret1", 2},                          // level 1 wants an upper-case letter
      {R"({"json": {"type": 5}})", u"newsecret1", -1},       // the level request failed
      {R"({"json": {"type": 0, "value": "7"}})", u"newsecret1", -1},  // a level without rules
      {R"({"json": {"type": 0, "value": "2"}})", u"newsecret1", 0},   // the last: it changes it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.newPassword));
    logintest::ResetLoginState(gateway_.port());
    ASSERT_EQ(AccountAuth(u"alice", u"secret", {}, {}), AUTH_DONE);
    if (c.levelReply) gateway_.Script("/virtualRequest/key_level", std::string("[") + c.levelReply + "]");
    EXPECT_EQ(ChangePassword(u"secret", c.newPassword, c.newPassword), c.result);
  }
  // The one change that went through is the gateway's new password.
  logintest::ResetLoginState(gateway_.port());
  EXPECT_EQ(AccountAuth(u"alice", u"newsecret1", {}, {}), AUTH_DONE);
}

}  // namespace
