/*
 * Builds the client's mostly hidden main dialog: a single Status tab, OK and Cancel buttons that
 * only hide it, a tray menu and an application-wide accelerator filter, all funnelling into
 * OnCommand. A QTimer drives UpdateTrayIcon, which steps shownState_ and blink_ through
 * NextTrayTick and keeps the tray tip in line with ConnectionState. Every outside effect goes
 * through the replaceable mainDialogHooks(). Device events read through a socket notifier may end
 * the client by deleting the dialog, whose destructor asks the event loop to end and expires the
 * session cookie.
 */
#include "client/ui/main_dialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <ctime>

#include "client/core/log.h"
#include "client/core/session_page.h"
#include "client/core/settings.h"
#include "client/tunnel/connection_state.h"
#include "client/tunnel/session.h"
#include "client/core/tunnel_info.h"
#include "client/ui/connection_dialogs.h"
#include "client/ui/exit_about_dialogs.h"
#include "client/ui/icons.h"
#include "client/ui/status_page.h"
#include "client/ui/system_settings_dialog.h"
#include "client/ui/tray_state_machine.h"
#include "client/ui/ui_dump.h"
#include "client/ui/ui_text.h"
#include "common/http/cookie_store.h"
#include "platform/desktop.h"
#include "platform/device_change.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/whole_file.h"

