#pragma once
// While a window loop of the user-interface thread runs outside the client's own loop
// (the login dialogs of start-up), an exit request (the exit event: "close", a stop
// signal) must end it and every loop nested in it: a modal window over a modal window
// keeps the outer loop from returning until it ends itself. Once the exit event is set,
// this watch closes every dialog open at that moment as its user would (Escape), and
// any dialog that opens after it as soon as its loop runs, for as long as the watch
// lives.
#include <QObject>
#include <QSocketNotifier>

namespace platform {
class NamedEvent;
}

class ExitRequestWatch : public QObject {
 public:
  explicit ExitRequestWatch(const platform::NamedEvent& exitEvent);
  ~ExitRequestWatch() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnExitRequest();

  QSocketNotifier notifier_;
  bool exitRequested_ = false;
};
