#include "client/ui/tray_icon.h"

#include <QMenu>

#include "client/ui/icons.h"
#include "client/ui/tray_state_machine.h"
#include "resources/strings.h"

namespace {

// Balloons kept for readers of the record; older ones are dropped.
constexpr size_t kBalloonsKept = 32;

}  // namespace

TrayIcon::TrayIcon(std::function<void(int)> onMouse) : onMouse_(std::move(onMouse)) {}

TrayIcon::~TrayIcon() { Remove(); }

void TrayIcon::Add(int icon, const std::string& tip, QMenu* menu) {
  added_ = true;
  icon_ = icon;
  tip_ = tip;
  ++addCount_;
  native_.reset();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  native_ = std::make_unique<QSystemTrayIcon>(IconById(icon));
  native_->setToolTip(QString::fromStdString(tip));
  // The menu goes with the icon: on desktops whose tray is a service, only an attached
  // menu can be shown.
  if (menu) native_->setContextMenu(menu);
  QObject::connect(native_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick && onMouse_) onMouse_(kTrayLeftDoubleClick);
  });
  native_->show();
}

void TrayIcon::SetIcon(int icon) {
  // Kept also while the icon is not in place, so that adding it again shows it.
  icon_ = icon;
  if (native_) native_->setIcon(IconById(icon));
}

void TrayIcon::SetTip(const std::string& tip) {
  tip_ = tip;
  if (native_) native_->setToolTip(QString::fromStdString(tip));
}

void TrayIcon::ShowBalloon(uint32_t stringId, uint32_t timeoutMs) {
  if (!added_) return;  // as the system's, a balloon needs the icon in place
  TrayBalloon b{stringId, LoadResString(kStringClientCaption), LoadResString(stringId), timeoutMs};
  if (native_)
    native_->showMessage(QString::fromStdString(b.title), QString::fromStdString(b.text),
                         QSystemTrayIcon::Information, static_cast<int>(timeoutMs));
  balloons_.push_back(std::move(b));
  if (balloons_.size() > kBalloonsKept) balloons_.pop_front();
}

void TrayIcon::Remove() {
  added_ = false;
  if (native_) native_->hide();
  native_.reset();
}
