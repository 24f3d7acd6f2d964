#pragma once
// One VPN session, from the first connection attempt to the last clean-up step:
// control connection, host check, tunnel parameters, adapter, resources, data tunnel,
// the wait loop that serves them, and the teardown that undoes it all.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {
class Event;
class Waitable;
}
class SendThread;

// Keep-alives sent since the gateway's last one.
extern std::atomic<int32_t> keepAliveMisses;
// Set before the overlap notice goes to the main dialog; the tray clears it.
extern std::atomic<int32_t> overlapBalloonPending;

// Timing of the control keep-alives; tests shorten them.
struct SessionTimingRecord {
  uint32_t keepAliveFirstMs = 30000;   // after the start and after each server keep-alive
  uint32_t keepAliveRepeatMs = 5000;   // while the gateway stays silent
  uint32_t keepAliveMissLimit = 30;
  uint32_t threadStopMs = 15000;       // send thread and DNS relays at teardown
  // How long the supervisor, at its end, still waits for a send thread that
  // outlived its session's teardown.
  uint32_t earlierThreadExitWaitMs = 1000;
};
extern SessionTimingRecord sessionTiming;

// What the session calls in parts built elsewhere (the user interface, the host
// check). An empty entry is a step this build does not have.
struct SessionHooks {
  // The overlap notice to the main dialog (synchronous).
  void (*overlapNotice)() = nullptr;
  // Periodic host check: seconds between checks and whether it runs at all.
  uint32_t (*recheckIntervalSeconds)() = nullptr;
  int32_t (*periodicCheckEnabled)() = nullptr;
  // 0 when a check failed (the report has gone to the gateway on ssl).
  int32_t (*sendSecurityDetectLog)(SSL* ssl) = nullptr;
  // Device classes the session disabled back on, and the policy forgotten, at teardown.
  void (*setDeviceStateAll)() = nullptr;
  void (*resetSecurityPolicy)() = nullptr;
  // The USB-key watch takes note of the keys present when rules arrived.
  void (*recordUsbkeyDevices)() = nullptr;
};
extern SessionHooks sessionHooks;

// A send thread whose teardown did not see it end within threadStopMs is kept here
// with the objects it uses. While it runs, the adapter, the DNS server list, the
// resource tables and the packet ring stay as they are, and no session starts.
// FinishEarlierSendThread waits up to waitMs for it (cutting its data connection), or
// until stop (may be null) is signalled; once it has ended, releases what its session
// left to it. True when no such thread runs any more. Called by each session start and
// by the supervisor at its end.
bool FinishEarlierSendThread(uint32_t waitMs, platform::Waitable* stop = nullptr);
void KeepEarlierSendThread(std::unique_ptr<SendThread> thread);

// Runs one session on the calling thread; returns only after the teardown.
// 0 ended by the user, the host check or the gateway; -1 failed, worth retrying;
// -2 no data tunnel; -3 idle time-out; -4 login session cancelled; -5 address pool
// used up; -6 online time over; other negative gateway results pass through.
int32_t RunVpnSession(platform::Event* stopEvent);
