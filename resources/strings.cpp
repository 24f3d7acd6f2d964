/*
 * Holds the UI string table and each thread's language choice. GetUiLanguage returns the language
 * set on this thread by SetUiLanguage; otherwise it works one out from the locale variables on
 * every call. LoadResString passes that language to LoadResStringLang. LoadResStringLang finds the
 * row by id and chooses the Chinese column only for 2052, and the English column for any other
 * language. An unknown id yields an empty literal rather than null, so callers can print the
 * result without a check.
 */
#include "resources/strings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// One row per message id, both texts being UTF-8 literals with static lifetime.
struct StringRow {
  // Ids are sparse and not checked for uniqueness; the first row with a matching id wins. Some
  // texts carry printf markers (%s), which callers fill in themselves.
  uint32_t id;
  const char* english;   // 1033
  const char* chinese;   // 2052
};

// Rows in id order; each window or service adds the texts it shows.
constexpr StringRow kStrings[] = {
    {133, "Status", "状态"},
    {135, "Name", "名称"},
    {136, "Value", "值"},
    {137, "IP", "IP地址"},
    {138, "Mask", "子网掩码"},
    {141, "The overlapping IP resources, please use ", "重叠IP资源请使用"},
    {142, "IP resource network segment", "IP资源网段"},
    {143, "Mask", "掩码"},
    {148, "Initializing Tun", "初始化数据通道"},
    {150, "Already have a client program is running, can no longer run the program!",
     "已经有一个客户端程序正在运行，不能再运行该程序！"},
    {2000, "SSL VPN Client", "SSL VPN 客户端"},
    {2001, "VPN network connected", "VPN连接成功"},
    {2002, "VPN network disconnected", "VPN连接已断开"},
    {2004, "Please make sure the browser is closed before clicking the OK button.",
     "点击确定按钮前，请确认已关闭浏览器！"},
    {2006, "Connecting", "连接中"},
    {2007, "Connection Establishment", "建立连接"},
    {2008, "Is Authenticating", "认证中"},
    {2009, "Initializing NIC", "初始化网卡"},
    {2010, "Connected", "已连接"},
    {2011, "Disconnected", "已断开"},
    {2012, "Connect to the server failed, please login again!", "SSL VPN与服务器连接失败，请重新登录！"},
    {2013, "The address pool is used up, please contact your administrator to expand the address pool.",
     "地址池用尽请联系管理员扩充地址池！"},
    {2014,
     "The network segment of VPN IP resource and the network segment of local IP are overlapped.To view "
     "detailed information, please refer to the < VPN tray Right click> -> <Overlapping Resource Information>",
     "客户端检测到VPN IP资源网段和本机所在内网网段有重叠，详细信息请在《VPN托盘右键》->《重叠资源信息》处查看。"},
    {2015, "This authentication doesn't support permanent online!", "该认证方式不支持开启永久在线功能！"},
    {2020, "The antivirus software is not installed or the virus database has expired",
     "您未安装杀毒软件或病毒库已过期；"},
    {2021, "Guest user is not disabled;", "guest用户未禁用；"},
    {2022, "Remote desktop is not disabled;", "远程桌面未禁用；"},
    {2023, "Computer passwords is not set;", "开机密码未设置；"},
    {2024, "Screen saver password is not set;", "屏保密码未设置；"},
    {2025, "The Shared folder is not disabled;", "共享文件夹未禁用；"},
    {2026, "Security check the reason for failure:", "安全检查失败原因："},
    {2027, "Administrator prohibit to start the service", "管理员禁止启动服务"},
    {2028, "Administrator requires to start the service", "管理员要求启动服务"},
    {2029, "Administrator prohibit to start process", "管理员禁止启动进程"},
    {2030, "Administrator requires to start the process", "管理员要求启动进程"},
    {2031, "Administrator prohibit the file and file folder existed:", "管理员禁止存在文件或文件夹；"},
    {2032, "Administrator requires file or file folder existed:", "管理员要求存在文件或文件夹："},
    {2033, "Registry keys:", "注册表项："},
    {2034, "Does not comply with the security policy, please delete;", "不符合安全策略，请删除；"},
    {2035, "Please modify the above settings, please login SSLVPN again.", "请修改以上设置，重新登录SSLVPN。"},
    {2036, "Does not comply with the security policy, please add;", "不符合安全策略，请添加；"},
    {2037, "Security check failed", "SSLVPN 安全检查失败"},
    {2039, "The vpn server address:", "VPN服务器地址："},
    {2040, "Is to connect to the server...", "正在连接服务器..."},
    {2041, "client security authentication", "客户端安全认证"},
    {2042, "Request IP resource...", "请求IP资源..."},
    {2043, "The client is connected to the server", "客户端已连接到服务器"},
    {2044, "Connection to the server failed:", "连接到服务器失败："},
    {2046, "client existed with", "客户端已退出："},
    {2047, "The client port number:", "客户端端口号："},
    {2048, "The client safety test...", "客户端安全检测..."},
    {2049, "Is to connect to the SSL VPN server", "正在连接SSLVPN服务器"},
    {2051, "Due to the long time no operation, the login session has been canceled",
     "由于长时间未操作，此次登录会话已被注销"},
    {2052, "The login session has been canceled by administrator or the account has been logged elsewhere.",
     "此次登录会话已被管理员注销或此账号已在其它地方登录"},
    {2053, "Online time over", "在线时间超过最大在线时间"},
    {2090, "Cannot reach the gateway %s: %s", "无法连接到网关 %s：%s"},
    {3001, "Account", "帐号"},
    {3002, "USB-KEY", "USB-KEY"},
    {3003, "Cert", "证书"},
    {3004, "Login failed!", "登录失败!"},
    {3006, "Being login,please wait...", "正在登录，请稍后..."},
    {3009, "Download USB-KEY driver failed!", "下载USB-KEY驱动失败！"},
    {3010, "Download USB-KEY driver success", "下载USB-KEY驱动程序完成"},
    {3011, "Downloading USB-KEY driver...", "正在下载USB-KEY驱动程序..."},
    {3012, "The user has been logged in,kickout?", "用户已在别处登录，是否踢除？"},
    {4000, "Connection is being cancelled,please wait...", "正在取消连接，请稍后..."},
    {4001, "Connect service failed!", "服务器连接失败！"},
    {4002, "Server address error!", "服务器地址错误！"},
    {4003, "Connecting service,please wait...", "正在连接服务器，请稍后..."},
    {4004, "Server Address:", "服务器地址："},
    {4005, "Connect", "连接"},
    {4006, "Cancel", "取消"},
    {4007, "Windows XP don't support IPv6!", "Windows XP系统不支持IPv6！"},
    {5001, "Preferences", "偏好设置"},
    {6001, "Clean Traces", "清除痕迹"},
    {8001, "File %s already exists, whether or not to replace?", "文件 %s 已存在，是否替换？"},
    {9001, "Password modify success,please login again!", "修改成功，请重新登录！"},
    {9002, "Password modify failed!", "密码修改失败！"},
    {10001, "Reacquire SMS", "重新获取短信"},
    {10002, "Please relogin or contact the administrator to ensure that the message service is normal",
     "请重新登录或联系管理员确保短信服务正常"},
    {10003, "SMS auth code error!", "手机校验码错误！"},
    {10004, "No phone had bind to your account!", "您尚未绑定手机号！"},
    {10005, "Does not support illegal characters space & < > ? \" / ' ",
     "不支持非法字符 空格， & < > ? \" / ' "},
    {10006,
     "1.password length of 8~16 bit\n2.including the uppercase and lowercase letters, digital \n3.can not contain "
     "user name",
     "1、密码长度为8~16位\n2、包含大小写字母、数字\n3、不能包含用户名"},
    {10007, "1.password length of 8~16 bit \n2.can not contain user name", "1、密码长度为8~16位\n2、不能包含用户名"},
    {10008, "Password length of 1~16 bit", "密码长度为1~16位"},
    {10009, "Old password is incorrect", "原密码错误"},
    {10010, "The old password is the same as the new password", "原密码与新密码相同"},
    {10011, "Two password is not consistent", "输入的新密码不一致"},
    {10012, "Password is NULL", "密码不能为空"},
    {10013, "The setup signature information is illegal, please contact the administrator!",
     "安装程序签名信息不合法，请联系管理员！"},
};

