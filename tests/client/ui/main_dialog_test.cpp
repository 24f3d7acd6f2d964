/*
 * Tests of the main dialog that lives in the tray. Each case builds a MainDialog for
 * gw.example:4433 with a fixed session id and drives it through tray notifications, commands,
 * device events and tray ticks. Outside effects such as opening files, starting programs and
 * closing windows are not carried out; they are recorded in uitest::calls, which the cases read
 * together with the tray's icon, tip and balloons. ConnectionState and TunnelInfo are globals that
 * the dialog reads on each tick or Refresh, so cases set them first. Windows that close are
 * deleted through deferred-delete events, which cases flush before checking a QPointer.
 */
#include "client/ui/main_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QTest>

#include <curl/curl.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/core/client_main.h"
#include "client/ui/exit_about_dialogs.h"
#include "client/ui/status_page.h"
#include "client/ui/system_settings_dialog.h"
#include "client/ui/tray_state_machine.h"
#include "common/http/cookie_store.h"
#include "platform/device_change.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "support/browser_page.h"
#include "support/client_log.h"
#include "ui_fixture.h"

using uitest::calls;

namespace {

// The session id appears in the resource and settings URLs and in the session cookie.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

class MainDialogTest : public uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    UseGateway("gw.example", 4433, kSession);
    dialog = std::make_unique<MainDialog>();
  }
  // The dialog is destroyed before the unreachable-gateway report is cleared, and that report
  // would otherwise carry over into the next case.
  void TearDown() override {
    dialog.reset();
    ClearGatewayUnreachable();
    UiTest::TearDown();
  }
  // The balloons' string ids, in the order they were shown.
  std::vector<uint32_t> Balloons() const {
    std::vector<uint32_t> ids;
    for (const TrayBalloon& b : dialog->tray().balloons()) ids.push_back(b.stringId);
    return ids;
  }
  // Each UpdateTrayIcon call is one tray tick, and the blinking and state changes below count
  // these ticks.
  void Ticks(int32_t state, int count) {
    ConnectionState = state;
    for (int i = 0; i < count; ++i) dialog->UpdateTrayIcon();
  }
  std::unique_ptr<MainDialog> dialog;
};

// The cookies of the process-wide store, one Netscape-format line each.
std::vector<std::string> StoredCookies() {
  std::vector<std::string> lines;
  // Attaching the process-wide share lets COOKIELIST list the shared jar rather than the new
  // handle's empty one; the list and the handle are freed here.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SHARE, ProcessCookieShare());
  curl_slist* list = nullptr;
  curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list);
  for (curl_slist* l = list; l; l = l->next) lines.emplace_back(l->data);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return lines;
}

}  // namespace

TEST_F(MainDialogTest, StartsHiddenWithTheDisconnectedIconAndTheCaptionAsTip) {
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(dialog->tray().added());
  EXPECT_EQ(dialog->tray().icon(), kIconDisconnected);
  EXPECT_EQ(dialog->tray().tip(), "SSL VPN Client");
  EXPECT_EQ(dialog->tabs()->count(), 1);
  EXPECT_EQ(dialog->tabs()->tabText(0), "Status");
  std::vector<std::string> menu;
  // Separators become "-", so the expected list shows the menu's layout as well as its texts.
  for (QAction* a : dialog->trayMenu()->actions()) menu.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(menu, (std::vector<std::string>{"Overlapping Resource Information", "Personal Settings",
                                            "System Settings", "View Log", "Status", "About", "-", "Exit"}));
}

TEST_F(MainDialogTest, RightClickOnTheIconOpensTheTrayMenuWhoseEntriesAreTheCommands) {
  dialog->OnTrayNotify(kTrayRightButtonUp);
  EXPECT_TRUE(dialog->trayMenu()->isVisible());
  // The View Log action is found by its object name, and triggering it records one call on the
  // user's copy of the log.
  QAction* viewLog = dialog->trayMenu()->findChild<QAction*>("32798");
  ASSERT_NE(viewLog, nullptr);
  viewLog->trigger();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, tree.File("home/.cache/corvane/userlog.log"));
  dialog->trayMenu()->hide();
}

