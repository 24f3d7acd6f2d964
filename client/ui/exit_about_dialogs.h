#pragma once
// The Exit question (158) and the About window (103), opened from the tray menu; the
// main dialog keeps at most one of each.
#include <QDialog>

class QPushButton;

class ExitDialog : public QDialog {
 public:
  // Blocks the owner while it is open.
  explicit ExitDialog(QWidget* owner);
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QPushButton* ok_;
  QPushButton* cancel_;
};

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* owner);
  QPushButton* okButton() const { return ok_; }

 private:
  QPushButton* ok_;
};

constexpr const char* kAboutVersionLine = "SSL VPN Client v9.1.16.0";