// kEnglish is both the fallback of LocaleLanguage and the column served for any language that is
// not kChinese.
constexpr uint16_t kEnglish = 1033;
constexpr uint16_t kChinese = 2052;

// 0: the thread has not chosen a language and follows the locale.
thread_local uint16_t threadUiLanguage = 0;

}  // namespace

// Nothing is cached: each call reads the environment again, so a later setenv changes the result
// for threads without their own language.
uint16_t LocaleLanguage() {
  // The first of the locale variables that is set decides, as the C library does.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty value is skipped, not taken as a choice. For example, LC_ALL="" with
    // LANG="zh_CN.UTF-8" gives 2052, but LC_ALL="C" with LANG="zh_CN" gives 1033, because "C"
    // decides first.
    const char* v = std::getenv(name);
    // Only a lowercase "zh" prefix counts, so "ZH_CN" or "Chinese" reads as English.
    if (v && *v) return std::strncmp(v, "zh", 2) == 0 ? kChinese : kEnglish;
  }
  return kEnglish;
}

// The choice belongs to the calling thread alone. Storing 0 returns the thread to following the
// locale, and any other value is kept as given.
void SetUiLanguage(uint16_t langId) { threadUiLanguage = langId; }

// A thread that set a language other than 1033 or 2052 gets that value back here, and the lookups
// then serve English.
uint16_t GetUiLanguage() { return threadUiLanguage != 0 ? threadUiLanguage : LocaleLanguage(); }

// The scan is linear and does not rely on the rows being in id order.
const char* LoadResStringLang(uint32_t id, uint16_t langId) {
  for (const StringRow& row : kStrings) {
    if (row.id == id) return langId == kChinese ? row.chinese : row.english;
  }
  // This empty literal is the same answer for every language.
  return "";
}

// Like DialogText, this reads the thread's language afresh on each call.
const char* LoadResString(uint32_t id) { return LoadResStringLang(id, GetUiLanguage()); }