namespace {

constexpr int kMainDialogId = 130;
constexpr int kMainTabs = 1000;
constexpr int kTrayMenuId = 129;
constexpr uint32_t kStringStatusTab = 133;
constexpr size_t kPersonalSettingsUrlUnits = 260;  // 259 and the zero
constexpr size_t kResourcePageUrlUnits = 2084;
constexpr size_t kCookieUnits = 128;

// Programs on the user's desktop start as the desktop user, never as root.
int StartOnDesktop(const std::string& program, const std::string& parameters) {
  // Maps the ShellExecute convention, above 32 for started, onto the 1-or-0 result that
  // startProgram promises.
  return platform::ShellExecuteOpen(program, parameters) > 32 ? 1 : 0;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

MainDialogHooks DefaultHooks() {
  MainDialogHooks h;
  // No USB-key watch by default: OnDeviceChange then returns before acting on any event.
  h.isUsbkeyRemoved = nullptr;
  h.shellExecuteOpen = platform::ShellExecuteOpen;
  h.startProgram = StartOnDesktop;
  h.now = NowSeconds;
  h.closeWindowTitled = platform::CloseWindowTitled;
  h.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable;
  h.userEditor = platform::UserEditor;
  return h;
}

// The tray menu's entries in their order; 0 is the separator.
struct MenuEntry {
  int command;
  const char* text;
};
// The constructor walks this table in order, adding a separator for the zero entry and connecting
// every other action to OnCommand with its command.
constexpr MenuEntry kTrayMenu[] = {
    {kCommandOverlap, "Overlapping Resource Information"},
    {kCommandPersonalSettings, "Personal Settings"},
    {kCommandSystemSettings, "System Settings"},
    {kCommandViewLog, "View Log"},
    {kCommandStatus, "Status"},
    {kCommandAbout, "About"},
    {0, nullptr},
    {kCommandExit, "Exit"},
};

}  // namespace

MainDialogHooks& mainDialogHooks() {
  // Built on first use, so tests can change the hooks before a dialog exists, and
  // ResetMainDialogHooks overwrites this same object.
  static MainDialogHooks hooks = DefaultHooks();
  return hooks;
}

void ResetMainDialogHooks() { mainDialogHooks() = DefaultHooks(); }

MainDialog::MainDialog()
    : QDialog(nullptr), tray_([this](int message) { OnTrayNotify(message); }), shownState_(STATE_DISCONNECTED) {
  setObjectName(ControlName(kMainDialogId));
  setWindowTitle(ResText(kStringClientCaption));
  setWindowIcon(IconById(kIconConnected));

  // InitMainDialogTabs: the Status page is the only tab.
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(ControlName(kMainTabs));
  statusPage_ = new StatusPage(tabs_);
  tabs_->addTab(statusPage_, ResText(kStringStatusTab));
  tabs_->setCurrentIndex(0);
  // Switching tabs shows the Status page again; with a dump folder set, each refresh of the page
  // also writes a dump of the dialog.
  QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this] { ShowSelectedTabPage(); });
  if (std::string folder = UiDumpFolder(); !folder.empty())
    statusPage_->afterRefresh = [this, folder] { DumpMainDialog(*this, folder); };

  auto* ok = new QPushButton(DlgText("OK"), this);
  ok->setObjectName(ControlName(kCommandOk));
  auto* cancel = new QPushButton(DlgText("Cancel"), this);
  cancel->setObjectName(ControlName(kCommandCancel));
  QObject::connect(ok, &QPushButton::clicked, this, [this] { OnCommand(kCommandOk); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { OnCommand(kCommandCancel); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(buttons);

  menu_ = new QMenu(this);
  menu_->setObjectName(ControlName(kTrayMenuId));
  for (const MenuEntry& e : kTrayMenu) {
    if (e.command == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(DlgText(e.text));
    action->setObjectName(ControlName(e.command));
    const int command = e.command;
    QObject::connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
  }

  AddTrayIcon();
  // Recorded after the icon is added, so UpdateTrayIcon re-adds the icon only when the
  // notification area appears later.
  trayWasAvailable_ = mainDialogHooks().trayAvailable();
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { UpdateTrayIcon(); });
  timer_.start(kTrayTimerMs);

  devices_ = std::make_unique<platform::DeviceChangeMonitor>();
  if (devices_->valid()) {
    deviceNotifier_ = new QSocketNotifier(devices_->fd(), QSocketNotifier::Read, this);
    QObject::connect(deviceNotifier_, &QSocketNotifier::activated, this, [this] {
      // Drains the pending device events: Next returns 0 when none is left, and the loop also
      // stops once OnDeviceChange has set closing_, since the dialog is then on its way to
      // deletion.
      while (!closing_)
        if (uint32_t event = devices_->Next()) OnDeviceChange(event);
        else break;
    });
  }
}

MainDialog::~MainDialog() {
  // WM_DESTROY: the icon goes, the timer stops, the loop is asked to end and the
  // session cookie is expired.
  tray_.Remove();
  timer_.stop();
  if (deviceNotifier_) deviceNotifier_->setEnabled(false);
  // Outside a loop (the exit has ended it already) a quit would stay pending and end
  // the next loop at once, a message box's included.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
  ExpireSessionCookie();
}

void MainDialog::ExpireSessionCookie() {
  char cookie[kCookieUnits];
  // The session cookie is overwritten with the value deleted and an expiry in the past for the
  // gateway's root URL, which makes the cookie store drop it; snprintf keeps both texts inside
  // their buffers.
  std::snprintf(cookie, sizeof cookie, "Quorix_SSLID=%s; path=/;expires=Thu, 01-Jan-1900 00:00:01 GMT", "deleted");
  char url[kResourcePageUrlUnits];
  std::snprintf(url, sizeof url, "https://%s:%d/", ClientSettings.host, ClientSettings.port);
  InternetSetCookie(url, nullptr, cookie);
}

void MainDialog::AddTrayIcon() { tray_.Add(kIconDisconnected, LoadResString(kStringClientCaption), menu_); }

void MainDialog::OnTaskbarCreated() {
  // The icon comes back showing the state it stands for, not the connected one.
  tray_.Add(tray_.icon() ? tray_.icon() : kIconDisconnected,
            tray_.tip().empty() ? LoadResString(kStringClientCaption) : tray_.tip(), menu_);
}

namespace {

// The accelerator table: keys pressed in any window of the client become commands of
// the main dialog, visible or not.
class AcceleratorTable : public QObject {
 public:
  explicit AcceleratorTable(MainDialog* dialog) : QObject(dialog), dialog_(dialog) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only key presses aimed at widgets are looked at, and only with Alt held; everything else
    // passes on to its target.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!(key->modifiers() & Qt::AltModifier)) return false;
    for (const Accelerator& a : kAccelerators) {
      // Entries marked exactCase are skipped with Shift held, so Alt+L matches but Alt+Shift+L
      // passes through; the slash and question-mark entries match either way.
      if (key->key() != a.key || (a.exactCase && (key->modifiers() & Qt::ShiftModifier))) continue;
      // Translated even when no one handles the command, as a table does.
      dialog_->OnCommand(a.command);
      return true;
    }
    return false;
  }

 private:
  struct Accelerator {
    int key;
    bool exactCase;  // a letter: only without Shift
    int command;
  };
  static constexpr Accelerator kAccelerators[] = {
      {Qt::Key_Slash, false, kCommandAbout},
      {Qt::Key_Question, false, kCommandAbout},
      {Qt::Key_L, true, kCommandUnassigned},
  };
  MainDialog* dialog_;
};

}  // namespace

void MainDialog::InstallAccelerators() {
  // The filter is parented to the dialog, so it goes when the dialog goes; installed on the
  // application, it sees keys meant for every window.
  QCoreApplication::instance()->installEventFilter(new AcceleratorTable(this));
}

void MainDialog::ShowSelectedTabPage() {
  if (tabs_->currentIndex() == 0) statusPage_->show();
}

void MainDialog::MinimizeAndHide() {
  showMinimized();
  hide();
}

void MainDialog::closeEvent(QCloseEvent* event) {
  // The window's close button only hides it; the client goes on.
  event->ignore();
  MinimizeAndHide();
}

void MainDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // A minimize by the user hides the window too, leaving the tray as the way back; the isVisible
  // check skips a window already hidden.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && isVisible()) hide();
}

