#include "client/tunnel/supervisor.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include <string>

#include "client/core/client_main.h"
#include "client/core/log.h"
#include "client/core/message_box.h"
#include "client/core/session_page.h"
#include "client/core/settings.h"
#include "client/login/auth_chain.h"
#include "client/login/gateway_request.h"
#include "client/net/tcp_handshake_steps.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/session.h"
#include "common/http/cookie_store.h"
#include "common/http/internet_http_client.h"
#include "platform/desktop.h"
#include "platform/desktop_user.h"
#include "platform/desktop_user_task.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/terminal_line.h"
#include "platform/text.h"
#include "resources/strings.h"

int32_t retryCount = 0;
uint32_t retryDelayDivisor = 1;

namespace {


// The supervisor's stop event, so that the re-login's waits can honour it too.
platform::Event* supervisorStop = nullptr;

struct QuitReason {
  int32_t result;
  const char* log;
  uint32_t stringId;  // 0: no box
};

constexpr QuitReason kQuitReasons[] = {
    {SESSION_ENDED, "SSL VPN client quit normally!", 0},
    {SESSION_NO_TUNNEL, "SSL VPN client quit due to fatal error!", 2012},
    {SESSION_IDLE_TIMEOUT, "SSL VPN client quit due to time out!", 2051},
    {SESSION_CANCELLED, "SSL VPN client quit due to session cacelled!", 2052},
    {SESSION_POOL_USED_UP, "SSL VPN client quit due to ip pool used up!", 2013},
    {SESSION_ONLINE_TIME_OVER, "SSL VPN client quit due to online time over!", 2053},
    {SESSION_NO_PERMANENT_ONLINE, "SSL VPN client quit due to don't support permanent online!", 2015},
};

const QuitReason* FindQuitReason(int32_t result) {
  for (const auto& r : kQuitReasons)
    if (r.result == result) return &r;
  return nullptr;
}

// Waits ms unless the stop event comes first; true when stopped.
bool DelayUnlessStopped(uint32_t ms) {
  auto& hooks = supervisorHooks();
  if (retryDelayDivisor > 1) ms /= retryDelayDivisor;
  if (hooks.sleepMs) {
    hooks.sleepMs(ms);
    return supervisorStop && supervisorStop->IsSet();
  }
  return platform::SleepUnlessSignalled(ms, supervisorStop);
}

void Quit(const QuitReason* reason, const char* log) {
  if (log) LogError("%s", log);
  if (reason && reason->stringId)
    ShowResMessageBox(reason->stringId, MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL);
  ConnectionState = STATE_DISCONNECTED;
  supervisorHooks().requestExit();
}

int DefaultRunSession(platform::Event* stopEvent) { return RunVpnSession(stopEvent); }

int DefaultOpenUrl(const char* url, const platform::Waitable* stop) {
  return platform::ShellExecuteOpen(url, "", stop);
}

std::string SessionCookie(const char* sessionId) {
  char cookie[128];
  std::snprintf(cookie, sizeof cookie, "Quorix_SSLID=%s; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT",
                sessionId);
  return cookie;
}

// Asks the gateway whether the old login session is still known: the reply's status
// text is "0" (cancelled) or "18" (idle time-out) when it is gone.
bool FetchRuntimeStatus(char* statusText, uint32_t capacity) {
  if (capacity) statusText[0] = '\0';
  char url[2084];
  std::snprintf(url, sizeof url, "https://%s:%d/sslvpn/SSLVPN_IP_RUNTIME_CONFIG", ClientSettings.host,
                ClientSettings.port);
  InternetSetCookie(url, nullptr, SessionCookie(ClientSettings.sessionId));
  InternetHttpClient client;
  std::string status;
  // Only the reason phrase counts: the body is read and dropped whatever its size, so a
  // large one cannot hide a cancelled session.
  const bool ok = SendGatewayRequestForHeaders(client, url, "GET", {}) && client.QueryStatusText(&status);
  client.Close();
  if (ok && capacity) platform::CopyText({statusText, capacity}, status.substr(0, 1023));
  return ok;
}

void ExpireSessionCookie() {
  char url[2084];
  std::snprintf(url, sizeof url, "https://%s:%d/", ClientSettings.host, ClientSettings.port);
  InternetSetCookie(url, nullptr, SessionCookie("deleted"));
}

void SetExitEvent() {
  // A missing event means the program is already going away: nothing to do.
  RequestClientExit();
}

int NoCertificates() { return 0; }
void NothingToDo() {}

int ReloginSteps() {
  ClientCertificate first;
  auto pick = supervisorHooks().firstUserCertificate;
  bool have = pick && pick(&first) && first.Valid();
  return RunReloginChain(have ? &first : nullptr);
}

}  // namespace

