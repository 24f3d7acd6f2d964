#include "client/ui/exit_request_watch.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "platform/named_event.h"

ExitRequestWatch::ExitRequestWatch(const platform::NamedEvent& exitEvent)
    : notifier_(exitEvent.fd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] { OnExitRequest(); });
  QCoreApplication::instance()->installEventFilter(this);
}

ExitRequestWatch::~ExitRequestWatch() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void ExitRequestWatch::OnExitRequest() {
  notifier_.setEnabled(false);  // the event stays set: one wake-up is enough
  exitRequested_ = true;
  // All of them first: closing an outer dialog hides the dialogs it owns, which would
  // then be missed, their loops still running.
  std::vector<QPointer<QDialog>> open;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) open.emplace_back(dialog);
  for (const QPointer<QDialog>& dialog : open)
    if (dialog) dialog->reject();
}

bool ExitRequestWatch::eventFilter(QObject* watched, QEvent* event) {
  if (exitRequested_ && event->type() == QEvent::Show) {
    auto* dialog = qobject_cast<QDialog*>(watched);
    // Shown just before its loop starts: closed from within that loop.
    if (dialog && dialog->isWindow())
      QMetaObject::invokeMethod(dialog, [dialog] { dialog->reject(); }, Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
}
