#pragma once
// The login requests that the gateway answers in JSON ("type" and "value") rather than
// in headers: the SMS window's user attributes, SMS code and its check, and the
// change-password window's password rules and change. Each makes one request with the
// session cookie of the account step and blocks its thread for it.
#include <cstdint>
#include <span>
#include <string_view>

// The SMS verification's refusal that the SMS window explains itself.
constexpr int32_t kSmsNoResource = 23;
// The phone number is cut to this many characters.
constexpr size_t kSmsPhoneUnits = 16;
constexpr uint32_t kDefaultSmsRetrySeconds = 60;

// GET "/virtualRequest/user_attr": the user's phone number into phone (cut to 16
// characters; left alone when the reply has none) and the resend delay into
// ClientSettings.smsRetryTime (60 when the reply has none). 0, the gateway's negative
// "type", or -1.
int32_t GetUserAttr(std::string_view host, uint16_t port, std::span<char16_t> phone);
// GET "/virtualRequest/AUTH_CODE": has the gateway send the code. The reply's "type",
// or -1.
int32_t RequestSmsCode(std::string_view host, uint16_t port);
// POST "/virtualRequest/AUTH_CODE" with the typed code. code holds the typed code on
// entry and the reply's "value" on return when it has one. The next step the value
// names (0, 4, 2), 23 (no resource), the gateway's negative "type", or -1; only the
// gateway's value is judged, never the typed code.
int32_t SMSAuth(std::string_view host, uint16_t port, std::span<char16_t> code);
// POST "/virtualRequest/key_level" to the gateway of ClientSettings: the password rule
// level, 0 when the gateway gives none.
int32_t RequestPasswordLevel();
// POST "/update_passwd/" to the gateway of ClientSettings. 0 changed, -1 not. Either way
// the session cookie is replaced by "deleted": the user logs in again.
int32_t UpdatePassword(std::u16string_view oldPassword, std::u16string_view newPassword);
