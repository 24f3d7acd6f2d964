#pragma once
// The thread that owns the VPN connection for the client's whole run: one session
// after the other, growing delays between failed attempts, permanent online through
// re-login, and the final quit that asks the program to exit.
#include <cstdint>

class ClientCertificate;
namespace platform {
class Event;
class Waitable;
}

// Retry delays taken since the last session that reached its main loop.
extern int32_t retryCount;

constexpr int kMaxRetries = 7;
constexpr uint32_t kRetryDelaysMs[kMaxRetries] = {1000, 2000, 5000, 10000, 15000, 30000, 60000};
constexpr uint32_t kReloginDelaysMs[5] = {15000, 60000, 120000, 180000, 300000};
// Limits of each request of a re-login, so that a gateway that stops answering never
// holds the program's exit; the supervisor's stop event also cancels a request.
constexpr uint32_t kReloginConnectTimeoutMs = 10000;
constexpr uint32_t kReloginRequestTimeoutMs = 30000;
// End-to-end tests divide the delays by this; 1 keeps them as they are.
extern uint32_t retryDelayDivisor;

// Session results the supervisor reacts to.
enum SessionResultCode : int32_t {
  SESSION_ENDED = 0,
  SESSION_FAILED = -1,
  SESSION_NO_TUNNEL = -2,
  SESSION_IDLE_TIMEOUT = -3,
  SESSION_CANCELLED = -4,
  SESSION_POOL_USED_UP = -5,
  SESSION_ONLINE_TIME_OVER = -6,
  SESSION_NO_PERMANENT_ONLINE = -7,
};

// Thread entry: runs until a quit (then sets the program's exit event) or the stop event.
int TunnelSupervisorThread(platform::Event* stopEvent);

// 0 logged in again, -1 retry later, -2 give up (credentials), -7 give up (login kind).
int ReloginForReconnect();

// Opens the gateway's resource page when the open type asks for it. The desktop user may
// hold the page's writing or its program's start: a stop (may be null) ends the wait.
void OpenLoginRedirectPage(const platform::Waitable* stop = nullptr);
// The same beside the session, on a thread of its own, so that the session's traffic
// never waits on what the user holds: the session starts it once it is connected and
// ends it at its teardown. One opening runs at a time: while the last session's has not
// ended, none starts (logged).
void StartLoginRedirectPage();
// Stops the opening and waits for its end a bounded time: long enough for a killed
// process of the user's to go (platform::kKilledChildEndMs). true once it has ended.
bool EndLoginRedirectPage();

// What the supervisor calls outside itself; tests replace them to drive its rules
// without a gateway or real waiting.
struct SupervisorHooks {
  int (*runSession)(platform::Event* stopEvent);
  int (*relogin)();
  void (*sleepMs)(uint32_t ms);
  // Runs the login steps with the stored account; 0 logged in, -2 the stored account
  // or password is wrong, another negative result failed, a positive one is a step
  // the re-login cannot take.
  int (*loginChain)();
  // Asks the gateway for the runtime configuration; fills the reply's status text.
  bool (*fetchRuntimeStatus)(char* statusText, uint32_t capacity);
  // Opens a page (a file of the desktop user's) in their browser, given up once stop
  // (may be null) is signalled; the shell's result (> 32 success).
  int (*openUrl)(const char* url, const platform::Waitable* stop);
  // The user certificates matching the gateway (collected at supervisor start).
  int (*userCertCount)();
  void (*loadUserCertificates)();
  // Overwrites the session cookie for the gateway with "deleted".
  void (*expireSessionCookie)();
  // Asks the whole program to exit (the named exit event).
  void (*requestExit)();
  // The first of the user certificates (the certificate step of a re-login presents
  // it); false when there is none. Filled by the owner of the user certificates.
  bool (*firstUserCertificate)(ClientCertificate* out);
};
SupervisorHooks& supervisorHooks();
