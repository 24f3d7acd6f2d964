#pragma once
// The notification-area record of the client: icon, tip and the balloons shown, kept
// here so that it can be read where there is no notification area (the offscreen
// platform, tests). When the desktop has a notification area a QSystemTrayIcon shows
// the record; when it has none, the record alone goes on.
#include <QSystemTrayIcon>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class QMenu;

struct TrayBalloon {
  uint32_t stringId;
  std::string title;
  std::string text;
  uint32_t timeoutMs;
};

// The mouse messages of the tray's callback, with the system's numbers.
constexpr int kTrayLeftDoubleClick = 0x0203;
constexpr int kTrayRightButtonUp = 0x0205;

class TrayIcon {
 public:
  // onMouse receives the tray's mouse messages.
  explicit TrayIcon(std::function<void(int)> onMouse);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Adds the icon (again, after the notification area came back).
  void Add(int icon, const std::string& tip, QMenu* menu);
  void SetIcon(int icon);
  void SetTip(const std::string& tip);
  // A balloon with the information icon and the client's caption as title.
  void ShowBalloon(uint32_t stringId, uint32_t timeoutMs);
  void Remove();

  bool added() const { return added_; }
  int icon() const { return icon_; }
  const std::string& tip() const { return tip_; }
  // How many times the icon was added.
  int addCount() const { return addCount_; }
  // The latest balloons, oldest first.
  const std::deque<TrayBalloon>& balloons() const { return balloons_; }
  bool native() const { return native_ != nullptr; }

 private:
  std::function<void(int)> onMouse_;
  std::unique_ptr<QSystemTrayIcon> native_;
  bool added_ = false;
  int icon_ = 0;
  int addCount_ = 0;
  std::string tip_;
  std::deque<TrayBalloon> balloons_;
};
