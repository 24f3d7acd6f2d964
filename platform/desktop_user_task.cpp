/*
 * Runs desktop-user work one task at a time on its own thread, each with a fresh stop event that
 * Stop and the destructor signal.
 */
#include "platform/desktop_user_task.h"

#include <utility>

namespace platform {

DesktopUserTask::~DesktopUserTask() {
  if (stop_) stop_->Set();
}

bool DesktopUserTask::Start(std::function<void(const Waitable& stop)> work) {
  if (thread_ && !thread_->Join(0)) return false;
  auto stop = std::make_shared<Event>(true, false);
  auto thread = std::make_unique<Thread>();
  // The thread's lambda shares the stop, so the event outlives this object.
  if (!stop->valid() || !thread->Start([stop, work = std::move(work)] { work(*stop); })) return false;
  stop_ = std::move(stop);
  thread_ = std::move(thread);
  return true;
}

bool DesktopUserTask::Stop(uint32_t waitMs) {
  if (!thread_) return true;
  stop_->Set();
  return thread_->Join(waitMs);
}

}  // namespace platform
