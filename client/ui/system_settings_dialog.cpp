/*
 * Builds the System Settings dialog from two pages. Each page loads its controls from
 * ClientSettings in Init, called at the end of its constructor, and writes them back in Save. Both
 * buttons go through OnCommand: Save runs both pages' Save, then SaveSettings, then closes the
 * dialog accepted; Cancel closes it rejected, and ClientSettings keeps its values because the
 * pages write only on Save. ShowSystemSettingsDlg raises settingsDialogOpen for the dialog's whole
 * run. On the Preferences page, two click handlers keep automatic login and remembered
 * configuration together.
 */
#include "client/ui/system_settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "client/core/settings.h"
#include "client/ui/ui_text.h"

// Set to 1, and back to 0, only by ShowSystemSettingsDlg.
int32_t settingsDialogOpen = 0;

namespace {

constexpr int kSettingsDialogId = 172;
constexpr int kPreferencesPageId = 173;
constexpr int kCleanTracesPageId = 174;
constexpr int kSaveButton = 1;
constexpr int kCancelButton = 2;
constexpr int kSettingsTabs = 1063;
constexpr uint32_t kStringPreferencesTab = 5001;
constexpr uint32_t kStringCleanTracesTab = 6001;

constexpr int kAutoStartBox = 1089;
constexpr int kRememberBox = 1067;
constexpr int kAutoLoginBox = 1068;
constexpr int kHideResBox = 1069;
constexpr int kAlwaysOnlineBox = 1090;
constexpr int kAutomaticRadio = 1098;
constexpr int kFastRadio = 1099;
constexpr int kNormalRadio = 1100;
constexpr int kReloginNote = 1091;
constexpr int kIeBox = 1026;
constexpr int kFirefoxBox = 1027;

template <typename Button>
Button* Control(QWidget* parent, const char* text, int id) {
  auto* b = new Button(DlgText(text), parent);
  b->setObjectName(ControlName(id));
  return b;
}

// A browser's box with the list of what its cleaning removes, indented under it.
QWidget* BrowserList(QWidget* parent, QCheckBox* box, std::initializer_list<const char*> items) {
  auto* column = new QWidget(parent);
  auto* layout = new QVBoxLayout(column);
  // No margins, so the browser's box lines up with the group's edge.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(box);
  for (const char* item : items) {
    auto* label = new QLabel(DlgText(item), column);
    // Indents each item 20 pixels so it reads as belonging to the box above.
    label->setContentsMargins(20, 0, 0, 0);
    layout->addWidget(label);
  }
  // Keeps the items at the top when the other browser's list is longer, as Firefox's five are
  // against IE's four.
  layout->addStretch(1);
  return column;
}

}  // namespace

PreferencesPage::PreferencesPage(QWidget* parent) : QWidget(parent) {
  setObjectName(ControlName(kPreferencesPageId));
  autoStart_ = Control<QCheckBox>(this, "Launch at startup", kAutoStartBox);
  remember_ = Control<QCheckBox>(this, "Remember config", kRememberBox);
  autoLogin_ = Control<QCheckBox>(this, "Automatical login", kAutoLoginBox);
  hideRes_ = Control<QCheckBox>(this, "Resource page does not pop up upon login", kHideResBox);
  automatic_ = Control<QRadioButton>(this, "Automatic mode(default)", kAutomaticRadio);
  fast_ = Control<QRadioButton>(this, "Fast mode", kFastRadio);
  normal_ = Control<QRadioButton>(this, "Normal mode(recommend turn on when UDP is restricted)", kNormalRadio);
  alwaysOnline_ = Control<QCheckBox>(this, "Always online(It only works when login by client)", kAlwaysOnlineBox);
  auto* note = new QLabel(DlgText("(Note:The user must re-login for the change to take effect)"), this);
  note->setObjectName(ControlName(kReloginNote));
  // Red text marks the mode choice as one that needs a new login.
  note->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0); background: transparent;"));
  note->setWordWrap(true);
  // One group: no radio is checked when the tunnel mode is none of the three.
  auto* modes = new QButtonGroup(this);
  for (QRadioButton* r : {automatic_, fast_, normal_}) modes->addButton(r);

  auto* start = new QGroupBox(DlgText("Start"), this);
  (new QVBoxLayout(start))->addWidget(autoStart_);
  auto* login = new QGroupBox(DlgText("Login"), this);
  auto* loginLayout = new QVBoxLayout(login);
  for (QWidget* w : {static_cast<QWidget*>(remember_), static_cast<QWidget*>(autoLogin_),
                     static_cast<QWidget*>(hideRes_)})
    loginLayout->addWidget(w);
  auto* connect = new QGroupBox(DlgText("Connect"), this);
  auto* connectLayout = new QVBoxLayout(connect);
  for (QWidget* w : {static_cast<QWidget*>(automatic_), static_cast<QWidget*>(fast_),
                     static_cast<QWidget*>(normal_), static_cast<QWidget*>(note)})
    connectLayout->addWidget(w);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(start);
  layout->addWidget(login);
  layout->addWidget(connect);
  layout->addWidget(alwaysOnline_);
  layout->addStretch(1);

  // Automatic login always comes with remembered credentials.
  QObject::connect(remember_, &QCheckBox::clicked, this, [this] {
    if (autoLogin_->isChecked() && !remember_->isChecked()) autoLogin_->setChecked(false);
  });
  QObject::connect(autoLogin_, &QCheckBox::clicked, this, [this] {
    // Checking automatic login while remember is off turns remember on.
    if (autoLogin_->isChecked() && !remember_->isChecked()) remember_->setChecked(true);
  });
  // Loads the stored values into the controls after the handlers are connected.
  Init();
}

