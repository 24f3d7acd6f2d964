/*
 * Returns the updater's texts by id from a fixed two-column table. The column is chosen on every
 * lookup from the current language. SetUpdateLanguage sets that language; while it is unset, the
 * locale decides.
 */
#include "updater/update_strings.h"

#include <atomic>

#include "resources/strings.h"

namespace {

struct Row {
  uint32_t id;
  const char* english;
  const char* chinese;
};

constexpr Row kRows[] = {
    {kStrSocketInitFailed, "Windows Socket Init Failed.", "Windows 套接字初始化失败。"},
    {kStrDownloading, "Downloading the necessary SSLVPN components", "正在下载必要的SSL VPN组件"},
    {kStrDownloadProgress, "Download progress (%s downloaded, total %s)", "下载进度（已下载%s\t共%s）"},
    {kStrInstalling, "Installing components", "正在安装组件"},
    {kStrOverallProgress, "Overall installation schedule", "总体安装进度"},
    {kStrInitializing, "Initializing", "正在初始化"},
    {kStrUpdateFailed, "Update failed", "更新失败"},
    {kStrInvalidParameter, "Invalid parameter", "参数错误"},
    {kStrBadSignature, "SSL VPN setup signature information is illegal, please contact the administrator",
     "SSL VPN安装程序签名信息不合法，请联系管理员"},
    {kStrCheckingForUpdate, "Checking for update", "正在检查更新"},
    {kStrCheckProgress, "Check progress", "检查进度"},
};

constexpr uint16_t kChinese = 2052;
// 0 means unset, and UpdateLanguage then falls back to LocaleLanguage.
std::atomic<uint16_t> language{0};

}  // namespace

void SetUpdateLanguage(uint16_t lang) { language.store(lang); }

uint16_t UpdateLanguage() {
  const uint16_t l = language.load();
  return l != 0 ? l : LocaleLanguage();
}

const char* UpdateString(uint32_t id) {
  // Every language other than 2052, such as 1033 or 1041, gets the English column.
  const bool chinese = UpdateLanguage() == kChinese;
  for (const Row& row : kRows) {
    if (row.id == id) return chinese ? row.chinese : row.english;
  }
  // An unknown id yields an empty text rather than null.
  return "";
}
