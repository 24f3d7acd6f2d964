#include "client/ui/ui_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <deque>
#include <memory>
#include <mutex>

#include "platform/event.h"
#include "platform/thread.h"

namespace {

// Work waiting for the user-interface thread. It is handed over through this queue,
// not inside the event Qt posts: so it is taken, run and destroyed on that thread under
// a lock the thread checker sees. The event that wakes that thread is a bare QEvent
// that Qt itself makes, queues, hands over and deletes: nothing our code builds on the
// poster's thread (a functor for Qt to wrap, or an event of our own allocation) is
// touched by our code on the other thread after a hand-over the checker does not see.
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

// Lives on the user-interface thread; every event posted to it means "take the queue".
class PostedTaskRunner : public QObject {
 protected:
  void customEvent(QEvent*) override { RunPostedTasks(); }
};

QObject* TaskRunner(QCoreApplication* app) {
  static std::mutex runnerLock;
  static std::unique_ptr<PostedTaskRunner> runner;
  std::lock_guard g(runnerLock);
  if (!runner) {
    runner = std::make_unique<PostedTaskRunner>();
    runner->moveToThread(app->thread());
  }
  return runner.get();
}

}  // namespace

void PostToUiThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Made (if it is the first) before the task goes into the queue, whose lock the
  // user-interface thread takes before it runs the task: the runner is ordered before.
  QObject* runner = TaskRunner(app);
  {
    std::lock_guard g(tasksLock);
    tasks.push_back(std::move(fn));
  }
  // The event is allocated by Qt (clone), which owns it from here on and deletes it
  // once delivered.
  QCoreApplication::postEvent(runner, QEvent(QEvent::User).clone());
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