SupervisorHooks& supervisorHooks() {
  static SupervisorHooks hooks{DefaultRunSession, ReloginForReconnect, nullptr,
                               ReloginSteps,      FetchRuntimeStatus,  DefaultOpenUrl,
                               NoCertificates,    NothingToDo,         ExpireSessionCookie,
                               SetExitEvent,      nullptr};
  return hooks;
}

int ReloginForReconnect() {
  auto& hooks = supervisorHooks();
  ScopedLoginRequestLimits limits(supervisorStop, kReloginConnectTimeoutMs, kReloginRequestTimeoutMs);
  char status[1024] = {};
  hooks.fetchRuntimeStatus(status, sizeof status);
  if (std::strcmp(status, "0") != 0 && std::strcmp(status, "18") != 0) return -1;

  for (uint32_t attempt = 0;; ++attempt) {
    if (DelayUnlessStopped(kReloginDelaysMs[attempt % 5])) return -1;
    if (ClientSettings.account[0] == u'\0' || ClientSettings.password[0] == u'\0') {
      if (hooks.userCertCount() > 0) {
        LogInfo("AUTH is cert,stop reconnect and exit");
        return -7;
      }
      LogInfo("invalid parameter, so stop reconnect and quit");
      return -2;
    }
    int r = hooks.loginChain();
    if (r == 0) return 0;
    if (r > 0) {
      LogInfo("Next AUTH is %d,stop reconnect and exit", r);
      return -7;
    }
    if (r == -2) return -2;
    // The old session is gone for good: forget it before the next attempt.
    hooks.expireSessionCookie();
    std::memset(ClientSettings.sessionId, 0, sizeof ClientSettings.sessionId);
  }
}

