#pragma once
// Work done as the desktop user (platform/desktop_user.h) for a thread that must never
// wait on it: the session's, which carries the tunnel's traffic, opens the gateway's
// page in the user's browser. The user may hold that work (stop its process, keep it in
// a file system of theirs that never answers) for as long as its limits allow, so it
// runs on a thread of its own, with a stop of its own. One task runs at a time.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

namespace platform {

class DesktopUserTask {
 public:
  DesktopUserTask() = default;
  // Signals the stop; a task still running is let go (what it uses lives on with it).
  ~DesktopUserTask();
  DesktopUserTask(const DesktopUserTask&) = delete;
  DesktopUserTask& operator=(const DesktopUserTask&) = delete;

  // Runs work on a thread of its own, handing it the stop to pass to what it does as
  // the user. false, running nothing, when the task started before is still running or
  // no thread could be made.
  bool Start(std::function<void(const Waitable& stop)> work);
  // Signals the running task's stop and waits at most waitMs for it to end: true once
  // none runs.
  bool Stop(uint32_t waitMs);

 private:
  std::shared_ptr<Event> stop_;
  std::unique_ptr<Thread> thread_;
};

}  // namespace platform
