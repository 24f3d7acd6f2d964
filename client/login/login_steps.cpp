/*
 * Runs the gateway login steps. Each step is one HTTPS request, and only the reply headers decide
 * its outcome. Every public step builds its URL and body, then passes a constant StepRules to
 * RunStep. RunStep sends the request, reads the raw headers and the Location value, and lets
 * JudgeReply turn them into the next AuthStep. JudgeReply writes shared state as it goes: the
 * refusal code into lastAuthErrorCode and a valid session id into ClientSettings.sessionId, plus a
 * lasting gateway cookie after the account step. Form bodies are built in UTF-16, cut to a fixed
 * length and converted to UTF-8 before sending.
 */
#include "client/login/login_steps.h"

#include <cstdio>
#include <memory>
#include <string>

#include "client/core/base64.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/login_reply.h"
#include "client/login/mac_address.h"
#include "common/http/client_certificate.h"
#include "common/http/cookie_store.h"
#include "common/http/internet_http_client.h"
#include "platform/text.h"

// Starts at 0 and is overwritten only by a reply that carries x-errcode. After a failure without
// that header it still holds an older code.
std::atomic<int32_t> lastAuthErrorCode{0};

namespace {

// The form text is cut at this many UTF-16 units, as its fixed buffer always did.
constexpr size_t kFormUnits = 1023;
// The base64 form of a 32-character password, with room to spare.
constexpr size_t kPasswordBase64Units = 74;
// KickOut sends an empty body when its UTF-8 form is longer than this many bytes.
constexpr size_t kKickOutFormBytes = 1023;

enum class CookieRule {
  kRequired,  // no login without a valid session id
  kOptional,  // a valid one is taken; the step goes on without one
  // The step never looks at Quorix_SSLID, so ClientSettings.sessionId keeps whatever an earlier
  // step stored.
  kNotRead,
};

// How one step judges its reply, and what it logs.
struct StepRules {
  const char* sendFailed;
  const char* errorCodeMalformed;
  const char* cookieMissing;
  const char* refused;           // "...x-errcode:%d"
  CookieRule cookie;
  bool keepSessionCookie;        // store the id as a lasting cookie for the gateway
  bool kickOutOn22;              // the account step answers "logged in elsewhere" with 64
  const char* locationMissing;   // null: fail without a line
  LogLevel locationMissingLevel;
  // FindLocationWord matches the Location value against these entries. The matching entry's
  // nextStep becomes the step's result and its logText is logged.
  std::span<const LocationWord> words;
  const char* noWord;
};

constexpr LocationWord kAccountWords[] = {
    {"sslvpn_simple_res", AUTH_DONE, "AccountAuth success."},
    {"sslvpn_usbkey", AUTH_CERT, "AccountAuth success, next auth usbkey."},
    {"sslvpn_band_hard_info", AUTH_HARD_INFO, "AccountAuth success, next auth hard info."},
    {"sslvpn_message", AUTH_SMS, "AccountAuth success, next auth sms."},
    {"change_password", AUTH_CHANGE_PASSWORD, "AccountAuth: Change password"},
};
constexpr LocationWord kHardInfoWords[] = {
    {"sslvpn_simple_res", AUTH_DONE, "HardInfoAuth success."},
    {"sslvpn_usbkey", AUTH_CERT, "HardInfoAuth success, next auth usbkey."},
};
constexpr LocationWord kCertWords[] = {{"sslvpn_simple_res", AUTH_DONE, "CertAuth success."}};
constexpr LocationWord kUsbKeyWords[] = {{"sslvpn_simple_res", AUTH_DONE, "USBKeyAuth success."}};
// The kick-out step can lead to the same next steps as the account step, except a password change.
constexpr LocationWord kKickOutWords[] = {
    {"sslvpn_simple_res", AUTH_DONE, "KickOut success."},
    {"sslvpn_usbkey", AUTH_CERT, "KickOut success, next auth usbkey."},
    {"sslvpn_band_hard_info", AUTH_HARD_INFO, "KickOut success, next auth hard info."},
    {"sslvpn_message", AUTH_SMS, "KickOut success, next auth sms."},
};

// Only the account rules keep the session id as a lasting cookie and turn refusal 22 into
// AUTH_KICK_OUT.
constexpr StepRules kAccountRules{
    "AccountAuth: Post data to service failed!",
    "AccountAuth: Parse http response head for x-errcode failed!",
    "AccountAuth: Parse http response head for Quorix_SSLID failed!",
    "AccountAuth: Account auth failed with x-errcode:%d",
    CookieRule::kRequired,
    true,
    true,
    "AccountAuth: Query location failed!",
    LOG_ERROR,
    kAccountWords,
    "AccountAuth failed!"};
constexpr StepRules kHardInfoRules{
    "HardInfoAuth: Send http package for hard info auth failed!",
    "HardInfoAuth: Parse http response head for x-errcode failed!",
    nullptr,
    "HardInfoAuth: Hard info auth failed with x-errcode:%d",
    CookieRule::kNotRead,
    false,
    false,
    "HardInfoAuth: Query http location failed!",
    LOG_ERROR,
    kHardInfoWords,
    "HardInfoAuth failed!"};
// With a null locationMissing, a certificate reply without Location fails without a log line. A
// missing session id is tolerated here.
constexpr StepRules kCertRules{
    "CertAuth: Send http package for cert auth failed!",
    "CertAuth: Parse http response head for x-errcode failed!",
    "CertAuth: Parse http response head for Quorix_SSLID failed!",
    "CertAuth: Cert auth failed with x-errcode:%d",
    CookieRule::kOptional,
    false,
    false,
    nullptr,
    LOG_ERROR,
    kCertWords,
    "CertAuth failed!"};
constexpr StepRules kUsbKeyRules{
    "USBKeyAuth: Send http package for usb key auth failed!",
    "USBKeyAuth: Parse http response head for x-errcode failed!",
    "USBKeyAuth: Parse http response head for Quorix_SSLID failed!",
    "USBKeyAuth: USB key auth failed with x-errcode:%d",
    CookieRule::kOptional,
    false,
    false,
    nullptr,
    LOG_ERROR,
    kUsbKeyWords,
    "USBKeyAuth failed!"};
// A missing Location after kick-out is logged at info level, not as an error.
constexpr StepRules kKickOutRules{
    "KickOut: Post data to service failed!",
    "KickOut: Parse http response head for x-errcode failed!",
    "KickOut: Parse http response head for Quorix_SSLID failed!",
    "KickOut: kick out user failed with x-errcode:%d",
    CookieRule::kRequired,
    false,
    false,
    "KickOut failed!",
    LOG_INFOR,
    kKickOutWords,
    "KickOut failed!"};

// Every level other than LOG_INFOR goes to the error log.
void LogLine(LogLevel level, const char* text) {
  if (level == LOG_INFOR)
    LogInfo("%s", text);
  else
    LogError("%s", text);
}

// Judges a reply by its headers: refusal first, then the session id, then the word of
// the "Location".
int32_t JudgeReply(const StepRules& rules, std::string_view rawHeaders, const std::string* location) {
  int32_t code = 0;
  // A malformed x-errcode ends the step before the cookie is looked at, and lastAuthErrorCode
  // keeps its old value.
  switch (ParseErrorCode(rawHeaders, &code)) {
    case ErrorCodeHeader::kMalformed:
      LogError("%s", rules.errorCodeMalformed);
      return AUTH_FAILED;
    case ErrorCodeHeader::kCode:
      // Recorded before the kick-out test, so the kick-out answer also leaves 22 in
      // lastAuthErrorCode.
      lastAuthErrorCode = code;
      LogInfo(rules.refused, code);
      if (rules.kickOutOn22 && code == kErrorCodeLoggedInElsewhere) {
        LogInfo("AccountAuth: Kick out other user");
        return AUTH_KICK_OUT;
      }
      return AUTH_REFUSED;
    case ErrorCodeHeader::kAbsent:
      break;
  }

  if (rules.cookie != CookieRule::kNotRead) {
    std::string_view id;
    SessionCookie cookie = ParseSessionCookie(rawHeaders, &id);
    // Under kOptional an invalid or absent cookie passes this test, and nothing is stored.
    if (cookie != SessionCookie::kValid && rules.cookie == CookieRule::kRequired) {
      LogError("%s", rules.cookieMissing);
      return AUTH_FAILED;
    }
    if (cookie == SessionCookie::kValid) {
      // The id is copied only when valid, so a step without a valid cookie leaves the previous id
      // in place.
      platform::CopyText(ClientSettings.sessionId, id);
      if (rules.keepSessionCookie) SetSessionCookie(id);
    }
  }

  // A reply that passed the refusal and cookie checks still fails without a Location header.
  if (!location) {
    if (rules.locationMissing) LogLine(rules.locationMissingLevel, rules.locationMissing);
    return AUTH_FAILED;
  }
  const LocationWord* word = FindLocationWord(*location, rules.words);
  if (!word) {
    LogInfo("%s", rules.noWord);
    return AUTH_FAILED;
  }
  LogInfo("%s", word->logText);
  return word->nextStep;
}

// One step's exchange: the request, then the judging of its reply headers.
int32_t RunStep(const StepRules& rules, const char* verb, const std::string& url, std::string_view body,
                const ClientCertificate* certificate) {
  InternetHttpClient client;
  // The certificate is copied into the client only when it reports itself valid. With a null or
  // invalid one, the request goes without a client certificate.
  if (certificate && certificate->Valid()) client.m_pClientCert = std::make_unique<ClientCertificate>(*certificate);
  int32_t result;
  // The gateway answers in headers: the body, whatever its size, says nothing.
  if (!SendGatewayRequestForHeaders(client, url, verb, body)) {
    LogError("%s", rules.sendFailed);
    result = AUTH_FAILED;
  } else {
    std::string headers;
    client.QueryRawHeaders(&headers);
    std::string location;
    bool haveLocation = client.QueryLocation(&location);
    result = JudgeReply(rules, headers, haveLocation ? &location : nullptr);
  }
  // Reached on both the failure and success paths, after the headers and Location were read.
  client.Close();
  return result;
}

std::string FormText(std::u16string_view form) {
  // The cut is counted in UTF-16 units before conversion, so the UTF-8 result can be up to three
  // bytes per unit.
  return platform::Utf16ToUtf8(form.substr(0, kFormUnits));
}

std::u16string PasswordBase64(std::u16string_view password) {
  char16_t encoded[kPasswordBase64Units] = {};
  Base64Encode(encoded, password);
  return std::u16string(platform::FieldText(encoded));
}

}  // namespace

