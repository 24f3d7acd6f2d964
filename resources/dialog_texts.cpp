/*
 * Translates dialog and tray labels by looking up the English text in a fixed table of English and
 * Chinese pairs. Only language 2052 has translations. Any other language id, or an English text
 * that is not in the table, returns the very pointer passed in. DialogText takes its language from
 * the thread's UI language in the strings module.
 */
#include "resources/dialog_texts.h"

#include <cstring>

#include "resources/strings.h"

namespace {

// Both members point to string literals, so a returned pointer stays valid for the program's whole
// life.
struct DialogTextRow {
  const char* english;
  const char* chinese;
};

constexpr uint16_t kChinese = 2052;

// Keys match byte for byte, so case, punctuation and trailing spaces count: "Please modify the
// password " needs its final space. Different keys may share one translation, as "Remember" and
// "Remember config" do.
constexpr DialogTextRow kDialogTexts[] = {
    // Main dialog, its Status page and the tray menu.
    {"OK", "确定"},
    {"Cancel", "取消"},
    {"Connection", "连接"},
    {"Activity", "活动"},
    {"Status", "状态"},
    {"Speed", "速度"},
    {"Sent", "已发送"},
    {"Received", "已接收"},
    {"Bytes", "字节"},
    {"Details ...", "详细信息 ..."},
    {"Overlapping Resource Information", "重叠资源信息"},
    {"Personal Settings", "个人设置"},
    {"System Settings", "系统设置"},
    {"View Log", "查看日志"},
    {"About", "关于"},
    {"Exit", "退出"},
    {"Are you sure you want to exit?", "确定要退出吗？"},
    {"Connection Details", "连接详细信息"},
    // System Settings.
    {"System Setting", "系统设置"},
    {"Save", "保存"},
    {"Start", "启动"},
    {"Launch at startup", "开机自动启动"},
    {"Login", "登录"},
    {"Remember config", "记住配置"},
    {"Automatical login", "自动登录"},
    {"Resource page does not pop up upon login", "登录后不弹出资源页面"},
    {"Connect", "连接方式"},
    {"Automatic mode(default)", "自动模式（默认）"},
    {"Fast mode", "快速模式"},
    {"Normal mode(recommend turn on when UDP is restricted)", "普通模式（UDP受限时推荐开启）"},
    {"(Note:The user must re-login for the change to take effect)", "（注：修改后需重新登录才能生效）"},
    {"Always online(It only works when login by client)", "永久在线（仅在通过客户端登录时有效）"},
    {"Delete Browsing History", "删除浏览记录"},
    {"1. Temporary Internet files", "1. Internet临时文件"},
    {"2. History", "2. 历史记录"},
    {"3. Cookies", "3. Cookie文件"},
    {"4. Form data and passwords", "4. 表单数据和密码"},
    {"1. Cache", "1. 缓存"},
    {"2. Browsing History", "2. 浏览记录"},
    {"5. Search history", "5. 搜索记录"},
    // The login windows.
    {"Server Address:", "服务器地址："},
    {"Account:", "帐号："},
    {"Password:", "密码："},
    {"Verification:", "验证码："},
    {"Remember", "记住配置"},
    {"Auto Login", "自动登录"},
    {"Cert User:", "证书用户："},
    {"USB-KEY User:", "USB-KEY用户："},
    {"Please insert a valid USB key", "请插入有效的USB-KEY"},
    {"Download USB-KEY driver", "下载USB-KEY驱动"},
    {"No desktop user to save the USB-KEY driver for", "没有可为其保存USB-KEY驱动的桌面用户"},
    {"No display to choose where the USB-KEY driver goes", "没有可选择USB-KEY驱动保存位置的显示器"},
    {"Back", "返回"},
    {"SMS Authentication", "短信认证"},
    {"Password was sent to:", "验证码已发送到手机："},
    {"Enter the password you received:", "请输入验证码："},
    {"Submit", "确定"},
    {"No text message is received?", "没有收到短信？请尝试重新获取。"},
    {"Please modify the password ", "请修改密码"},
    {"Old password:", "原密码："},
    {"New password:", "新密码："},
    {"Confirm:", "再次确认："},
    {"Choose a certificate:", "选择证书："},
};

}  // namespace

// english must not be null, since strcmp reads it. The scan is linear, and if a key were listed
// twice the first row would win.
const char* DialogTextLang(const char* english, uint16_t langId) {
  if (langId != kChinese) return english;
  for (const DialogTextRow& row : kDialogTexts)
    if (std::strcmp(row.english, english) == 0) return row.chinese;
  return english;
}

// The language is read on every call, so a SetUiLanguage made earlier on this thread takes effect
// immediately.
const char* DialogText(const char* english) { return DialogTextLang(english, GetUiLanguage()); }
