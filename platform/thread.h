#pragma once
// A worker thread that can be awaited with a time limit, as every thread
// of the client is. A thread that did not end in time is left running (detached) when the
// object is destroyed; callers must not free what it still uses.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"

namespace platform {

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn on a new thread. With startSuspended the body waits until Resume().
  // False, with the reason in errno, when no thread could be started.
  bool Start(std::function<void()> fn, bool startSuspended = false);
  void Resume();
  bool Running() const;
  // true when the thread has ended within timeoutMs (and was joined). The wait also
  // ends, with false, as soon as stop (may be null) is signalled.
  bool Join(uint32_t timeoutMs, Waitable* stop = nullptr);
  bool Started() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

uint64_t TickCount64();  // milliseconds of a monotonic clock
void SleepMs(uint32_t ms);

}  // namespace platform