int UrlEncode(std::string_view source, std::span<char> destination) {
  // (n + 1) * 3 covers the worst case of 3n output bytes plus the terminator. With the 3072-byte
  // buffer of AccountAuth, a source of up to 1023 bytes is accepted and one of 1024 is refused.
  if (source.empty() || destination.empty() || (source.size() + 1) * 3 > destination.size()) return 1;
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t out = 0;
  // For "a b&" the output is "a+b%26": 'a' and 'b' stay, the space becomes '+', and '&' (0x26)
  // gives kHex[2] and kHex[6].
  for (char ch : source) {
    // The cast to unsigned char makes bytes of 0x80 and above index kHex with 8 to F rather than
    // with a negative value.
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                 c == '-' || c == '_';
    if (plain) {
      destination[out++] = static_cast<char>(c);
    } else if (c == ' ') {
      destination[out++] = '+';
    } else {
      destination[out++] = '%';
      destination[out++] = kHex[c >> 4];
      destination[out++] = kHex[c & 0xF];
    }
  }
  destination[out] = '\0';
  return 0;
}

// Chinese gives 1 and every other language 0. AccountAuth and KickOut send it as the form's
// language field.
int LoginLanguageFlag() { return ClientSettings.language == kLanguageChinese ? 1 : 0; }

