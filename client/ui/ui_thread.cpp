#include "client/ui/ui_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <deque>
#include <memory>
#include <mutex>

#include "platform/event.h"
#include "platform/thread.h"

namespace {

// Work waiting for the user-interface thread. It is handed over through this queue,
// not inside the event Qt posts: so it is taken, run and destroyed on that thread under
// a lock the thread checker sees, and the event itself carries nothing of ours.
std::mutex tasksLock;
std::deque<std::function<void()>> tasks;

void RunPostedTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard g(tasksLock);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

}  // namespace

void PostToUiThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  {
    std::lock_guard g(tasksLock);
    tasks.push_back(std::move(fn));
  }
  QMetaObject::invokeMethod(app, [] { RunPostedTasks(); }, Qt::QueuedConnection);
}

bool RunOnUiThread(std::function<void()> fn, const platform::Event* stop) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<platform::Event>(true, false);
  PostToUiThread([fn = std::move(fn), done] {
    fn();
    done->Set();
  });
  if (!stop) return done->Wait(platform::kInfinite);
  platform::Waitable* objects[] = {done.get(), const_cast<platform::Event*>(stop)};
  return platform::WaitForAny(objects, platform::kInfinite) == 0;
}

bool JoinWorker(std::unique_ptr<platform::Thread>& worker, uint32_t waitMs) {
  return !worker || worker->Join(waitMs);
}

bool StartWorker(std::unique_ptr<platform::Thread>& worker, std::function<void()> fn, uint32_t waitMs) {
  JoinWorker(worker, waitMs);
  worker = std::make_unique<platform::Thread>();
  return worker->Start(std::move(fn));
}
