/*
 * Turns a gateway login refusal code into the text a window shows, by indexing a fixed table of
 * English and Chinese pairs with the code.
 */
#include "client/login/login_error_text.h"

#include "client/core/settings.h"

namespace {

struct ErrorText {
  const char* english;
  const char* chinese;
};

// The entry at index i is the text of code i, so inserting or reordering shifts every later code;
// more initializers than kLoginErrorTextCount fail to compile, and fewer would leave the last
// entries null.
constexpr ErrorText kTexts[kLoginErrorTextCount] = {
    {"The login session has been canceled by administrator or the account has been logged elsewhere!",
     "此次登录会话已被管理员注销或此账号已在其它地方登录!"},
    {"Your post data is error!", "您发送的数据有误!"},
    {"Wrong Username or Password!", "用户名或密码错误!"},
    {"Username ,password or database wrong!", "用户名密码认证失败!"},
    {"File request error!", "请求文件失败!"},
    {"Beyond count of max online user!", "超过最大在线用户数限制!"},
    {"The hardware information do not match!", "硬件信息不匹配，请联系管理员!"},
    {"Valid code error!", "验证码填写错误!"},
    {"Your account has been locked!", "该账户已被锁定，请联系管理员!"},
    {"The number of public account is excess!", "账户公用个数达到上限!"},
    {"The state of the user is disable!", "账户未启用，请联系管理员!"},
    {"The account has been out of time limit!", "账户已过期，请联系管理员!"},
    {"Login at wrong period", "此时段不允许该用户登录!"},
    {"Your IP has been locked!", "您的IP已经被锁定，请稍后再试!"},
    {"IP locked,Please input valid code!", "您的IP已经被锁定，请输入验证码!"},
    {"The authentication is not enabled!", "认证失败，未启用该认证!"},
    {"Helper accesses denied!", "不允许使用小助手登录，请联系管理员!"},
    {"The account is invalid!", "用户名无效，请重新登录!"},
    {"Due to the long time no operation, the login session has been canceled!",
     "由于长时间未操作，此次登录会话已被注销!"},
    {"Online time over!", "在线时间超过最大在线时间!"},
    {"Failed to connect to TACACS PLUS server!", "TACACS 服务器连接失败!"},
    {"TACACS PLUS authentication failed!", "TACACS PLUS 认证失败!"},
    {"The user has been logged in!", "用户已在别处登录!"},
    {"No resource, please inform administrator!!", "没有可用资源,请联系管理员分配资源!"},
    {"Connection authentication server failed!", "连接认证服务器失败!"},
    {"Authentication failed!", "账号认证失败!"},
};

}  // namespace

const char* LoginErrorText(int32_t code, uint16_t language) {
  // The range check comes before indexing: -1 or 26, for example, give null.
  if (code < 0 || code >= kLoginErrorTextCount) return nullptr;
  // Only kLanguageChinese picks the Chinese text; every other language value gets the English one.
  return language == kLanguageChinese ? kTexts[code].chinese : kTexts[code].english;
}