int32_t AccountAuth(std::u16string_view account, std::u16string_view password, std::u16string_view code,
                    std::u16string_view check) {
  if (account.empty()) {
    LogError("AccountAuth: Account illegal!");
    return AUTH_FAILED;
  }
  if (password.empty()) {
    LogError("AccountAuth: Password illegal!");
    return AUTH_FAILED;
  }
  // ClientSettings.verify is set from the login page's "verify" value during prelogin. When it is
  // non-zero, both the code and its check must be present.
  bool verify = ClientSettings.verify != 0;
  if (verify && (code.empty() || check.empty())) {
    LogError("AccountAuth: Verification Code illegal!");
    return AUTH_FAILED;
  }
  std::u16string language = platform::Utf8ToUtf16(std::to_string(LoginLanguageFlag()));
  // The password travels base64-encoded. With verification off, code and check are left out of the
  // form entirely.
  std::u16string form = u"u_name=" + std::u16string(account) + u"&pawd=" + PasswordBase64(password);
  if (verify) form += u"&code=" + std::u16string(code) + u"&check=" + std::u16string(check);
  form += u"&language=" + language + u"&Submit_temp=Login";

  char encoded[kUrlEncodedBytes] = {};
  // When the UTF-8 form exceeds 1023 bytes, UrlEncode writes nothing and the zero-filled buffer is
  // posted as an empty body.
  UrlEncode(FormText(form), encoded);
  return RunStep(kAccountRules, "POST", SettingsGatewayUrl("/"), encoded, nullptr);
}

