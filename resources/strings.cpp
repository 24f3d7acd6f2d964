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
    {2037, "Security check failed", "SSLVPN 安全检查失败"},
    {2044, "Connection to the server failed:", "连接到服务器失败："},
    {2046, "client existed with", "客户端已退出："},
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
