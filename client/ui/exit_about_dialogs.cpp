/*
 * Builds the Exit confirmation and the About dialog. Both give their buttons control ids as object
 * names and delete themselves when closed. When they finish, the owner's top-level window is
 * raised and activated. The Exit dialog's OK sets the named client exit event before it accepts,
 * so the running client learns of the exit through that event and not through the dialog's result.
 */
#include "client/ui/exit_about_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/core/client_main.h"
#include "client/ui/icons.h"
#include "client/ui/tray_state_machine.h"
#include "client/ui/ui_text.h"
#include "platform/named_event.h"

namespace {

constexpr int kExitDialogId = 158;
constexpr int kAboutDialogId = 103;
constexpr int kOkButton = 1;
constexpr int kCancelButton = 2;
constexpr int kAboutIconSize = 32;

QPushButton* Button(QDialog* dialog, const char* text, int id) {
  auto* b = new QPushButton(DlgText(text), dialog);
  b->setObjectName(ControlName(id));
  return b;
}

// Because the dialog deletes itself on close, a caller must not use its pointer after it finishes.
// The lambda's context is the dialog, so it never runs after the dialog is deleted.
void BackToOwnerWhenGone(QDialog* dialog, QWidget* owner) {
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog, [owner] {
    if (!owner) return;
    owner->window()->raise();
    owner->window()->activateWindow();
  });
}

// Sets the running client's exit event; the user-interface loop then ends.
void SetClientExitEvent() {
  // When the event cannot be opened, nothing is set and OK only closes the dialog.
  if (auto event = platform::NamedEvent::Open(kClientExitEventName)) event->Set();
}

}  // namespace

ExitDialog::ExitDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(ControlName(kExitDialogId));
  setWindowTitle(DlgText("Exit"));
  // Window-modal: only the owner's window is blocked; other windows of the application stay
  // usable.
  setWindowModality(Qt::WindowModal);
  ok_ = Button(this, "OK", kOkButton);
  cancel_ = Button(this, "Cancel", kCancelButton);
  // Enter presses OK, so confirming the exit is the default action.
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, [this] {
    SetClientExitEvent();
    accept();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(DlgText("Are you sure you want to exit?"), this));
  layout->addLayout(buttons);
  BackToOwnerWhenGone(this, owner);
}

AboutDialog::AboutDialog(QWidget* owner) : QDialog(owner) {
  setObjectName(ControlName(kAboutDialogId));
  setWindowTitle(DlgText("About"));
  ok_ = Button(this, "OK", kOkButton);
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, [this] { accept(); });
  auto* icon = new QLabel(this);
  // The About window shows the connected icon, drawn at 32 pixels.
  icon->setPixmap(IconPixmap(kIconConnected, kAboutIconSize));
  auto* line = new QHBoxLayout;
  line->addWidget(icon);
  line->addWidget(new QLabel(QString::fromUtf8(kAboutVersionLine), this));
  line->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(line);
  layout->addLayout(buttons);
  BackToOwnerWhenGone(this, owner);
}
