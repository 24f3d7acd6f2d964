/*
 * Runs the login steps in turn, each step's result naming the next, while the step is positive.
 * RunAuthChain asks the login window's callback for input before every step. RunReloginChain runs
 * only the steps that need no user and hands any other step back.
 */
#include "client/login/auth_chain.h"

#include <cstring>

#include "client/core/log.h"
#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "platform/text.h"

namespace {

// The gateway's codes for a wrong account or password.
constexpr int32_t kErrorCodeWrongPassword = 2;
constexpr int32_t kErrorCodeWrongCredentials = 3;

}  // namespace

void DiscardLoginSession() {
  SetSessionCookie("deleted", kCookieExpired);
  std::memset(ClientSettings.sessionId, 0, sizeof ClientSettings.sessionId);
}

int32_t RunAuthChain(int32_t firstStep, const CollectAuthInput& collect) {
  int32_t step = firstStep;
  while (step > 0) {
    AuthInput input;
    // With no callback, or a negative result for any step, the chain ends as a failure.
    int32_t collected = collect ? collect(step, input) : -1;
    if (collected < 0) {
      step = AUTH_FAILED;
      break;
    }
    switch (step) {
      case AUTH_ACCOUNT:
        step = AccountAuth(platform::FieldText(ClientSettings.account), platform::FieldText(ClientSettings.password),
                           input.code, input.check);
        break;
      case AUTH_HARD_INFO:
        step = HardInfoAuth();
        break;
      case AUTH_CERT:
        step = input.certificate.Valid() ? CertAuth(&input.certificate) : CertAuthByCapiEngine();
        break;
      case AUTH_USB_KEY:
        step = USBKeyAuth(input.certificate.Valid() ? &input.certificate : nullptr);
        break;
      case AUTH_SMS:
        step = collected;  // the SMS window's end code names the next step
        break;
      case AUTH_CHANGE_PASSWORD:
        // Returns at once, skipping DiscardLoginSession, so the session stays as the account step
        // stored it.
        return AUTH_CHANGE_PASSWORD;
      case AUTH_KICK_OUT:
        step = input.kickOut ? KickOut() : AUTH_FAILED;
        break;
      default:
        step = AUTH_FAILED;
        break;
    }
  }
  // Every negative end, a refusal included, forgets the session.
  if (step < 0) DiscardLoginSession();
  return step;
}

int32_t RunReloginChain(const ClientCertificate* firstCertificate) {
  int32_t step = AUTH_ACCOUNT;
  while (step > 0) {
    switch (step) {
      case AUTH_ACCOUNT: {
        step = AccountAuth(platform::FieldText(ClientSettings.account), platform::FieldText(ClientSettings.password),
                           {}, {});
        int32_t code = lastAuthErrorCode;
        // Only a refusal with error code 2 or 3 returns AUTH_REFUSED. Any other refusal ends the
        // loop and comes back as AUTH_FAILED.
        if (step == AUTH_REFUSED && (code == kErrorCodeWrongPassword || code == kErrorCodeWrongCredentials)) {
          LogInfo("account or password wrong, so stop reconnect and quit");
          return AUTH_REFUSED;
        }
        break;
      }
      case AUTH_HARD_INFO:
        step = HardInfoAuth();
        break;
      case AUTH_CERT:
        step = CertAuth(firstCertificate);
        break;
      default:
        return step;  // a step only the user can take
    }
  }
  // Every negative step collapses to AUTH_FAILED here, and the session is not discarded; that is
  // left to the caller.
  return step < 0 ? AUTH_FAILED : step;
}