TEST_F(MainDialogTest, DoubleClickWhileConnectedOpensTheResourcePageAtMostOnceInFiveSeconds) {
  ClientSettings.language = kLanguageChinese;
  Ticks(STATE_CONNECTED, 1);
  // Only 1000, 1005 and 1010 open the page. 1003 and 1009 come within five seconds of the last
  // opening, and 1004 is earlier than the 1005 that was just opened.
  const int64_t clicks[] = {1000, 1003, 1005, 1004, 1009, 1010};
  for (int64_t at : clicks) {
    uitest::clockSeconds = at;
    dialog->OnTrayNotify(kTrayLeftDoubleClick);
  }
  ASSERT_EQ(calls.size(), 3u);  // at 1000, 1005 and 1010
  for (const uitest::OutsideCall& c : calls) {
    EXPECT_EQ(c.what, "shell");
    // The session id reaches the browser through a page only the user reads.
    EXPECT_EQ(c.file, tree.File("home/.cache/corvane/resource-page.html"));
    EXPECT_EQ(testsupport::PageTarget(c.file),
              std::string("https://gw.example:4433/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=") + kSession +
                  "&language=1&openType=1");
  }
}

TEST_F(MainDialogTest, DoubleClickWhileNotConnectedOnlyTellsThatTheClientIsConnecting) {
  // In each state that is not connected, a double-click only shows the connecting hint for 3000 ms
  // and leaves the icon as it was.
  for (int32_t state : {STATE_DISCONNECTED, STATE_CONNECT, STATE_TUN_INIT}) {
    Ticks(state, 1);
    const int icon = dialog->tray().icon();
    dialog->OnTrayNotify(kTrayLeftDoubleClick);
    EXPECT_TRUE(calls.empty()) << state;
    ASSERT_FALSE(dialog->tray().balloons().empty());
    const TrayBalloon& b = dialog->tray().balloons().back();
    EXPECT_EQ(b.stringId, kStringConnectingHint);
    EXPECT_EQ(b.text, "Is to connect to the SSL VPN server");
    EXPECT_EQ(b.title, "SSL VPN Client");
    EXPECT_EQ(b.timeoutMs, 3000u);
    EXPECT_EQ(dialog->tray().icon(), icon) << state;
  }
}

TEST_F(MainDialogTest, ResourcePageFallsBackToTheBrowserByNameWhenTheShellFails) {
  testsupport::ClientLog log(tree);
  ClientSettings.language = kLanguageEnglish;
  // A shell result of 2 counts as failed, so the page is then passed to x-www-browser as one
  // command-line word, and the code is logged.
  uitest::shellResult = 2;
  Ticks(STATE_CONNECTED, 1);
  dialog->OnTrayNotify(kTrayLeftDoubleClick);
  const std::string url = std::string("https://gw.example:4433/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=") + kSession +
                          "&language=0&openType=1";
  const std::string page = tree.File("home/.cache/corvane/resource-page.html");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].file, page);
  EXPECT_EQ(calls[1].what, "start");
  EXPECT_EQ(calls[1].file, "x-www-browser");
  EXPECT_EQ(calls[1].parameters, platform::CommandLineWord(page));
  EXPECT_EQ(testsupport::PageTarget(page), url);
  EXPECT_TRUE(log.Contains("ShellExecute return Code[2]"));
}

// A session whose resources overlap the local network sends the overlap notice while
// its data tunnel comes up, then connects: the icon ends connected, the notice is the
// only balloon, and a later disconnection is announced.
TEST_F(MainDialogTest, ConnectionWithOverlapEndsWithTheConnectedIconAndOneNotice) {
  Ticks(STATE_CONNECT, 3);
  Ticks(STATE_TUN_INIT, 3);
  // With an overlap found and the notice pending, ShowOverlapBalloon clears the flag and sets the
  // connected icon while the state is still TUN_INIT.
  TunnelInfo.overlapFound = 1;
  overlapBalloonPending = 1;
  dialog->ShowOverlapBalloon();
  EXPECT_EQ(overlapBalloonPending.load(), 0);
  EXPECT_EQ(dialog->tray().icon(), kIconConnected);
  // The tunnel's last steps: the blinking goes on over the notice's icon.
  Ticks(STATE_TUN_INIT, 10);
  Ticks(STATE_CONNECTED, 20);
  EXPECT_EQ(dialog->tray().icon(), kIconConnected);
  EXPECT_EQ(dialog->shownState(), STATE_CONNECTED);
  // With the flag cleared, a second call adds no balloon, so the notice is shown once per pending
  // flag.
  dialog->ShowOverlapBalloon();  // nothing pending: no second notice
  EXPECT_EQ(Balloons(), (std::vector<uint32_t>{kStringOverlapNotice}));
  EXPECT_EQ(dialog->tray().balloons().back().timeoutMs, 30000u);
  // Going from connected to disconnected adds the disconnected balloon after the notice.
  Ticks(STATE_DISCONNECTED, 1);
  EXPECT_EQ(dialog->tray().icon(), kIconDisconnected);
  EXPECT_EQ(Balloons(), (std::vector<uint32_t>{kStringOverlapNotice, kStringBalloonDisconnected}));
}

