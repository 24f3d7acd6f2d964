#pragma once
// Work handed to the user-interface thread by the login windows' worker threads.
// Widgets belong to that thread; a worker never touches them itself.
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {
class Event;
class Thread;
}  // namespace platform

// Runs fn on the user-interface thread at its next turn; returns at once. What fn
// uses must be owned by it (a worker may have ended when it runs).
void PostToUiThread(std::function<void()> fn);

// Runs fn on the user-interface thread and waits until it has run, or until stop (may
// be null) is set. True when fn has run; false when stop came first (fn may still run
// later and must own what it uses). On the user-interface thread itself fn runs at once.
bool RunOnUiThread(std::function<void()> fn, const platform::Event* stop);

// A window's worker runs one piece of work at a time, each on a thread of its own:
// the last run is awaited (up to waitMs; one that takes longer is let go, and must own
// what it uses), then fn starts on a new thread. False when it could not start.
bool StartWorker(std::unique_ptr<platform::Thread>& worker, std::function<void()> fn, uint32_t waitMs);
// Awaits the worker's run up to waitMs; true when none runs any more.
bool JoinWorker(std::unique_ptr<platform::Thread>& worker, uint32_t waitMs);
