/*
 * Implements the JSON-answered login requests. Each function builds a gateway URL and sends one
 * request through JsonRequest, which gives a parsed object or null, then reads the reply's numeric
 * "type" and string "value". A missing or non-numeric "type" counts as failure: -1, or 0 for the
 * password level. Form bodies pass through FormBytes, which cuts both their length and their UTF-8
 * size. SMSAuth turns the reply's "value" into the next login step through kSmsWords.
 * UpdatePassword replaces the session cookie after its request, whether the request succeeded or
 * not.
 */
#include "client/login/sms_and_password.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <memory>
#include <string>

#include "client/core/json_items.h"
#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/login/login_reply.h"
#include "client/login/login_steps.h"
#include "common/http/internet_http_client.h"
#include "platform/text.h"

namespace {

// Form text is cut to this many UTF-16 units before it is converted to UTF-8.
constexpr size_t kFormUnits = 1023;
// Size of the UTF-8 form buffer in FormBytes, which holds one byte more than this.
constexpr size_t kFormBytes = 1023;
// SMSAuth writes the reply value into at most this many units plus one of the caller's code
// buffer.
constexpr size_t kSmsCodeUnits = 2083;

// One request whose reply body must be a JSON object; null when the request failed or
// the body does not parse.
JsonDocument JsonRequest(const std::string& url, const char* verb, std::string_view body) {
  InternetHttpClient client;
  auto reply = std::make_unique<char[]>(kLoginReplyBytes);
  bool ok = SendGatewayRequest(client, url, verb, body, {reply.get(), kLoginReplyBytes});
  // The connection is closed before parsing; the reply is already held in the buffer.
  client.Close();
  if (!ok) return nullptr;
  JsonDocument json(cJSON_Parse(reply.get()));
  // Valid JSON that is not an object, such as an array or a bare number, is dropped. Callers then
  // get null, exactly as for a parse failure.
  if (json && !cJSON_IsObject(json.get())) json.reset();
  return json;
}

// The integer "type" of a reply; false when missing or not a number.
bool ReplyType(const cJSON* json, int32_t* type) {
  const cJSON* item = cJSON_GetObjectItem(json, "type");
  if (!cJSON_IsNumber(item)) return false;
  *type = item->valueint;
  return true;
}

// Gives the "value" string, or null when it is missing or not a string. The pointer lives inside
// json and is valid only while the document lives.
const char* ReplyValue(const cJSON* json) {
  const cJSON* item = cJSON_GetObjectItem(json, "value");
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Cuts the form to kFormUnits units, converts it, and lets platform::CopyText fit it into the
// buffer. The count it returns is the body's length, so a 2000-unit form is sent as at most 1023
// units' worth.
std::string FormBytes(std::u16string_view form) {
  char cut[kFormBytes + 1];
  size_t n = platform::CopyText(cut, platform::Utf16ToUtf8(form.substr(0, kFormUnits)));
  return std::string(cut, n);
}

// These are the words a successful check's "value" may name, each with its next login step and log
// text. FindLocationWord picks the matching entry.
constexpr LocationWord kSmsWords[] = {
    {"sslvpn_simple_res", AUTH_DONE, "SMSAuth success."},
    {"sslvpn_usbkey", AUTH_CERT, "SMSAuth success, next auth usbkey."},
    {"sslvpn_band_hard_info", AUTH_HARD_INFO, "SMSAuth success, next auth hard info."},
};

}  // namespace

int32_t GetUserAttr(std::string_view host, uint16_t port, std::span<char16_t> phone) {
  JsonDocument json = JsonRequest(GatewayUrl(host, port, "/virtualRequest/user_attr"), "GET", {});
  int32_t type = 0;
  if (!json || !ReplyType(json.get(), &type)) return -1;
  if (type < 0) return type;
  // The phone buffer is zero-filled before the copy, so no tail of an earlier, longer number is
  // left behind. A reply with no value leaves the buffer as it was.
  if (const char* value = ReplyValue(json.get()); value && !phone.empty()) {
    std::u16string number = platform::Utf8ToUtf16(value).substr(0, kSmsPhoneUnits);
    std::fill(phone.begin(), phone.end(), u'\0');
    platform::CopyText(phone, number);
  }
  const cJSON* retry = cJSON_GetObjectItem(json.get(), "retryTime");
  // Without a numeric "retryTime", the resend delay falls back to kDefaultSmsRetrySeconds.
  ClientSettings.smsRetryTime = cJSON_IsNumber(retry) ? static_cast<uint32_t>(retry->valueint) : kDefaultSmsRetrySeconds;
  return 0;
}

// Every "type" is passed through unchanged; SmsFlow treats any non-negative one as a sent code.
int32_t RequestSmsCode(std::string_view host, uint16_t port) {
  JsonDocument json = JsonRequest(GatewayUrl(host, port, "/virtualRequest/AUTH_CODE"), "GET", {});
  int32_t type = 0;
  if (!json || !ReplyType(json.get(), &type)) return -1;
  return type;
}

int32_t SMSAuth(std::string_view host, uint16_t port, std::span<char16_t> code) {
  // An empty buffer or empty typed text fails with -1 before any request is made.
  std::u16string_view typed = code.empty() ? std::u16string_view() : platform::FieldText(code);
  if (typed.empty()) return -1;
  std::string body = FormBytes(u"vCode=" + std::u16string(typed));
  JsonDocument json = JsonRequest(GatewayUrl(host, port, "/virtualRequest/AUTH_CODE"), "POST", body);
  int32_t type = 0;
  if (!json || !ReplyType(json.get(), &type)) return -1;
  // These results return before "value" is read, so the code buffer keeps the typed code.
  if (type < 0 || type == kSmsNoResource) return type;
  const char* value = ReplyValue(json.get());
  if (value) {
    std::u16string next = platform::Utf8ToUtf16(value);
    // The typed code is overwritten by the gateway's value, within the buffer's size and the
    // kSmsCodeUnits bound.
    platform::CopyText(code.first(std::min(code.size(), kSmsCodeUnits + 1)), next);
  }
  // Only the gateway's answer names the next step: a reply without one is no success,
  // whatever the user typed.
  const LocationWord* word = value ? FindLocationWord(value, kSmsWords) : nullptr;
  if (!word) {
    LogInfo("AccountAuth failed!");
    return -1;
  }
  LogInfo("%s", word->logText);
  return word->nextStep;
}

// Every failure, including a nonzero "type", gives 0, the same as a level-0 rule.
int32_t RequestPasswordLevel() {
  JsonDocument json = JsonRequest(SettingsGatewayUrl("/virtualRequest/key_level"), "POST", {});
  int32_t type = 0;
  if (!json || !ReplyType(json.get(), &type)) return 0;
  if (type != 0) {
    LogError("Request password level failed, type is %d", type);
    return 0;
  }
  const char* value = ReplyValue(json.get());
  // The value's text is read by platform::ParseLeadingInt; a reply with no value gives 0.
  return value ? static_cast<int32_t>(platform::ParseLeadingInt(value)) : 0;
}

int32_t UpdatePassword(std::u16string_view oldPassword, std::u16string_view newPassword) {
  // An empty password fails with no request and leaves the session cookie alone.
  if (oldPassword.empty() || newPassword.empty()) return -1;
  std::string body = FormBytes(u"old_passwd=" + std::u16string(oldPassword) + u"&new_passwd=" +
                               std::u16string(newPassword));
  JsonDocument json = JsonRequest(SettingsGatewayUrl("/update_passwd/"), "POST", body);
  // The session is over on this side whatever the gateway said.
  SetSessionCookie("deleted", kCookieLasting);
  int32_t type = 0;
  if (!json || !ReplyType(json.get(), &type)) return -1;
  if (type != 0) {
    LogError("Request password level failed, type is %d", type);
    return -1;
  }
  return 0;
}
