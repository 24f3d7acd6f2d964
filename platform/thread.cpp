#include "platform/thread.h"

#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>

namespace platform {

struct Thread::State {
  Event started{true, false};
  Event done{true, false};
  std::thread thread;
};

Thread::~Thread() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    // Ended threads are joined; one that is still running is let go, as a handle close
    // would on Windows. Its state stays alive through the shared pointer it holds.
    if (state_->done.IsSet())
      state_->thread.join();
    else
      state_->thread.detach();
  }
}

bool Thread::Start(std::function<void()> fn, bool startSuspended) {
  if (state_) {
    errno = EBUSY;
    return false;
  }
  auto st = std::make_shared<State>();
  if (!st->started.valid() || !st->done.valid()) return false;  // errno from the events
  if (!startSuspended) st->started.Set();
  try {
    st->thread = std::thread([st, fn = std::move(fn)]() {
      st->started.Wait();
      fn();
      st->done.Set();
    });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  state_ = std::move(st);
  return true;
}

void Thread::Resume() {
  if (state_) state_->started.Set();
}

bool Thread::Running() const { return state_ && !state_->done.IsSet(); }

bool Thread::Join(uint32_t timeoutMs, Waitable* stop) {
  if (!state_) return true;
  Waitable* waits[2] = {&state_->done, stop};
  // An ended thread counts as ended even when the stop is set too.
  if (WaitForAny(std::span<Waitable* const>(waits, stop != nullptr ? 2 : 1), timeoutMs) != 0) return false;
  if (state_->thread.joinable()) state_->thread.join();
  return true;
}

uint64_t TickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
