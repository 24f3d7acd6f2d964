#include "resources/strings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct StringRow {
  uint32_t id;
  const char* english;   // 1033
  const char* chinese;   // 2052
};

// Rows in id order; each window or service adds the texts it shows.
constexpr StringRow kStrings[] = {
    {150, "Already have a client program is running, can no longer run the program!",
     "已经有一个客户端程序正在运行，不能再运行该程序！"},
    {2000, "SSL VPN Client", "SSL VPN 客户端"},
    {2012, "Connect to the server failed, please login again!", "SSL VPN与服务器连接失败，请重新登录！"},
    {2013, "The address pool is used up, please contact your administrator to expand the address pool.",
     "地址池用尽请联系管理员扩充地址池！"},
    {2015, "This authentication doesn't support permanent online!", "该认证方式不支持开启永久在线功能！"},
    {2037, "Security check failed", "SSLVPN 安全检查失败"},
    {2039, "The vpn server address:", "VPN服务器地址："},
    {2040, "Is to connect to the server...", "正在连接服务器..."},
    {2041, "client security authentication", "客户端安全认证"},
    {2042, "Request IP resource...", "请求IP资源..."},
    {2043, "The client is connected to the server", "客户端已连接到服务器"},
    {2044, "Connection to the server failed:", "连接到服务器失败："},
    {2046, "client existed with", "客户端已退出："},
    {2047, "The client port number:", "客户端端口号："},
    {2051, "Due to the long time no operation, the login session has been canceled",
     "由于长时间未操作，此次登录会话已被注销"},
    {2052, "The login session has been canceled by administrator or the account has been logged elsewhere.",
     "此次登录会话已被管理员注销或此账号已在其它地方登录"},
    {2053, "Online time over", "在线时间超过最大在线时间"},
};

constexpr uint16_t kEnglish = 1033;
constexpr uint16_t kChinese = 2052;

// 0: the thread has not chosen a language and follows the locale.
thread_local uint16_t threadUiLanguage = 0;

}  // namespace

uint16_t LocaleLanguage() {
  // The first of the locale variables that is set decides, as the C library does.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::strncmp(v, "zh", 2) == 0 ? kChinese : kEnglish;
  }
  return kEnglish;
}

void SetUiLanguage(uint16_t langId) { threadUiLanguage = langId; }

uint16_t GetUiLanguage() { return threadUiLanguage != 0 ? threadUiLanguage : LocaleLanguage(); }

const char* LoadResStringLang(uint32_t id, uint16_t langId) {
  for (const StringRow& row : kStrings) {
    if (row.id == id) return langId == kChinese ? row.chinese : row.english;
  }
  return "";
}

const char* LoadResString(uint32_t id) { return LoadResStringLang(id, GetUiLanguage()); }
