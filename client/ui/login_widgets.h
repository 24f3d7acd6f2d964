#pragma once
// Pieces the login windows share: controls named by their resource ids, the red status
// lines, the banner, and the hook through which tests stand in for the user's file
// choice.
#include <QLabel>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <string>

#include "client/login/driver_file_choice.h"
#include "client/ui/ui_text.h"

class QLineEdit;

// A control of a dialog template: its text (a template text given in English) and its
// resource id as object name.
template <typename Widget>
Widget* NamedControl(QWidget* parent, int id, const QString& text = QString()) {
  auto* w = new Widget(parent);
  w->setObjectName(ControlName(id));
  if constexpr (requires { w->setText(text); })
    if (!text.isEmpty()) w->setText(text);
  return w;
}

// A field's text as the login functions take it: at most maxUnits UTF-16 units.
std::u16string LineEditText(const QLineEdit* edit, size_t maxUnits);

// A status or hint line: red text on a transparent background.
QLabel* RedLine(QWidget* parent, int id);

// The banner of the server-address and login dialogs (bitmap 176).
QLabel* BannerLabel(QWidget* parent, int id);

// "https://host:port/" of ClientSettings, as the pages show the gateway.
QString SettingsGatewayText();

// The user's choice of a file to save the USB-key driver in, on a worker thread: the
// save dialog run as the desktop user (client/login/driver_file_choice.h), given up at
// stop. Tests replace it.
extern DriverFileChoice (*chooseDriverFile)(const std::string& suggested, const platform::Waitable* stop);
