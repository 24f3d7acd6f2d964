/*
 * Helpers that build the shared login controls: a field reader that cuts the text, red status
 * labels, a painted banner and the gateway text, plus the function pointer that tests swap for the
 * driver-file choice.
 */
#include "client/ui/login_widgets.h"

#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>

#include "client/core/settings.h"
#include "client/login/gateway_request.h"
#include "client/ui/icons.h"
#include "platform/text.h"

namespace {

constexpr int kBannerWidth = 470;
constexpr int kBannerHeight = 56;
constexpr int kConnectedIcon = 100;

}  // namespace

// Points at ChooseDriverFile until a test assigns its own function.
DriverFileChoice (*chooseDriverFile)(const std::string& suggested, const platform::Waitable* stop) = ChooseDriverFile;

std::u16string LineEditText(const QLineEdit* edit, size_t maxUnits) {
  return edit->text().left(static_cast<qsizetype>(maxUnits)).toStdU16String();
}

QLabel* RedLine(QWidget* parent, int id) {
  auto* line = NamedControl<QLabel>(parent, id);
  line->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0); background: transparent;"));
  line->setWordWrap(true);
  return line;
}

QLabel* BannerLabel(QWidget* parent, int id) {
  QPixmap banner(kBannerWidth, kBannerHeight);
  QPainter p(&banner);
  QLinearGradient fill(0, 0, kBannerWidth, 0);
  fill.setColorAt(0, QColor(18, 64, 120));
  fill.setColorAt(1, QColor(58, 132, 196));
  p.fillRect(banner.rect(), fill);
  // The 40-pixel icon is centred vertically, (56 - 40) / 2 = 8 pixels from the top and 14 from the
  // left; the caption starts at x 66, to its right.
  p.drawPixmap(14, (kBannerHeight - 40) / 2, IconPixmap(kConnectedIcon, 40));
  QFont font = p.font();
  font.setPointSize(18);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(66, 0, kBannerWidth - 80, kBannerHeight), Qt::AlignVCenter | Qt::AlignLeft,
             QStringLiteral("SSL VPN"));
  p.end();
  auto* label = NamedControl<QLabel>(parent, id);
  label->setPixmap(banner);
  return label;
}

QString SettingsGatewayText() { return QString::fromStdString(SettingsGatewayUrl("/")); }
