/*
 * Drives one interactive login. LoginRun starts the auth chain at the first step of the chosen
 * tab. It answers each step the chain asks about by calling the dialog through LoginWindow, and
 * records the steps seen in a bit mask. JudgeLoginResult then maps the chain's final result and
 * lastAuthErrorCode to what the dialog shows.
 */
#include "client/login/login_thread.h"

#include <cstdio>

#include "client/login/login_error_text.h"
#include "client/login/login_steps.h"
#include "client/login/vpn_cert_manager.h"
#include "resources/strings.h"

namespace {

constexpr uint32_t kStringLoginFailed = 3004;

}  // namespace

int32_t FirstStepOfTab(int tab) {
  switch (tab) {
    case LOGIN_TAB_CERT: return AUTH_CERT;
    case LOGIN_TAB_USB_KEY: return AUTH_USB_KEY;
    default: return AUTH_ACCOUNT;
  }
}

int32_t LoginRun::Run(int tab) {
  // Cleared so that a second Run on the same object does not see the previous login's steps.
  stepsDone_ = 0;
  return RunAuthChain(FirstStepOfTab(tab), [this](int32_t step, AuthInput& input) {
    return CollectAuthInput(step, input);
  });
}

int32_t LoginRun::CollectAuthInput(int32_t step, AuthInput& input) {
  // Taken before this step's bit is added, so the test below sees only earlier steps.
  const uint32_t done = stepsDone_;
  stepsDone_ |= static_cast<uint32_t>(step);
  switch (step) {
    case AUTH_ACCOUNT:
      if (!window_.accountInput || !window_.accountInput(&input.code, &input.check)) return -1;
      return 0;
    case AUTH_CERT:
      // A certificate step after the account step needs no choice from the dialog. With no
      // certificates, the chain stops with -1.
      if (done & AUTH_ACCOUNT) {
        // The login began with account and password and the gateway now asks for a
        // certificate: the client chooses one itself, when there are any.
        return vpnCertManager.Count() > 0 ? 0 : -1;
      }
      [[fallthrough]];
    case AUTH_USB_KEY: {
      int slot = window_.selectedCertificate ? window_.selectedCertificate(step == AUTH_USB_KEY) : -1;
      if (slot >= 0) vpnCertManager.Certificate(static_cast<uint32_t>(slot), &input.certificate);
      return 0;
    }
    case AUTH_SMS: {
      int32_t end = window_.runSmsDialog ? window_.runSmsDialog() : -1;
      // A non-negative SMS end code is passed on as is, whereas the change-password end code below
      // is reduced to 0.
      return end >= 0 ? end : -1;
    }
    case AUTH_CHANGE_PASSWORD: {
      int32_t end = window_.runChangePasswordDialog ? window_.runChangePasswordDialog() : -1;
      return end >= 0 ? 0 : -1;
    }
    case AUTH_KICK_OUT:
      // Always returns 0. The answer travels in input.kickOut, which is false when no question
      // handler is set.
      input.kickOut = window_.askKickOut && window_.askKickOut();
      return 0;
    default:
      return 0;
  }
}

LoginOutcome JudgeLoginResult(int32_t result, int32_t code, uint16_t language) {
  LoginOutcome o;
  if (result == AUTH_DONE) {
    o.loggedIn = true;
    return o;
  }
  if (result == AUTH_CHANGE_PASSWORD) return o;
  if (result == AUTH_REFUSED) {
    if (code == kErrorCodeLoggedInElsewhere) {
      o.askKickOut = true;
      return o;
    }
    if (const char* text = LoginErrorText(code, language)) {
      o.status = text;
      return o;
    }
    char line[256];
    // For an unknown code 7, the line reads string 3004 followed by " (Error 7)", cut to 255
    // characters.
    std::snprintf(line, sizeof line, "%s (Error %d)", LoadResStringLang(kStringLoginFailed, language), code);
    o.status = line;
    return o;
  }
  // Any other result, including AUTH_FAILED, gets the plain failure string with no code.
  o.status = LoadResStringLang(kStringLoginFailed, language);
  return o;
}
