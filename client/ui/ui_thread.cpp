#include "client/ui/ui_thread.h"

#include <QCoreApplication>
#include <QThread>

#include <memory>

#include "platform/event.h"
#include "platform/thread.h"

void PostToUiThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Qt's queue orders the hand-over; the fences let the thread checker see that too.
  platform::HandOverFence();
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        platform::HandOverFence();
        fn();
      },
      Qt::QueuedConnection);
}

bool RunOnUiThread(std::function<void()> fn, const platform::Event* stop) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<platform::Event>(true, false);
  platform::HandOverFence();
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn), done] {
        platform::HandOverFence();
        fn();
        done->Set();
      },
      Qt::QueuedConnection);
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
