/*
 * Decides the SMS dialog's reaction to each request result as an SmsAction. SmsFlow keeps two
 * counters across calls: the number of wrong codes and the resend countdown.
 */
#include "client/login/sms_flow.h"

#include <cstdio>

#include "client/login/login_error_text.h"
#include "client/login/sms_and_password.h"
#include "resources/strings.h"

namespace {

constexpr uint32_t kStringReacquire = 10001;
constexpr uint32_t kStringSmsServiceFailed = 10002;
constexpr uint32_t kStringWrongCode = 10003;
constexpr uint32_t kStringNoPhone = 10004;

}  // namespace

// Any request number not listed returns an empty action, so the dialog does nothing.
SmsAction SmsFlow::OnResult(int request, int32_t result) {
  SmsAction a;
  switch (request) {
    case SMS_PHONE_QUERY:
      if (result == 0) {
        a.showPhone = true;
        a.startSend = true;  // the first code is asked for at once
      } else {
        a.clearPhone = true;
        a.message = LoadResStringLang(kStringNoPhone, language_);
        a.end = true;
        // A failed phone query always ends the dialog with -1, whatever the gateway returned.
        a.endCode = -1;
      }
      break;
    case SMS_CODE_SENT:
      if (result >= 0) {
        a.enableSubmit = true;
      } else {
        a.message = LoadResStringLang(kStringSmsServiceFailed, language_);
        a.end = true;
        a.endCode = result;
      }
      break;
    case SMS_CODE_VERIFIED:
      // This is tested before the non-negative case: 23 is non-negative and would otherwise be
      // taken as a next login step.
      if (result == kSmsNoResource) {
        a.message = LoginErrorText(kSmsNoResource, language_);
        a.end = true;
        a.endCode = -1;
      } else if (result >= 0) {
        a.end = true;  // the next login step
        a.endCode = result;
      } else {
        a.message = LoadResStringLang(kStringWrongCode, language_);
        // Wrong codes are counted across calls. With a limit of 3, the first two only show the
        // message, and the third also ends the dialog with that result.
        if (++wrongCodes_ >= kSmsMaxWrongCodes) {
          a.end = true;
          a.endCode = result;
        }
      }
      break;
    default:
      break;
  }
  return a;
}

// Starting from 60, the first tick shows "<text>(59 s)". Once the countdown reaches 0, the next
// tick gives the plain text and false.
bool SmsFlow::Tick(std::string* text) {
  const char* plain = LoadResStringLang(kStringReacquire, language_);
  if (countdown_ < 1) {
    *text = plain;
    return false;
  }
  --countdown_;
  char line[256];
  std::snprintf(line, sizeof line, "%s(%02d s)", plain, countdown_);
  *text = line;
  return true;
}