TEST_F(MainDialogTest, NotificationAreaThatComesBackShowsTheCurrentState) {
  struct Case {
    int32_t state;
    int icon;
  } cases[] = {{STATE_DISCONNECTED, kIconDisconnected}, {STATE_CONNECTED, kIconConnected}};
  for (const Case& c : cases) {
    Ticks(c.state, 2);
    const int added = dialog->tray().addCount();
    // The next tick sees the area back, adds the icon again with the current state's icon, and
    // adds it once only.
    uitest::trayAvailable = true;  // the notification area appears
    dialog->UpdateTrayIcon();
    EXPECT_EQ(dialog->tray().addCount(), added + 1) << c.state;
    EXPECT_EQ(dialog->tray().icon(), c.icon) << c.state;
    dialog->UpdateTrayIcon();  // present since the last tick: not added again
    EXPECT_EQ(dialog->tray().addCount(), added + 1) << c.state;
    // The area is taken away again and ticked, so the next case sees it come back anew.
    uitest::trayAvailable = false;
    dialog->UpdateTrayIcon();
  }
}

TEST_F(MainDialogTest, RemovalOfTheRecordedUsbKeyEndsTheClientAndTellsTheOutsideProgram) {
  testsupport::ClientLog log(tree);
  bool existed = true;
  // The reset event must be new, so that its state shows only what this test did.
  auto resetEvent = platform::NamedEvent::Create(kResetUrlEventName, &existed);
  ASSERT_TRUE(resetEvent);
  ASSERT_FALSE(existed);
  struct Case {
    const char* name;
    bool watched;
    int32_t removed;
    uint32_t event;
    bool ends;
  } cases[] = {
      {"no key watched", false, 1, platform::kDbtDeviceRemoveComplete, false},
      {"the key is still there", true, 0, platform::kDbtDeviceRemoveComplete, false},
      {"another kind of device event", true, 1, 0x8000, false},
      {"the device tree changed and the key went", true, 1, platform::kDbtDevNodesChanged, true},
  };
  for (const Case& c : cases) {
    // A case that ends the client leaves no dialog behind, so one is built again.
    if (!dialog) dialog = std::make_unique<MainDialog>();
    calls.clear();
    uitest::usbkeyRemoved = c.removed;
    // A null hook stands for no key being watched. The unary + turns the lambda into a plain
    // function pointer so that both branches have one type.
    mainDialogHooks().isUsbkeyRemoved = c.watched ? +[]() -> int32_t { return uitest::usbkeyRemoved; } : nullptr;
    QPointer<MainDialog> watched = dialog.get();
    dialog->OnDeviceChange(c.event);
    // Flushing deferred deletes makes the QPointer show whether the dialog deleted itself.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(watched.isNull(), c.ends) << c.name;
    EXPECT_EQ(resetEvent->IsSet(), c.ends) << c.name;
    EXPECT_EQ(log.Contains("USB-KEY extracted, sslvpn shutdown!"), c.ends) << c.name;
    if (c.ends) {
      // The dialog has already deleted itself, so the pointer is released rather than deleted a
      // second time.
      dialog.release();  // already gone
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].what, "close-window");
      // Ending through the key closes the outside program's window by its name and sets the reset
      // event.
      EXPECT_EQ(calls[0].file, "Quorix SSLVPN");
    } else {
      EXPECT_TRUE(calls.empty()) << c.name;
    }
  }
}