void PreferencesPage::Init() {
  // Any non-zero value counts as checked; Save writes back only 1 or 0.
  autoStart_->setChecked(ClientSettings.AutoStart != 0);
  alwaysOnline_->setChecked(ClientSettings.AlwaysOnline != 0);
  remember_->setChecked(ClientSettings.Remember != 0);
  autoLogin_->setChecked(ClientSettings.AutoLogin != 0);
  hideRes_->setChecked(ClientSettings.HideRes != 0);
  // A mode outside the three (0: no file was read) is the automatic one, as the
  // session takes it; Save then writes it as such.
  switch (ClientSettings.tunMode) {
    case kTunModeUdp: fast_->setChecked(true); break;
    case kTunModeTcp: normal_->setChecked(true); break;
    default: automatic_->setChecked(true); break;
  }
}

void PreferencesPage::Save() {
  ClientSettings.AutoStart = autoStart_->isChecked() ? 1 : 0;
  ClientSettings.AlwaysOnline = alwaysOnline_->isChecked() ? 1 : 0;
  ClientSettings.Remember = remember_->isChecked() ? 1 : 0;
  ClientSettings.AutoLogin = autoLogin_->isChecked() ? 1 : 0;
  ClientSettings.HideRes = hideRes_->isChecked() ? 1 : 0;
  // A tunMode is written only for a checked radio; Init checks one of the three, so one of them is
  // stored.
  if (automatic_->isChecked()) ClientSettings.tunMode = kTunModeAuto;
  else if (fast_->isChecked()) ClientSettings.tunMode = kTunModeUdp;
  else if (normal_->isChecked()) ClientSettings.tunMode = kTunModeTcp;
}

CleanTracesPage::CleanTracesPage(QWidget* parent) : QWidget(parent) {
  setObjectName(ControlName(kCleanTracesPageId));
  ie_ = Control<QCheckBox>(this, "IE", kIeBox);
  firefox_ = Control<QCheckBox>(this, "Firefox", kFirefoxBox);
  auto* group = new QGroupBox(DlgText("Delete Browsing History"), this);
  auto* columns = new QHBoxLayout(group);
  columns->addWidget(BrowserList(group, ie_,
                                 {"1. Temporary Internet files", "2. History", "3. Cookies",
                                  "4. Form data and passwords"}));
  columns->addWidget(BrowserList(group, firefox_,
                                 {"1. Cache", "2. Browsing History", "3. Cookies", "4. Form data and passwords",
                                  "5. Search history"}));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addStretch(1);
  Init();
}

void CleanTracesPage::Init() {
  ie_->setChecked(ClientSettings.IE != 0);
  firefox_->setChecked(ClientSettings.Firfox != 0);
}

void CleanTracesPage::Save() {
  ClientSettings.IE = ie_->isChecked() ? 1 : 0;
  ClientSettings.Firfox = firefox_->isChecked() ? 1 : 0;
}

// Made without a parent; ShowSystemSettingsDlg runs it as a local object.
SystemSettingsDialog::SystemSettingsDialog() : QDialog(nullptr) {
  setObjectName(ControlName(kSettingsDialogId));
  setWindowTitle(DlgText("System Setting"));
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(ControlName(kSettingsTabs));
  preferences_ = new PreferencesPage(tabs_);
  cleanTraces_ = new CleanTracesPage(tabs_);
  tabs_->addTab(preferences_, ResText(kStringPreferencesTab));
  tabs_->addTab(cleanTraces_, ResText(kStringCleanTracesTab));
  // Opens on the Preferences tab.
  tabs_->setCurrentIndex(0);

  auto* save = Control<QPushButton>(this, "Save", kSaveButton);
  auto* cancel = Control<QPushButton>(this, "Cancel", kCancelButton);
  // Enter in the dialog presses Save.
  save->setDefault(true);
  // Both buttons pass their ids to OnCommand, the same entry point a caller can use directly.
  QObject::connect(save, &QPushButton::clicked, this, [this] { OnCommand(kSaveButton); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { OnCommand(kCancelButton); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(buttons);
}

bool SystemSettingsDialog::OnCommand(int command) {
  if (command == kSaveButton) {
    // The pages write ClientSettings first, so SaveSettings stores the new choices.
    preferences_->Save();
    cleanTraces_->Save();
    SaveSettings();
    accept();
    return true;
  }
  if (command == kCancelButton) {
    reject();
    return true;
  }
  // Any other command is left for the caller to handle.
  return false;
}

int ShowSystemSettingsDlg() {
  settingsDialogOpen = 1;
  {
    // The block ends the dialog's life before the flag drops back to 0.
    SystemSettingsDialog dialog;
    // Without an owner it blocks no other window: the tray and its menu go on working.
    dialog.setWindowModality(Qt::WindowModal);
    // exec runs a local event loop until accept or reject.
    dialog.exec();
  }
  settingsDialogOpen = 0;
  // Returns 1 whether the user saved or cancelled.
  return 1;
}
