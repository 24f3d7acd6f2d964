/*
 * Writes a snapshot of the main dialog into a folder for outside readers. status.txt holds one
 * key=value line per item, read from the Status page's named controls, the tray record and the
 * overlap list. status.png holds an image of the dialog. UiDumpFolder takes the folder from the
 * kUiDumpVariable environment variable and gives an empty string when it is unset.
 */
#include "client/ui/ui_dump.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>

#include "client/ui/connection_lists.h"
#include "client/ui/main_dialog.h"
#include "client/ui/status_page.h"
#include "client/ui/ui_text.h"
#include "platform/whole_file.h"

namespace {

// Empty when the page has no label with that control's name.
std::string LabelText(QWidget* page, int id) {
  auto* label = page->findChild<QLabel*>(ControlName(id));
  return label ? label->text().toStdString() : std::string();
}

// The Overlapping Resource Information list: "network/prefix>replacement", ';' apart.
std::string OverlapText() {
  std::string text;
  // Example: rows {a, 24, b} and {c, 16, d} give "a/24>b;c/16>d".
  for (const auto& row : OverlapRows()) text += (text.empty() ? "" : ";") + row[0] + "/" + row[1] + ">" + row[2];
  return text;
}

// One value per line: a line break of a text is written as \n.
std::string Escaped(const std::string& text) {
  std::string out;
  // Only line breaks are rewritten, so each value stays on one line of the file.
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

}  // namespace

std::string UiDumpFolder() {
  const char* folder = std::getenv(kUiDumpVariable);
  return folder ? folder : "";
}

void DumpMainDialog(MainDialog& dialog, const std::string& folder) {
  QWidget* page = dialog.statusPage();
  auto* activity = page->findChild<QLabel*>(ControlName(kStatusActivityIcon));
  auto* details = page->findChild<QPushButton*>(ControlName(kStatusDetailsButton));
  std::string balloons;
  // Balloon string ids, oldest first, comma apart.
  for (const TrayBalloon& b : dialog.tray().balloons())
    balloons += (balloons.empty() ? "" : ",") + std::to_string(b.stringId);
  std::string text = "state=" + LabelText(page, kStatusStateText) + "\nreason=" + LabelText(page, kStatusReasonText) +
                     "\nspeed=" + LabelText(page, kStatusSpeedText) +
                     "\nsent=" + LabelText(page, kStatusSentBytes) + "\nreceived=" + LabelText(page, kStatusReceivedBytes) +
                     "\nactivity=" + (activity ? activity->property("iconId").toString().toStdString() : "") +
                     "\ndetails=" + (details && details->isEnabled() ? "1" : "0") +
                     "\ntray_icon=" + std::to_string(dialog.tray().icon()) +
                     "\ntray_tip=" + Escaped(dialog.tray().tip()) +
                     "\ntray_added=" + (dialog.tray().added() ? "1" : "0") + "\nballoons=" + balloons +
                     "\noverlap=" + OverlapText() + "\n";
  platform::WriteFileAtomically(folder + "/status.txt", text);

  const std::string png = folder + "/status.png";
  // Saved under a .tmp name and renamed only when the save succeeded, so the name status.png is
  // given only to an image that was written whole; if the save fails, the previous image stays.
  if (dialog.grab().save(QString::fromStdString(png + ".tmp"), "PNG"))
    std::rename((png + ".tmp").c_str(), png.c_str());
}