int TunnelSupervisorThread(platform::Event* stopEvent) {
  auto& hooks = supervisorHooks();
  // Named so that a look at the process (or a test) finds the thread of the sessions.
  pthread_setname_np(pthread_self(), "supervisor");
  // A send thread that outlived the last teardown gets a last chance to end, so that
  // the adapter and the tables it held are released before the program goes.
  struct FinishSendThreadAtEnd {
    ~FinishSendThreadAtEnd() { FinishEarlierSendThread(sessionTiming.earlierThreadExitWaitMs); }
  } finishAtEnd;
  // The event is the caller's: nothing may reach it through this pointer once the
  // thread has ended.
  struct ForgetStopEventAtEnd {
    ~ForgetStopEventAtEnd() { supervisorStop = nullptr; }
  } forgetAtEnd;
  supervisorStop = stopEvent;
  SetUiLanguage(ClientSettings.language);
  {
    // The read of the gateway's certificate gives way to the program's end like a
    // re-login's requests do.
    ScopedLoginRequestLimits limits(stopEvent, kReloginConnectTimeoutMs, kReloginRequestTimeoutMs);
    hooks.loadUserCertificates();
  }
  if (stopEvent->IsSet()) return 0;

  for (;;) {
    int result = hooks.runSession(stopEvent);
    // A gateway seen slow is given its time by the handshakes of one attempt (the read
    // of its certificate before the first, and the session's own); the next attempt
    // looks at it afresh.
    ForgetSlowGateways();
    // The program is ending: a session that ended on the way, whatever step the stop
    // request cut short, is neither tried again, nor logged in again, nor reported in a
    // box. One that ended on the stop itself quits as usual.
    if (stopEvent->IsSet() && (result != SESSION_ENDED || ClientSettings.AlwaysOnline)) return 0;
    bool reconnectNow = false;
    if (ClientSettings.AlwaysOnline) {
      int r = hooks.relogin();
      if (r == -2) {
        Quit(nullptr, "SSL VPN client quit when reconnecting due to account auth failed!");
        platform::TerminalLine("gave up reconnecting: the gateway refused the saved account and password");
        return 0;
      }
      if (r == -7) {
        const QuitReason* reason = FindQuitReason(SESSION_NO_PERMANENT_ONLINE);
        Quit(reason, reason->log);
        return 0;
      }
      if (r == -1)
        retryCount %= kMaxRetries;  // permanent online never runs out of retries
      else
        reconnectNow = true;
    } else if (const QuitReason* reason = FindQuitReason(result)) {
      Quit(reason, reason->log);
      return 0;
    }
    // Failed sessions, and results no rule names (a gateway "Result" outside the
    // table), wait with the growing delay: never an immediate retry without limit.
    if (!reconnectNow) {
      if (retryCount >= kMaxRetries) {
        Quit(nullptr, "SSL VPN client quit due to retry number overflow!");
        // The client ends as after any quit (exit code 0): the terminal says it failed,
        // and where to read why only while that log holds it.
        platform::TerminalLine("gave up after " + std::to_string(kMaxRetries + 1) + " attempts: no session came up" +
                               (ClientLogWorks() ? " (client.log says why)" : ""));
        return 0;
      }
      LogError("Delay sometimes and try again(%d)!", retryCount + 1);
      uint32_t delay = kRetryDelaysMs[retryCount];
      ++retryCount;
      if (DelayUnlessStopped(delay)) return 0;
    }
    if (stopEvent->IsSet()) return 0;
  }
}

namespace {

// The resource page's address when the open type asks for it to open, else "".
std::string LoginRedirectAddress() {
  uint16_t openType = ClientSettings.openType;
  bool open = openType == 1 ||
              (openType != 0 && ClientSettings.clientLogin == 1 && ClientSettings.HideRes == 0);
  if (!open) return {};
  char url[2084];
  std::snprintf(url, sizeof url,
                "https://%s:%d/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=%s&language=%d&openType=0",
                ClientSettings.host, ClientSettings.port, ClientSettings.sessionId,
                ClientSettings.language == 2052 ? 1 : 0);
  return url;
}

void OpenResourcePage(const std::string& url, const platform::Waitable* stop) {
  // The session id goes to the desktop user's browser through a page only they read.
  const std::string page = WriteSessionPage(url, kResourcePageFile, stop);
  int r = page.empty() ? platform::kShellFileNotFound : supervisorHooks().openUrl(page.c_str(), stop);
  if (r <= 32) {
    LogInfo("ShellExecute return Code[%d]", r);
    if (!page.empty())
      platform::ShellExecuteOpen(platform::kBrowserProgram, platform::CommandLineWord(page), stop);
  }
}

// How long a session's teardown waits for the opening it stopped: what the user's
// killed process may take to go, and the rest of the opening's steps.
constexpr uint32_t kPageOpeningEndMs = platform::kKilledChildEndMs + 1000;

// The sessions' opening of the page, one at a time.
platform::DesktopUserTask& PageOpening() {
  static platform::DesktopUserTask task;
  return task;
}

}  // namespace

void OpenLoginRedirectPage(const platform::Waitable* stop) {
  const std::string url = LoginRedirectAddress();
  if (!url.empty()) OpenResourcePage(url, stop);
}

void StartLoginRedirectPage() {
  // The address is taken here: the settings are the session thread's.
  const std::string url = LoginRedirectAddress();
  if (url.empty()) return;
  if (!PageOpening().Start([url](const platform::Waitable& stop) { OpenResourcePage(url, &stop); }))
    LogError("The resource page is not opened: the last session's opening has not ended");
}

bool EndLoginRedirectPage() { return PageOpening().Stop(kPageOpeningEndMs); }
