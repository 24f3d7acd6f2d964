#pragma once
// The pre-login: what runs between the user's choice of a gateway and the login
// dialog, on a thread of the server-address dialog. It saves the settings, asks the
// gateway for its client configuration and its login-page settings, makes sure the
// updater is installed (downloading, checking and silently running the gateway's
// installer when it is not), runs the updater and waits for it, and collects the user
// certificates that match the gateway.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/event.h"

// Results; the server-address dialog shows a status text for each.
enum PreLoginResult : int32_t {
  PRELOGIN_DONE = 0,
  PRELOGIN_REQUEST_FAILED = -1,  // no connection or no answer
  PRELOGIN_FAILED = -2,          // a reply not JSON, no folder, installer or updater failed
  PRELOGIN_CANCELLING = -3,      // the dialog's own: Cancel pressed, the thread still runs
  PRELOGIN_CANCELLED = -4,       // the thread ended after Cancel
  PRELOGIN_BAD_SIGNATURE = -6,   // the downloaded installer failed the signature check
};

inline constexpr char kIpConfigPath[] = "/sslvpn/SSLVPN_IP_CONFIG";
inline constexpr char kLoginPagePath[] = "/virtualRequest/sslvpn_login";
inline constexpr char kInstallerPath[] = "/sslvpn/client/Halvex.exe";
// Programs here carry no ".exe": the installer is saved, and the updater installed, as
// these names (under the temporary and the Program Files folder).
inline constexpr char kInstallerFileName[] = "Halvex";
// The name of the run's private folder for it, before its random part.
inline constexpr char kPreLoginFolderPrefix[] = "prelogin-";
inline constexpr char kUpdaterProgram[] = "Veyrolink/Update/Update";
inline constexpr char kInstallerParameters[] = "/S";
constexpr uint32_t kPreLoginTimeoutMs = 10000;

// The updater's exit codes the pre-login knows.
constexpr uint32_t kUpdaterGoOn = 0;
constexpr uint32_t kUpdaterHandedOver = 1;  // its copy updates it: the client ends at once

// "USBKeyDriverUrl" into ClientSettings.usbKeyDriverUrl when it is a string. 0, or -2
// when the text is not JSON.
int32_t ParseIpConfigReply(std::string_view text);
// "verify" into ClientSettings.verify when it is a number. 0, or -2 when not JSON.
int32_t ParseLoginPageReply(std::string_view text);

// The updater's parameters: "-server <host> -port <port> -type <1 Chinese, else 0> ".
std::string UpdaterParameters();
// Where the updater is installed.
std::string UpdaterPath();

// What the thread shares with its dialog; it lives until the thread has ended.
struct PreLoginControl {
  // Set by Cancel; the run ends with PRELOGIN_CANCELLED.
  std::atomic<bool> cancel{false};
  // Ends every wait of the run (requests, the certificate read, the wait for the
  // installer or updater, which are left running): Cancel and the dialog's end set it.
  platform::Event stop{true, false};
  // Closes Cancel once the run can no longer be cancelled, before the updater steps,
  // and returns when it is closed: a Cancel that came first has set the flags by then.
  std::function<void()> cancelClosed;
};

struct PreLoginOutcome {
  int32_t result = PRELOGIN_FAILED;
  uint32_t updaterExitCode = 0;  // 0 when the updater did not run
};

// The whole run. The final report is the caller's: PRELOGIN_CANCELLED when the cancel
// flag is set, else the outcome (PreLoginReport).
PreLoginOutcome RunPreLogin(PreLoginControl& control);
PreLoginOutcome PreLoginReport(PreLoginControl& control, const PreLoginOutcome& outcome);

// How the run ends the client when the updater hands over (exit code 0, none of the
// exit steps): tests replace it.
extern void (*preLoginEndProcess)(int code);