int32_t HardInfoAuth() {
  // Init only checks that the network class folder can be opened. Release runs whether or not an
  // address was found, as every Init requires.
  if (WmiInfo::Init() < 0) {
    LogError("Init WmiInfo failed!");
    return AUTH_FAILED;
  }
  char16_t mac[kMacTextUnits] = {};
  int ok = WmiInfo::GetMacAddress(mac);
  WmiInfo::Release();
  if (!ok) {
    LogError("Get MACAddress failed!");
    return AUTH_FAILED;
  }
  std::string url = SettingsGatewayUrl("/verify");
  std::string cookie = "MAC_Addr=" + platform::Utf16ToUtf8(platform::FieldText(mac)) + kCookieLasting;
  // A failed cookie is only logged: the request still goes out, without MAC_Addr for the gateway
  // to judge.
  if (!InternetSetCookie(url, nullptr, cookie)) LogError("InternetSetCookie for MAC_Addr failed!");
  return RunStep(kHardInfoRules, "GET", url, {}, nullptr);
}

int32_t CertAuth(const ClientCertificate* certificate) {
  // The certificate and USB-key steps share this URL and differ only in their rules' log texts.
  return RunStep(kCertRules, "GET", SettingsGatewayUrl("/certLogin"), {}, certificate);
}

int32_t USBKeyAuth(const ClientCertificate* certificate) {
  return RunStep(kUsbKeyRules, "GET", SettingsGatewayUrl("/certLogin"), {}, certificate);
}

int32_t KickOut() {
  // Account and password come from ClientSettings, not from the caller.
  std::u16string account(platform::FieldText(ClientSettings.account));
  std::u16string password(platform::FieldText(ClientSettings.password));
  // The form ends with '&' and, unlike the account form, is sent without URL encoding.
  std::u16string form = u"u_name=" + account + u"&pawd=" + PasswordBase64(password) + u"&language=" +
                        platform::Utf8ToUtf16(std::to_string(LoginLanguageFlag())) + u"&";
  std::string body = FormText(form);
  if (body.size() > kKickOutFormBytes) body.clear();
  return RunStep(kKickOutRules, "POST", SettingsGatewayUrl("/kick_other_user/"), body, nullptr);
}