// Escape and the dialog's own accept path reach OnCommand, which only hides the dialog instead of
// ending it.
void MainDialog::accept() { OnCommand(kCommandOk); }
void MainDialog::reject() { OnCommand(kCommandCancel); }

template <typename Dialog>
void MainDialog::OpenOnce(QPointer<QDialog>& open) {
  // The QPointer turns null when the open dialog is destroyed, so a closed one is replaced by a
  // new instance; an open one is only brought forward.
  if (open) {
    open->raise();
    open->activateWindow();
    return;
  }
  open = new Dialog(this);
  open->show();
}

bool MainDialog::OnCommand(int command) {
  switch (command) {
    case kCommandOk:
    case kCommandCancel:
      MinimizeAndHide();
      return true;
    case kCommandStatus:
      showNormal();
      raise();
      activateWindow();
      tabs_->setCurrentIndex(0);
      ShowSelectedTabPage();
      return true;
    case kCommandAbout:
      OpenOnce<AboutDialog>(aboutDialog_);
      return true;
    case kCommandExit:
      OpenOnce<ExitDialog>(exitDialog_);
      return true;
    case kCommandSystemSettings:
      // The settings dialog is shown only while settingsDialogOpen is 0; otherwise the request
      // does nothing but still counts as handled.
      if (settingsDialogOpen == 0) ShowSystemSettingsDlg();
      return true;
    case kCommandOverlap: {
      // Unlike About and Exit, each request opens another overlap window.
      auto* overlap = new OverlapDialog(this);
      overlap->show();
      return true;
    }
    case kCommandPersonalSettings:
      OpenPersonalSettings();
      return true;
    case kCommandViewLog:
      ViewLog();
      return true;
    default:
      // Unknown commands, kCommandUnassigned among them, report false.
      return false;
  }
}

void MainDialog::OpenPersonalSettings() {
  char url[kPersonalSettingsUrlUnits];
  const char* format = ClientSettings.language == kLanguageEnglish
                           ? "https://%s:%d/sslvpn/xml/sslvpn_setting_sso_en.xml?sslid=%s&language=0"
                           : "https://%s:%d/sslvpn/xml/sslvpn_setting_sso.xml?sslid=%s&language=1";
  int n = std::snprintf(url, sizeof url, format, ClientSettings.host, ClientSettings.port, ClientSettings.sessionId);
  // A cut address would open some other page.
  if (n < 0 || static_cast<size_t>(n) >= sizeof url) return;
  const std::string page = WriteSessionPage(url, kPersonalSettingsPageFile);
  // An empty path means the session page could not be written.
  if (page.empty()) return;
  // The page opens in the browser by its program name.
  mainDialogHooks().shellExecuteOpen(platform::kBrowserProgram, platform::CommandLineWord(page));
}

void MainDialog::ViewLog() {
  // The log is root's alone; the user's programs open a copy that only the user reads.
  std::string bytes;
  // A log that cannot be read ends the command silently.
  if (!platform::ReadWholeFile(platform::ProgramFolder() + kUserLogFileName, bytes)) return;
  const std::string log = platform::WriteDesktopUserFile(kUserLogFileName, bytes);
  if (log.empty()) return;
  // Above 32 means the shell started a program for the copy; otherwise the editor fallback below
  // runs.
  if (mainDialogHooks().shellExecuteOpen(log, "") > 32) return;
  // No program for the file: the user's editor, when there is one.
  std::string editor = mainDialogHooks().userEditor();
  if (editor.empty()) return;
  mainDialogHooks().startProgram(editor, platform::CommandLineWord(log));
}

