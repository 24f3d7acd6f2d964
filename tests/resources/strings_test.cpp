/*
 * Checks the resource string table. Each id must give its exact text for language 1033 and for
 * 2052, and an unknown id must give empty text. SetUiLanguage must choose the language for the
 * calling thread only, and LocaleLanguage must pick 1033 or 2052 from the locale variables.
 */
#include "resources/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

// The texts are compared byte for byte, so their wording, punctuation, blanks and line breaks are
// part of what is checked.
TEST(StringTable, EveryIdHasItsTextInBothLanguages) {
  struct Row {
    uint32_t id;
    const char* english;
    const char* chinese;
  } rows[] = {
      // Start-up, exit and message boxes.
      {150, "Already have a client program is running, can no longer run the program!",
       "已经有一个客户端程序正在运行，不能再运行该程序！"},
      {2000, "SSL VPN Client", "SSL VPN 客户端"},
      {2037, "Security check failed", "SSLVPN 安全检查失败"},
      {2046, "client existed with", "客户端已退出："},
      // The login windows' texts, punctuation, blanks and line breaks included.
      {3004, "Login failed!", "登录失败!"},
      {3012, "The user has been logged in,kickout?", "用户已在别处登录，是否踢除？"},
      {4000, "Connection is being cancelled,please wait...", "正在取消连接，请稍后..."},
      {4007, "Windows XP don't support IPv6!", "Windows XP系统不支持IPv6！"},
      {8001, "File %s already exists, whether or not to replace?", "文件 %s 已存在，是否替换？"},
      {10005, "Does not support illegal characters space & < > ? \" / ' ", "不支持非法字符 空格， & < > ? \" / ' "},
      {10006,
       "1.password length of 8~16 bit\n2.including the uppercase and lowercase letters, digital \n3.can not "
       "contain user name",
       "1、密码长度为8~16位\n2、包含大小写字母、数字\n3、不能包含用户名"},
      {10007, "1.password length of 8~16 bit \n2.can not contain user name", "1、密码长度为8~16位\n2、不能包含用户名"},
      {10013, "The setup signature information is illegal, please contact the administrator!",
       "安装程序签名信息不合法，请联系管理员！"},
      {2004, "Please make sure the browser is closed before clicking the OK button.",
       "点击确定按钮前，请确认已关闭浏览器！"},
      // Tray balloons and the tab titles.
      {2001, "VPN network connected", "VPN连接成功"},
      {2002, "VPN network disconnected", "VPN连接已断开"},
      {2014,
       "The network segment of VPN IP resource and the network segment of local IP are overlapped.To view "
       "detailed information, please refer to the < VPN tray Right click> -> <Overlapping Resource Information>",
       "客户端检测到VPN IP资源网段和本机所在内网网段有重叠，详细信息请在《VPN托盘右键》->《重叠资源信息》处查看。"},
      {2049, "Is to connect to the SSL VPN server", "正在连接SSLVPN服务器"},
      {133, "Status", "状态"},
      {5001, "Preferences", "偏好设置"},
      {6001, "Clean Traces", "清除痕迹"},
      // The Status page's states and the two lists' columns.
      {2006, "Connecting", "连接中"},
      {2007, "Connection Establishment", "建立连接"},
      {2008, "Is Authenticating", "认证中"},
      {2009, "Initializing NIC", "初始化网卡"},
      {148, "Initializing Tun", "初始化数据通道"},
      {2010, "Connected", "已连接"},
      {2011, "Disconnected", "已断开"},
      {135, "Name", "名称"},
      {136, "Value", "值"},
      {137, "IP", "IP地址"},
      {138, "Mask", "子网掩码"},
      {142, "IP resource network segment", "IP资源网段"},
      {143, "Mask", "掩码"},
      {141, "The overlapping IP resources, please use ", "重叠IP资源请使用"},
  };
  for (const Row& r : rows) {
    // Language 1033 must give the english column and 2052 the chinese one. The id is printed on
    // failure.
    EXPECT_STREQ(LoadResStringLang(r.id, 1033), r.english) << r.id;
    EXPECT_STREQ(LoadResStringLang(r.id, 2052), r.chinese) << r.id;
  }
}

// An id missing from the table gives empty text in either language, never a null pointer.
TEST(StringTable, UnknownIdGivesEmptyText) {
  EXPECT_STREQ(LoadResStringLang(1, 1033), "");
  EXPECT_STREQ(LoadResStringLang(999999, 2052), "");
}

// Each thread has its own UI language. The thread set to 1033 gets the English text while the main
// thread, set to 2052, keeps getting the Chinese one.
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

// An empty LC_ALL leaves LANG to decide, while a set LC_ALL wins over LANG: "C" gives 1033 even
// with a Chinese LANG.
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
    // LC_MESSAGES is removed before each case so a value in the environment cannot decide the
    // result. The test leaves these variables changed.
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(LocaleLanguage(), c.expected) << c.lcAll << " / " << c.lang;
  }
}