TEST_F(MainDialogTest, UsbKeyRemovalWithoutTheOutsideProgramStillEndsTheClientOnce) {
  testsupport::ClientLog log(tree);
  mainDialogHooks().isUsbkeyRemoved = []() -> int32_t { return 1; };
  QPointer<MainDialog> watched = dialog.get();
  // One removal brings several device events before the dialog is gone.
  dialog->OnDeviceChange(platform::kDbtDeviceRemoveComplete);
  dialog->OnDeviceChange(platform::kDbtDevNodesChanged);
  EXPECT_EQ(calls.size(), 1u);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("USB-KEY extracted"), text.rfind("USB-KEY extracted"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(watched.isNull());
  dialog.release();
}

TEST_F(MainDialogTest, ExitDialogOkSetsTheExitEventAndCancelLeavesTheClientRunning) {
  bool existed = true;
  auto exitEvent = platform::NamedEvent::Create(kClientExitEventName, &existed);
  ASSERT_TRUE(exitEvent);
  // OnCommand returns true for a command it handles. A second Exit while the dialog is open
  // returns the same dialog rather than a new one.
  ASSERT_TRUE(dialog->OnCommand(kCommandExit));
  QPointer<QDialog> first = dialog->exitDialog();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  dialog->OnCommand(kCommandExit);
  EXPECT_EQ(dialog->exitDialog(), first.data());  // one at a time

  // Cancel deletes the dialog and leaves the exit event unset; OK on a new one sets it.
  static_cast<ExitDialog*>(first.data())->cancelButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(dialog->exitDialog(), nullptr);
  EXPECT_FALSE(exitEvent->IsSet());

  dialog->OnCommand(kCommandExit);
  ASSERT_TRUE(dialog->exitDialog());
  static_cast<ExitDialog*>(dialog->exitDialog())->okButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(dialog->exitDialog(), nullptr);
  EXPECT_TRUE(exitEvent->IsSet());
}

TEST_F(MainDialogTest, AboutOpensOnceAndItsAcceleratorsOpenItFromAnyWindow) {
  // The accelerators are installed once on the main dialog and still work while another of the
  // client's windows is active.
  dialog->InstallAccelerators();
  dialog->OnCommand(kCommandAbout);
  QPointer<QDialog> about = dialog->aboutDialog();
  ASSERT_TRUE(about);
  dialog->OnCommand(kCommandAbout);
  EXPECT_EQ(dialog->aboutDialog(), about.data());
  static_cast<AboutDialog*>(about.data())->okButton()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(about.isNull());
  EXPECT_EQ(dialog->aboutDialog(), nullptr);

  // Alt+/ and Alt+? from another of the client's windows; Alt+L does nothing.
  struct Case {
    Qt::Key key;
    bool opens;
  } cases[] = {{Qt::Key_L, false}, {Qt::Key_Slash, true}, {Qt::Key_Question, true}};
  for (const Case& c : cases) {
    ExitDialog other(nullptr);
    other.show();
    QApplication::setActiveWindow(&other);
    QTest::keyClick(&other, c.key, Qt::AltModifier);
    EXPECT_EQ(dialog->aboutDialog() != nullptr, c.opens) << c.key;
    // The About dialog is deleted between cases, so each case starts with none open.
    if (dialog->aboutDialog()) delete dialog->aboutDialog();
  }
  // An unassigned command is not handled and returns false.
  EXPECT_FALSE(dialog->OnCommand(kCommandUnassigned));
}

TEST_F(MainDialogTest, ClosingOrCancellingOnlyHidesTheDialog) {
  // The three ways are close(), button 2 and button 1; each only hides the dialog, and the tray
  // icon stays.
  for (int way = 0; way < 3; ++way) {
    dialog->OnCommand(kCommandStatus);
    ASSERT_TRUE(dialog->isVisible()) << way;
    EXPECT_EQ(dialog->tabs()->currentIndex(), 0);
    if (way == 0) dialog->close();
    if (way == 1) dialog->findChild<QPushButton*>("2")->click();
    if (way == 2) dialog->findChild<QPushButton*>("1")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog->isVisible()) << way;
    EXPECT_TRUE(dialog->tray().added()) << way;
  }
}

TEST_F(MainDialogTest, PersonalSettingsOpenInTheBrowserInTheUserLanguage) {
  struct Case {
    uint16_t language;
    std::string url;
  } cases[] = {
      {kLanguageEnglish, std::string("https://gw.example:4433/sslvpn/xml/sslvpn_setting_sso_en.xml?sslid=") +
                             kSession + "&language=0"},
      {kLanguageChinese, std::string("https://gw.example:4433/sslvpn/xml/sslvpn_setting_sso.xml?sslid=") + kSession +
                             "&language=1"},
  };
  // English uses the _en page with language=0, and Chinese uses the page without the suffix with
  // language=1.
  for (const Case& c : cases) {
    calls.clear();
    ClientSettings.language = c.language;
    dialog->OnCommand(kCommandPersonalSettings);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, "x-www-browser");
    // The browser's command line names the page only the user reads, which leads on.
    const std::string page = tree.File("home/.cache/corvane/personal-settings.html");
    EXPECT_EQ(calls[0].parameters, platform::CommandLineWord(page));
    EXPECT_EQ(testsupport::PageTarget(page), c.url);
  }
  // An address that does not fit is not opened cut.
  calls.clear();
  // A 260-character host makes the URL too long, and nothing is opened.
  UseGateway(std::string(260, 'h').c_str(), 443, kSession);
  dialog->OnCommand(kCommandPersonalSettings);
  EXPECT_TRUE(calls.empty());
}

