#pragma once
// What the window tests share: the Qt application on the offscreen platform, the
// client's records in a known state, a program folder of the test's own, and the main
// dialog's outside calls recorded instead of made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "client/core/settings.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/session.h"
#include "client/core/tunnel_info.h"
#include "client/ui/main_dialog.h"
#include "client/ui/ui_host.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "resources/strings.h"
#include "support/process_environment.h"
#include "support/temp_tree.h"

namespace uitest {

// One call the dialog made outside itself.
struct OutsideCall {
  std::string what;  // "shell", "start", "close-window"
  std::string file;
  std::string parameters;
};

inline std::vector<OutsideCall> calls;
inline int shellResult = 42;
inline int64_t clockSeconds = 1000;
inline int32_t usbkeyRemoved = 0;
inline bool trayAvailable = false;
inline std::string editor;

inline void RecordHooks() {
  calls.clear();
  shellResult = 42;
  clockSeconds = 1000;
  usbkeyRemoved = 0;
  trayAvailable = false;
  editor.clear();
  ResetMainDialogHooks();
  MainDialogHooks& h = mainDialogHooks();
  h.shellExecuteOpen = [](const std::string& file, const std::string& parameters) {
    calls.push_back({"shell", file, parameters});
    return shellResult;
  };
  h.startProgram = [](const std::string& program, const std::string& parameters) {
    calls.push_back({"start", program, parameters});
    return 1;
  };
  h.now = [] { return clockSeconds; };
  h.closeWindowTitled = [](const std::string& title) {
    calls.push_back({"close-window", title, ""});
    return true;
  };
  h.trayAvailable = [] { return trayAvailable; };
  h.userEditor = [] { return editor; };
}

// Runs action once on the first shown top-level window that match accepts, also while
// a modal loop runs. The watch ends after limitMs without such a window, or when the
// returned timer is deleted.
inline QPointer<QTimer> WhenShownWhere(std::function<bool(QWidget*)> match, std::function<void(QWidget*)> action,
                                       int limitMs = 30000) {
  auto* timer = new QTimer(QApplication::instance());
  timer->setInterval(10);
  QElapsedTimer since;
  since.start();
  QObject::connect(timer, &QTimer::timeout, [timer, match, action, since, limitMs] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && match(w)) {
        timer->stop();
        timer->deleteLater();
        action(w);
        return;
      }
    }
    if (since.hasExpired(limitMs)) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
  return timer;
}

// The application object goes before the program's static objects do.
class QtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { ShutdownQtApplication(); }
};
inline ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApplication();
    SetUiLanguage(kLanguageEnglish);
    platform::SetProgramFolder(tree.path());
    platform::SetStateRoot(tree.File("state"));
    setenv("CORVANE_EVENT_NAMESPACE", ("ui-test-" + std::to_string(getpid())).c_str(), 1);
    testsupport::UseDesktopHome(tree.File("home"));
    ClientSettings = {};
    settingsSnapshot = {};
    serverProfiles.clear();
    serverProfilesLoaded = false;
    ClientSettings.language = kLanguageEnglish;
    ConnectionState = STATE_DISCONNECTED;
    TunnelInfo.txBytes = 0;
    TunnelInfo.rxBytes = 0;
    TunnelInfo.overlapFound = 0;
    TunnelInfo.resourceRoutes = nullptr;
    TunnelInfo.resourceCount = 0;
    overlapBalloonPending = 0;
    RecordHooks();
  }
  void TearDown() override {
    // Windows that closed themselves go now, before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    TunnelInfo.resourceRoutes = nullptr;
    TunnelInfo.resourceCount = 0;
    ResetMainDialogHooks();
  }
  static void UseGateway(const char* host, uint16_t port, const char* sessionId) {
    platform::CopyText(ClientSettings.host, host);
    ClientSettings.port = port;
    platform::CopyText(ClientSettings.sessionId, sessionId);
  }
  testsupport::TempTree tree;
};

}  // namespace uitest
