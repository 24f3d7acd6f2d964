#pragma once
// The login thread of the login dialog: the login chain from the step of the page the
// user chose, with each step's input collected from the dialog (CollectAuthInput), and
// what the dialog shows for the chain's result. The dialog supplies its side through
// LoginWindow; nothing here needs a window system.
#include <cstdint>
#include <functional>
#include <string>

#include "client/login/auth_chain.h"

// The login dialog's tabs, in order.
enum LoginTab : int {
  LOGIN_TAB_ACCOUNT = 0,
  LOGIN_TAB_CERT = 1,
  LOGIN_TAB_USB_KEY = 2,
};

// What the login thread asks of the dialog. Each call comes from the login thread and
// may block it until the user has answered; a dialog that has gone answers "no input"
// (false, -1).
struct LoginWindow {
  // The account page: account and password into ClientSettings (cut to 32 units), the
  // typed code and the check value of the image the page shows.
  std::function<bool(std::u16string* code, std::u16string* check)> accountInput;
  // The list item chosen on the certificate page (usbKey false) or the USB-key page;
  // -1 when nothing is chosen.
  std::function<int(bool usbKey)> selectedCertificate;
  // The SMS dialog and the change-password dialog; their end codes.
  std::function<int32_t()> runSmsDialog;
  std::function<int32_t()> runChangePasswordDialog;
  // The kick-out question (string 3012); true for Yes.
  std::function<bool()> askKickOut;
};

// The first step of a tab: account 1, certificate 4, USB key 8; 1 for any other value.
int32_t FirstStepOfTab(int tab);

// One login: the steps-done mask cleared, the chain run from the tab's first step.
class LoginRun {
 public:
  explicit LoginRun(const LoginWindow& window) : window_(window) {}
  int32_t Run(int tab);
  // The input source of the chain: 0 or a positive value to go on, negative to stop.
  int32_t CollectAuthInput(int32_t step, AuthInput& input);
  uint32_t stepsDone() const { return stepsDone_; }

 private:
  const LoginWindow& window_;
  uint32_t stepsDone_ = 0;
};

// What the login dialog does with a chain's result.
struct LoginOutcome {
  bool loggedIn = false;    // the dialog ends with 1
  bool askKickOut = false;  // refused with code 22: the kick-out question
  std::string status;       // the status line ("" empties it)
};
// result: the chain's; code: lastAuthErrorCode; texts in language (1033 / 2052).
LoginOutcome JudgeLoginResult(int32_t result, int32_t code, uint16_t language);
