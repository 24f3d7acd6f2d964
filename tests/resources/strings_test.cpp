#include "resources/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(StringTable, EveryIdHasItsTextInBothLanguages) {
  struct Row {
    uint32_t id;
    const char* english;
    const char* chinese;
  } rows[] = {
      {150, "Already have a client program is running, can no longer run the program!",
       "已经有一个客户端程序正在运行，不能再运行该程序！"},
      {2000, "SSL VPN Client", "SSL VPN 客户端"},
      {2037, "Security check failed", "SSLVPN 安全检查失败"},
      {2046, "client existed with", "客户端已退出："},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(LoadResStringLang(r.id, 1033), r.english) << r.id;
    EXPECT_STREQ(LoadResStringLang(r.id, 2052), r.chinese) << r.id;
  }
}

TEST(StringTable, UnknownIdGivesEmptyText) {
  EXPECT_STREQ(LoadResStringLang(1, 1033), "");
  EXPECT_STREQ(LoadResStringLang(999999, 2052), "");
}

TEST(StringTable, UiLanguageChoosesTheTextForTheCallingThreadOnly) {
  SetUiLanguage(2052);
  EXPECT_STREQ(LoadResString(2000), "SSL VPN 客户端");
  SetUiLanguage(1033);
  EXPECT_STREQ(LoadResString(2000), "SSL VPN Client");
  SetUiLanguage(2052);
  std::string other;
  std::thread([&] {
    SetUiLanguage(1033);
    other = LoadResString(2000);
  }).join();
  EXPECT_EQ(other, "SSL VPN Client");
  EXPECT_STREQ(LoadResString(2000), "SSL VPN 客户端");
}

TEST(StringTable, LocaleLanguageFollowsTheLocaleVariables) {
  struct Case {
    const char* lcAll;
    const char* lang;
    uint16_t expected;
  } cases[] = {
      {"", "zh_CN.UTF-8", 2052},
      {"", "en_US.UTF-8", 1033},
      {"zh_TW.UTF-8", "en_US.UTF-8", 2052},
      {"C", "zh_CN.UTF-8", 1033},
  };
  for (const Case& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(LocaleLanguage(), c.expected) << c.lcAll << " / " << c.lang;
  }
}
