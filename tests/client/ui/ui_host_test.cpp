// The message boxes as the client shows them, on Qt's offscreen platform.
#include "client/ui/ui_host.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "client/core/browser_traces.h"
#include "client/core/message_box.h"
#include "platform/event.h"
#include "ui_fixture.h"

namespace {

class MessageBoxes : public uitest::UiTest {};

// The box that is up, or null.
QMessageBox* ShownBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

// A box the exit shows waits for no one once a stop request comes: it closes as
// unanswered, whether the request came while it was up or before.
TEST_F(MessageBoxes, ABoxClosesUnansweredOnceItsDismissEventIsSignalled) {
  const struct {
    const char* name;
    uint32_t flags;
    bool setBefore;
    int result;
  } cases[] = {
      {"OK/Cancel, while up", MB_OKCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL, false, IDCANCEL},
      {"OK/Cancel, before", MB_OKCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL, true, IDCANCEL},
      {"Yes/No, while up", MB_YESNO | MB_ICONQUESTION, false, IDNO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Event dismiss(true, c.setBefore);
    ASSERT_TRUE(dismiss.valid());
    MessageBoxRequest r;
    r.text = "Please make sure the browser is closed before clicking the OK button.";
    r.flags = c.flags;
    r.dismiss = &dismiss;
    bool wasUp = false;
    // The stop request once the box is up; a box that does not give way gets its OK or
    // Yes pressed a while later, so that the case ends either way.
    QTimer request;
    QObject::connect(&request, &QTimer::timeout, [&] {
      if (!ShownBox()) return;
      wasUp = true;
      dismiss.Set();
      request.stop();
    });
    request.start(20);
    QTimer answer;
    answer.setSingleShot(true);
    QObject::connect(&answer, &QTimer::timeout, [] {
      if (QMessageBox* box = ShownBox())
        for (QAbstractButton* b : box->buttons())
          if (box->buttonRole(b) == QMessageBox::AcceptRole || box->buttonRole(b) == QMessageBox::YesRole) b->click();
    });
    answer.start(5000);
    EXPECT_EQ(PresentQtMessageBox(r), c.result);
    EXPECT_TRUE(wasUp || c.setBefore);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Nobody answers the exit's question about a running browser: the box closes as
// cancelled once its time is up, no stop request needed.
TEST_F(MessageBoxes, TheExitsQuestionClosesOnItsOwnOnceItsTimeIsUp) {
  SetMessageBoxPresenter(PresentQtMessageBox);
  bool wasUp = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] { wasUp = wasUp || ShownBox(); });
  look.start(20);
  // A box that does not give way gets its OK pressed a while later, so that the test
  // ends either way.
  QTimer answer;
  answer.setSingleShot(true);
  QObject::connect(&answer, &QTimer::timeout, [] {
    if (QMessageBox* box = ShownBox())
      for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QMessageBox::AcceptRole) b->click();
  });
  answer.start(10000);
  EXPECT_EQ(AskToCloseBrowser(nullptr, 300), IDCANCEL);
  SetMessageBoxPresenter(nullptr);
  EXPECT_TRUE(wasUp);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
