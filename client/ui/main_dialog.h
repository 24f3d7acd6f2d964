#pragma once
// The main dialog (130): hidden except when the user asks for the Status page. It owns
// the tray icon with its 100 ms timer, the tray menu (129) and accelerators (109), the
// small windows opened from the menu, the overlap notice and the reaction to the
// removal of the USB key recorded at connect.
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

#include "client/ui/tray_icon.h"

class QMenu;
class QSocketNotifier;
class QTabWidget;
class StatusPage;
namespace platform {
class DeviceChangeMonitor;
}

// Commands of the dialog, the tray menu and the accelerators.
enum MainDialogCommand : int {
  kCommandOk = 1,
  kCommandCancel = 2,
  kCommandAbout = 32777,
  kCommandExit = 32778,
  kCommandStatus = 32779,
  kCommandUnassigned = 32784,  // Alt+L: nothing handles it
  kCommandSystemSettings = 32787,
  kCommandOverlap = 32793,
  kCommandPersonalSettings = 32797,
  kCommandViewLog = 32798,
};

// The outside program that the removal of the USB key also concerns: its event is set
// and its window asked to close.
constexpr const char* kResetUrlEventName = "Global\\Quorix-corvane-ResetUrlEvent";
constexpr const char* kOutsideWindowTitle = "Quorix SSLVPN";

// What the dialog calls outside itself; tests put recorders in. The defaults are the
// desktop's services.
struct MainDialogHooks {
  // The USB-key watch: 1 when the key recorded at connect has gone. Empty: no key is
  // watched (the login part installs it).
  int32_t (*isUsbkeyRemoved)() = nullptr;
  // ShellExecute "open": above 32 when started.
  int (*shellExecuteOpen)(const std::string& file, const std::string& parameters);
  // A program started on the desktop as the desktop user, without waiting: 1 when
  // started.
  int (*startProgram)(const std::string& program, const std::string& parameters);
  // Seconds since 1970.
  int64_t (*now)();
  bool (*closeWindowTitled)(const std::string& title);
  // Whether the desktop has a notification area now.
  bool (*trayAvailable)();
  // The editor that opens the user log when the shell cannot.
  std::string (*userEditor)();
};
MainDialogHooks& mainDialogHooks();
// Puts the desktop's services back (tests).
void ResetMainDialogHooks();

class MainDialog : public QDialog {
 public:
  MainDialog();
  ~MainDialog() override;

  // WM_COMMAND: true when handled.
  bool OnCommand(int command);
  // The 100 ms tick.
  void UpdateTrayIcon();
  void OnTrayNotify(int mouseMessage);
  // The session's overlap notice: balloon 2014 once per pending notice.
  void ShowOverlapBalloon();
  // WM_DEVICECHANGE.
  void OnDeviceChange(uint32_t event);
  // The notification area came back: the icon is added again.
  void OnTaskbarCreated();
  void InstallAccelerators();
  void ShowSelectedTabPage();

  TrayIcon& tray() { return tray_; }
  QMenu* trayMenu() const { return menu_; }
  StatusPage* statusPage() const { return statusPage_; }
  QTabWidget* tabs() const { return tabs_; }
  QDialog* exitDialog() const { return exitDialog_; }
  QDialog* aboutDialog() const { return aboutDialog_; }
  int32_t shownState() const { return shownState_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void accept() override;
  void reject() override;

 private:
  void AddTrayIcon();
  void OpenResourcePage();
  void OpenPersonalSettings();
  void ViewLog();
  void MinimizeAndHide();
  // About and Exit: at most one each; a second request brings the open one to the front.
  template <typename Dialog>
  void OpenOnce(QPointer<QDialog>& open);
  void ExpireSessionCookie();

  TrayIcon tray_;
  QTimer timer_;
  QMenu* menu_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  StatusPage* statusPage_ = nullptr;
  QPointer<QDialog> exitDialog_;
  QPointer<QDialog> aboutDialog_;
  int32_t shownState_;
  uint32_t blink_ = 0;
  int64_t lastPageOpening_ = 0;
  bool trayWasAvailable_ = false;
  bool closing_ = false;  // the removed USB key ends the client
  std::unique_ptr<platform::DeviceChangeMonitor> devices_;
  QSocketNotifier* deviceNotifier_ = nullptr;
};
