#pragma once
// The System Settings dialog (172): the Preferences page (173) and the Clean Traces
// page (174) show the preferences of ClientSettings; Save writes the choices back and
// runs SaveSettings (so the next start reads them, and the autostart value and its
// desktop entry follow), Cancel drops them.
#include <QDialog>

#include <cstdint>

class QCheckBox;
class QPushButton;
class QRadioButton;
class QTabWidget;

// 1 while the dialog runs; the tray menu does not open a second one.
extern int32_t settingsDialogOpen;

// Runs the dialog modally, without owner. Returns 1.
int ShowSystemSettingsDlg();

class PreferencesPage : public QWidget {
 public:
  explicit PreferencesPage(QWidget* parent);
  // PreferencesPageInit and SavePreferencesPage: the boxes from and into ClientSettings.
  void Init();
  void Save();

 private:
  QCheckBox* autoStart_;
  QCheckBox* remember_;
  QCheckBox* autoLogin_;
  QCheckBox* hideRes_;
  QCheckBox* alwaysOnline_;
  QRadioButton* automatic_;
  QRadioButton* fast_;
  QRadioButton* normal_;
};

class CleanTracesPage : public QWidget {
 public:
  explicit CleanTracesPage(QWidget* parent);
  void Init();
  void Save();

 private:
  QCheckBox* ie_;
  QCheckBox* firefox_;
};

class SystemSettingsDialog : public QDialog {
 public:
  SystemSettingsDialog();
  // 1 Save, 2 Cancel; false for other commands.
  bool OnCommand(int command);
  QTabWidget* tabs() const { return tabs_; }

 private:
  QTabWidget* tabs_;
  PreferencesPage* preferences_;
  CleanTracesPage* cleanTraces_;
};