void MainDialog::OpenResourcePage() {
  char url[kResourcePageUrlUnits];
  // The language parameter is 1 only for Chinese and 0 for any other language.
  std::snprintf(url, sizeof url, "https://%s:%d/sslvpn/SSLVPN_LOGIN_REDIRECT?sslid=%s&language=%d&openType=1",
                ClientSettings.host, ClientSettings.port, ClientSettings.sessionId,
                ClientSettings.language == kLanguageChinese ? 1 : 0);
  const std::string page = WriteSessionPage(url, kResourcePageFile);
  // With no page file, r takes kShellFileNotFound so the failure is logged but no browser starts;
  // a failed shell open of a written page falls back to the browser program.
  int r = page.empty() ? platform::kShellFileNotFound : mainDialogHooks().shellExecuteOpen(page, "");
  if (r <= 32) {
    LogInfo("ShellExecute return Code[%d]", r);
    if (!page.empty()) mainDialogHooks().startProgram(platform::kBrowserProgram, platform::CommandLineWord(page));
  }
}

void MainDialog::OnTrayNotify(int mouseMessage) {
  if (mouseMessage == kTrayLeftDoubleClick) {
    if (ConnectionState.load() != STATE_CONNECTED) {
      // The icon stays as it is: it keeps showing the state.
      tray_.ShowBalloon(kStringConnectingHint, kBalloonTimeoutMs);
      return;
    }
    int64_t now = mainDialogHooks().now();
    // ResourcePageDue weighs now against the last opening, and lastPageOpening_ moves only after a
    // page was actually opened.
    if (!ResourcePageDue(now, lastPageOpening_)) return;
    OpenResourcePage();
    lastPageOpening_ = now;
  } else if (mouseMessage == kTrayRightButtonUp) {
    raise();
    activateWindow();
    menu_->popup(QCursor::pos());
  }
}

void MainDialog::UpdateTrayIcon() {
  // A notification area that (re)appears gets the icon again.
  bool available = mainDialogHooks().trayAvailable();
  // Only a change from unavailable to available re-adds the icon; for example false then true on
  // two ticks calls OnTaskbarCreated once.
  if (available && !trayWasAvailable_) OnTaskbarCreated();
  trayWasAvailable_ = available;

  const int32_t state = ConnectionState.load();
  // NextTrayTick returns the next shown state and blink phase plus an icon and a balloon to show,
  // each skipped when 0.
  TrayTick t = NextTrayTick(shownState_, state, TunnelInfo.overlapFound, blink_);
  shownState_ = t.shownState;
  blink_ = t.blink;
  if (t.icon) tray_.SetIcon(t.icon);
  if (t.balloon) tray_.ShowBalloon(t.balloon, kBalloonTimeoutMs);
  // While no session is up the tip says why the gateway could not be reached.
  const std::string reason = UnreachableText(state, LastGatewayUnreachable());
  // With a reason the tip is the caption, a line break and the reason; without one it is the
  // caption alone. It is set only when it differs, not on every tick.
  const std::string tip = std::string(LoadResString(kStringClientCaption)) + (reason.empty() ? "" : "\n" + reason);
  if (tip != tray_.tip()) tray_.SetTip(tip);
}

void MainDialog::ShowOverlapBalloon() {
  int32_t pending = 1;
  // Only a caller that finds the flag at 1 and swaps it to 0 shows the balloon, so a pending
  // notice is shown once even when calls race; setting the flag to 1 again arms the next one.
  if (!overlapBalloonPending.compare_exchange_strong(pending, 0)) return;
  tray_.SetIcon(kIconConnected);
  tray_.ShowBalloon(kStringOverlapNotice, kOverlapBalloonTimeoutMs);
}

void MainDialog::OnDeviceChange(uint32_t event) {
  if (closing_) return;
  // Only device-removal and node-change events are checked; any other event is ignored.
  if (event != platform::kDbtDeviceRemoveComplete && event != platform::kDbtDevNodesChanged) return;
  // With no hook, or a hook answering anything but 1, the client goes on.
  if (!mainDialogHooks().isUsbkeyRemoved || mainDialogHooks().isUsbkeyRemoved() != 1) return;
  LogInfo("USB-KEY extracted, sslvpn shutdown!");
  // The outside event is set only if it can be opened; the outside window is asked to close either
  // way.
  if (auto reset = platform::NamedEvent::Open(kResetUrlEventName)) reset->Set();
  mainDialogHooks().closeWindowTitled(kOutsideWindowTitle);
  // Destroying the dialog ends the client with code 0; nothing more comes from here.
  closing_ = true;
  if (deviceNotifier_) deviceNotifier_->setEnabled(false);
  hide();
  // deleteLater lets the running notifier handler return first; the destructor then removes the
  // icon and asks the loop to end, and exitDialog_ is cleared at once.
  deleteLater();
  exitDialog_.clear();
}
