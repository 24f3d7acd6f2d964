/*
 * Keeps the shared status block current from one background thread. StartSharedStatus starts the
 * thread with a stop event that it shares with StopSharedStatus. The thread's
 * SharedMemoryManager::start opens and maps the block and writes "Initial". It then rewrites the
 * time and state name on each timer period until the event is set, and finally writes "Stopped".
 * threadLock guards only the running handle.
 */
#include "client/core/shared_status.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "client/core/log.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t kStopTimeoutMs = 10000;

// The event is held by shared pointer, so the thread's manager keeps it alive if StopSharedStatus
// stops waiting and drops this record.
struct SharedStatusThread {
  std::shared_ptr<platform::Event> stop = std::make_shared<platform::Event>(true, false);
  platform::Thread thread;
};

std::mutex threadLock;
std::unique_ptr<SharedStatusThread> running;

}  // namespace

const char* SharedStatusName(int32_t state) {
  static const char* const kNames[] = {"Initial", "Disconnected", "Connecting", "Handshake", "SecurityAuth",
                                       "Authenticate", "TapInit", "TunInit", "Connected"};
  // Any state outside 0-8, including the -1 used when no reader is set, gives nullptr. The write
  // then renews only the time, and the old name stays.
  if (state < 0 || state >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[state];
}

void WriteSharedStatus(std::span<uint8_t> block, int64_t time, const char* name) {
  if (block.size() < kSharedStatusNameOffset + kSharedStatusNameSize) return;
  const uint64_t t = static_cast<uint64_t>(time);
  for (size_t i = 0; i < 8; ++i) block[kSharedStatusTimeOffset + i] = static_cast<uint8_t>(t >> (8 * i));
  if (!name) return;
  char text[kSharedStatusNameSize];
  // A longer name is cut to 31 characters plus the zero. Copying stops after the zero, so the
  // bytes past it may keep the tail of an older, longer name.
  std::snprintf(text, sizeof text, "%s", name);
  for (size_t i = 0; i < kSharedStatusNameSize; ++i) {
    block[kSharedStatusNameOffset + i] = static_cast<uint8_t>(text[i]);
    if (text[i] == '\0') break;
  }
}

int SharedMemoryManager::start() {
  LogInfo("[SharedMemoryManager::start]");
  int error = 0;
  auto mapping = platform::SharedMemory::OpenOrCreate(kSharedMemoryName, kSharedStatusSize, &error);
  // A failure here returns before the loop, so no "Stopped" is written.
  if (!mapping) {
    LogError("[SharedMemoryManager::start]CreateFileMapping failed with last error:%d", error);
    return 0;
  }
  if (!mapping->Map(&error)) {
    LogError("[SharedMemoryManager::start]MapViewOfFile failed with last error:%d", error);
    return 0;
  }
  LogInfo("[SharedMemoryManager::start]MapViewOfFile successed");
  std::span<uint8_t> block = mapping->view();
  WriteSharedStatus(block, std::time(nullptr), SharedStatusName(0));

  platform::WaitableTimer timer;
  if (!timer.valid() || !timer.SetTimer(kSharedStatusPeriodMs, 0)) {
    LogError("[SharedMemoryManager::start]CreateWaitableTimer failed with last error:%u", static_cast<unsigned>(errno));
    return 0;
  }
  // The stop event ends the wait at once, so "Stopped" follows the exit without the
  // rest of a period.
  platform::Waitable* waits[] = {stop_.get(), &timer};
  for (;;) {
    // Index 1 is the timer; the stop event or any other result ends the loop. The timer is
    // re-armed after each write, so writes come a period plus one write's time apart.
    const int signalled = platform::WaitForAny(waits, platform::kInfinite);
    if (signalled != 1) break;
    WriteSharedStatus(block, std::time(nullptr), SharedStatusName(readState_ ? readState_() : -1));
    timer.SetTimer(kSharedStatusPeriodMs, 0);
  }
  WriteSharedStatus(block, std::time(nullptr), kSharedStatusStopped);
  LogInfo("[SharedMemoryManager::start]while has ended");
  return 0;
}

bool StartSharedStatus(ConnectionStateReader readState) {
  std::lock_guard g(threadLock);
  if (running) return false;
  auto r = std::make_unique<SharedStatusThread>();
  if (!r->stop->valid()) return false;
  if (!r->thread.Start([readState, stop = r->stop] { SharedMemoryManager(readState, stop).start(); }))
    return false;
  running = std::move(r);
  return true;
}

void StopSharedStatus() {
  std::unique_ptr<SharedStatusThread> r;
  {
    std::lock_guard g(threadLock);
    // The handle is taken under the lock and the wait is done outside it, so threadLock is never
    // held during the 10 s join.
    r = std::move(running);
  }
  if (!r) return;
  r->stop->Set();
  r->thread.Join(kStopTimeoutMs);
}
