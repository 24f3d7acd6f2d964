/*
 * Carries out a test script on the live windows. StartUiScript reads the file's lines and hands
 * them to a UiScript owned by the application object, whose timer calls Step every 100 ms on the
 * user-interface thread. Run either finishes the current line, asks for another try through Later,
 * or sets failed_. A finished line moves next_ on and resets the wait clock; a failed one stops
 * the timer for good. A "wait" line sets window_, which every later control line searches.
 */
#include "client/ui/ui_script.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/ui/login_widgets.h"
#include "platform/thread.h"

namespace {

// The step period and the wait limit work together: a line that is retried every 100 ms gives up
// after about 600 tries.
constexpr int kStepMs = 100;
constexpr uint64_t kWaitLimitMs = 60000;

// The answer of the script's "save" line.
std::string savePath;

// Installed by a "save" line: it answers every request with the last saved path, whatever is
// asked, and ignores the waitable.
DriverFileChoice SavePath(const std::string&, const platform::Waitable*) { return DriverFileChoice{savePath}; }

// The text a control shows.
QString Shown(const QWidget* control) {
  // The kinds are checked in this order; any other control shows "", so an "expect" with no text
  // matches it at once.
  if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
  return {};
}

class UiScript : public QObject {
 public:
  UiScript(QObject* parent, std::string path, std::vector<std::string> lines)
      : QObject(parent), path_(std::move(path)), lines_(std::move(lines)) {
    timer_.setInterval(kStepMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    timer_.start();
  }

 private:
  void Note(const char* what, const std::string& line) {
    std::ofstream log(path_ + ".log", std::ios::app);
    log << what << " " << line << "\n";
  }

  static QWidget* ShownWindow(const std::string& id) {
    // Only a visible top-level window counts, matched on its object name; a hidden window with
    // that id is waited for.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName().toStdString() == id) return w;
    return nullptr;
  }

  template <typename T>
  T* Control(const std::string& id) {
    // Searches all descendants of the current window; before any "wait", or once that window is
    // destroyed and the guarded pointer clears, nothing is found.
    return window_ ? window_->findChild<T*>(QString::fromStdString(id)) : nullptr;
  }

  // True when the line is done, false when it must be tried again (until the wait
  // limit, then failed_) or cannot be done at all (failed_).
  bool Run(const std::string& line) {
    // Example: "set 1001 hello world" gives verb "set", id "1001" and text "hello world"; "grab"
    // and "save" use all of rest, so their path may hold spaces.
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const size_t second = rest.find(' ');
    const std::string id = rest.substr(0, second);
    const std::string text = second == std::string::npos ? "" : rest.substr(second + 1);
    if (verb == "wait") {
      if (QWidget* w = ShownWindow(id)) {
        window_ = w;
        return true;
      }
      return Later();
    }
    if (verb == "grab") {
      if (window_ && window_->grab().save(QString::fromStdString(rest), "PNG")) return true;
      failed_ = true;
      return false;
    }
    if (verb == "close") {
      if (!window_) return Later();
      window_->close();
      return true;
    }
    if (verb == "save") {
      savePath = rest;
      chooseDriverFile = SavePath;
      return true;
    }
    QWidget* control = Control<QWidget>(id);
    // A missing or disabled control is retried like a window, so a click waits until the window
    // enables its button.
    if (!control || !control->isEnabled()) return Later();
    if (verb == "set") {
      if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setText(QString::fromStdString(text));
        return true;
      }
      if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->isEditable()) {
        combo->setEditText(QString::fromStdString(text));
        return true;
      }
    } else if (verb == "click") {
      if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->click();
        return true;
      }
      if (auto* label = qobject_cast<QLabel*>(control)) return ClickLink(label);
    } else if (verb == "expect") {
      // A different text is retried until the wait limit, so the control may change its text after
      // the line starts.
      return Shown(control) == QString::fromStdString(text) || Later();
    } else if (verb == "select") {
      const int index = std::atoi(text.c_str());
      if (auto* tabs = qobject_cast<QTabWidget*>(control)) {
        tabs->setCurrentIndex(index);
        return true;
      }
      if (auto* combo = qobject_cast<QComboBox*>(control)) {
        combo->setCurrentIndex(index);
        return true;
      }
    }
    // An unknown verb, or a control of the wrong kind for the verb, fails at once without waiting.
    failed_ = true;
    return false;
  }

  // A label's first link, activated as a click on it does; a label that shows no link
  // (or takes no click on one) fails.
  bool ClickLink(QLabel* label) {
    static const QRegularExpression anchor(QStringLiteral("<a\\s+href=\"([^\"]*)\""));
    const QRegularExpressionMatch link = anchor.match(label->text());
    if (label->textFormat() == Qt::PlainText || !link.hasMatch() ||
        !(label->textInteractionFlags() & Qt::LinksAccessibleByMouse)) {
      failed_ = true;
      return false;
    }
    emit label->linkActivated(link.captured(1));
    return true;
  }

  // Not yet: tried again at the next step, up to the wait limit.
  bool Later() {
    if (waitStarted_ == 0) waitStarted_ = platform::TickCount64();
    // Example: a wait first tried at tick 1000 is still allowed at 61000 and fails at any tick
    // after 61000.
    failed_ = platform::TickCount64() - waitStarted_ > kWaitLimitMs;
    return false;
  }

  void Step() {
    if (next_ >= lines_.size()) {
      timer_.stop();
      return;
    }
    const std::string& line = lines_[next_];
    if (Run(line)) {
      Note("done", line);
      waitStarted_ = 0;
      ++next_;
    } else if (failed_) {
      Note("failed", line);
      timer_.stop();
    }
  }

  std::string path_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  QPointer<QWidget> window_;
  uint64_t waitStarted_ = 0;
  bool failed_ = false;
  QTimer timer_;
};

}  // namespace

void StartUiScript() {
  const char* path = std::getenv(kUiScriptVariable);
  // With the variable unset or empty, or with no application object yet, nothing starts; a file
  // that cannot be read gives no lines, and the first step stops the timer.
  if (!path || !*path || !QCoreApplication::instance()) return;
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  // Owned by the application object, and goes with it.
  new UiScript(QCoreApplication::instance(), path, std::move(lines));
}