TEST_F(MainDialogTest, ViewLogOpensACopyOfTheUserLogElseInTheUsersEditor) {
  // The log is written as UTF-16LE, and the copy must match it byte for byte with mode 0600.
  testsupport::WriteFileBytes(tree.File("userlog.log"), testsupport::Utf16LeBytes("[USER]a line\r\n"));
  // The log is root's alone; the user's programs get a copy that only the user reads.
  const std::string log = tree.File("home/.cache/corvane/userlog.log");
  struct Case {
    int shellResult;
    const char* editor;
    std::vector<std::string> calls;
  } cases[] = {
      {42, "vi", {"shell " + log}},
      {2, "my editor", {"shell " + log, "start my editor \"" + log + "\""}},
      {31, "", {"shell " + log}},
  };
  // The shell results 42 and 31 lead to no second call. A result of 2 makes the dialog start the
  // user's editor on the quoted path of the copy.
  for (const Case& c : cases) {
    calls.clear();
    uitest::shellResult = c.shellResult;
    uitest::editor = c.editor;
    dialog->OnCommand(kCommandViewLog);
    std::vector<std::string> made;
    for (const uitest::OutsideCall& call : calls)
      made.push_back(call.what + " " + call.file + (call.parameters.empty() ? "" : " " + call.parameters));
    EXPECT_EQ(made, c.calls) << c.shellResult;
    EXPECT_EQ(testsupport::ReadFileBytes(log), testsupport::ReadFileBytes(tree.File("userlog.log")));
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(MainDialogTest, SystemSettingsOpenOnlyWhenNotAlreadyOpen) {
  auto openSettings = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<SystemSettingsDialog*>(w) && w->isVisible()) ++n;
    return n;
  };
  int seenInside = -1, seenAfterSecond = -1;
  // This runs inside the loop of the settings dialog that the outer OnCommand opens. A second
  // OnCommand there opens no second dialog, and command 2 closes the first one so that the outer
  // call returns.
  QTimer::singleShot(0, [&] {
    seenInside = openSettings();
    dialog->OnCommand(kCommandSystemSettings);
    seenAfterSecond = openSettings();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* s = dynamic_cast<SystemSettingsDialog*>(w)) s->OnCommand(2);
  });
  EXPECT_TRUE(dialog->OnCommand(kCommandSystemSettings));
  EXPECT_EQ(seenInside, 1);
  EXPECT_EQ(seenAfterSecond, 1);
  // Once the dialog has closed, the open flag is back to 0.
  EXPECT_EQ(settingsDialogOpen, 0);
}

TEST_F(MainDialogTest, DestroyingTheDialogRemovesTheIconAndExpiresTheSessionCookie) {
  // The cookie is given an expiry far in the future, so before the dialog is destroyed it counts
  // as live.
  ASSERT_EQ(InternetSetCookie("https://gw.example:4433/", nullptr,
                              std::string("Quorix_SSLID=") + kSession + "; path=/;expires=Thu, 01-Jan-2100 00:00:01 GMT"),
            1);
  // A live session cookie: its line holds the session id and an expiry still to come.
  auto hasSessionCookie = [] {
    for (const std::string& line : StoredCookies()) {
      if (line.find("gw.example") == std::string::npos || line.find(kSession) == std::string::npos) continue;
      // Skipping four tab-separated fields reaches the fifth field of the Netscape line, the
      // expiry in seconds, which is compared with the current time.
      size_t field = 0, at = 0;
      while (field < 4 && (at = line.find('\t', at)) != std::string::npos) ++field, ++at;
      if (field == 4 && std::stoll(line.substr(at)) > std::time(nullptr)) return true;
    }
    return false;
  };
  ASSERT_TRUE(hasSessionCookie());
  dialog.reset();
  // Destroying the dialog removes the cookie or gives it an expiry that has already passed.
  EXPECT_FALSE(hasSessionCookie());
}

TEST_F(MainDialogTest, DestroyingTheDialogEndsTheRunningLoopButNoLaterOne) {
  // Destroyed while the client's loop runs (the removed USB key): the loop ends.
  bool guardFired = false;
  QTimer guard;
  guard.setSingleShot(true);
  // If the destruction did not end the loop, the guard ends it after 30 s with 1, so exec
  // returning 0 shows the dialog ended it.
  QObject::connect(&guard, &QTimer::timeout, [&] {
    guardFired = true;
    QCoreApplication::exit(1);
  });
  guard.start(30000);
  QTimer::singleShot(0, [&] { dialog.reset(); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(guardFired);
  guard.stop();

  // Destroyed after the loop has ended (the exit): a later loop, a message box's, runs.
  dialog = std::make_unique<MainDialog>();
  // Destroyed while no loop runs, the dialog must not end a later one: that loop returns 7 from
  // its own exit.
  dialog.reset();
  QEventLoop later;
  bool ran = false;
  QTimer::singleShot(0, [&] {
    ran = true;
    later.exit(7);
  });
  EXPECT_EQ(later.exec(), 7);
  EXPECT_TRUE(ran);
}

TEST_F(MainDialogTest, StatusPageShowsTheSessionsStateAndCounters) {
  StatusPage* page = dialog->statusPage();
  auto text = [&](int id) { return page->findChild<QLabel*>(QString::number(id))->text().toStdString(); };
  auto* details = page->findChild<QPushButton*>("1018");
  EXPECT_EQ(text(1010), "Disconnected");
  // The details button stays disabled until the state is connected.
  EXPECT_FALSE(details->isEnabled());
  ConnectionState = STATE_TUN_INIT;
  page->Refresh();
  EXPECT_EQ(text(1010), "Initializing Tun");
  EXPECT_FALSE(details->isEnabled());
  ConnectionState = STATE_CONNECTED;
  TunnelInfo.txBytes = 5000;
  TunnelInfo.rxBytes = 1200;
  page->Refresh();
  EXPECT_EQ(text(1010), "Connected");
  // Labels 1007 and 1008 show the transmitted and received byte counts unchanged.
  EXPECT_EQ(text(1007), "5000");
  EXPECT_EQ(text(1008), "1200");
  EXPECT_EQ(text(1009), "6.1 KB/s");
  EXPECT_EQ(page->findChild<QLabel*>("1011")->property("iconId").toInt(), 151);
  EXPECT_TRUE(details->isEnabled());
}

// Why the last attempt to reach the gateway failed stands on the Status page and in the
// tray tip while no session is up, and goes once one connects.
TEST_F(MainDialogTest, StatusPageAndTrayTipTellWhyTheGatewayCannotBeReached) {
  StatusPage* page = dialog->statusPage();
  auto* reason = page->findChild<QLabel*>(QString::number(kStatusReasonText));
  ASSERT_NE(reason, nullptr);
  ConnectionState = STATE_CONNECT;
  page->Refresh();
  // With no failure reported, the reason label stays hidden.
  EXPECT_TRUE(reason->isHidden());
  ReportGatewayUnreachable(ReachStep::kConnect, "198.18.0.1:4433", "Connection refused");
  page->Refresh();
  Ticks(STATE_CONNECT, 1);
  const std::string text = "Cannot reach the gateway 198.18.0.1:4433: Connection refused";
  EXPECT_EQ(reason->text().toStdString(), text);
  EXPECT_FALSE(reason->isHidden());
  // While not connected, the reason also follows the caption in the tray tip, after a newline.
  EXPECT_EQ(dialog->tray().tip(), "SSL VPN Client\n" + text);
  ConnectionState = STATE_CONNECTED;
  page->Refresh();
  Ticks(STATE_CONNECTED, 1);
  // Connecting hides the reason and puts the tip back to the bare caption.
  EXPECT_TRUE(reason->isHidden());
  EXPECT_EQ(dialog->tray().tip(), "SSL VPN Client");
  // A name that looks like markup is shown as it was written.
  ConnectionState = STATE_CONNECT;
  ReportGatewayUnreachable(ReachStep::kLookUp, "<img src=x><b>gw</b>:443", "Name or service not known");
  page->Refresh();
  // Plain text format keeps a host name that looks like markup from being drawn as markup.
  EXPECT_EQ(reason->textFormat(), Qt::PlainText);
  EXPECT_EQ(reason->text().toStdString(), "Cannot reach the gateway <img src=x><b>gw</b>:443: Name or service not known");
}
