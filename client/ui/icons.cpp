/*
 * Paints the client's icons with QPainter at run time instead of loading image files. IconPixmap
 * draws one transparent square pixmap for an id: a shield with an open or closed padlock for the
 * connection states, or two screens for traffic activity. IconById gathers the 16, 24, 32 and 48
 * pixel versions into one QIcon. All coordinates are fractions of the side, so every size shows
 * the same picture.
 */
#include "client/ui/icons.h"

#include <QPainter>
#include <QPainterPath>

#include "client/ui/status_values.h"
#include "client/ui/tray_state_machine.h"

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48};

// A shield with a padlock: green when connected, grey when not, amber while connecting.
void DrawShield(QPainter& p, int size, QColor fill, bool lockClosed) {
  const qreal s = size;
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.05);
  shield.lineTo(s * 0.88, s * 0.2);
  shield.cubicTo(s * 0.88, s * 0.6, s * 0.72, s * 0.82, s * 0.5, s * 0.96);
  shield.cubicTo(s * 0.28, s * 0.82, s * 0.12, s * 0.6, s * 0.12, s * 0.2);
  shield.closeSubpath();
  // The outline width scales with the size but never drops under one pixel: 16/24 gives 1, 24
  // gives 1, 48 gives 2.
  p.setPen(QPen(fill.darker(150), qMax(1.0, s / 24)));
  p.setBrush(fill);
  p.drawPath(shield);

  const QColor white(255, 255, 255);
  // The shackle stroke is thicker, s/14: about 1.1 at 16 pixels and about 3.4 at 48.
  p.setPen(QPen(white, qMax(1.0, s / 14), Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  QRectF shackle(s * 0.38, s * 0.26, s * 0.24, s * 0.26);
  if (lockClosed) {
    // Qt measures angles in sixteenths of a degree, so 180*16 draws the upper half circle.
    p.drawArc(shackle, 0, 180 * 16);
    p.drawLine(QPointF(s * 0.38, s * 0.39), QPointF(s * 0.38, s * 0.46));
    p.drawLine(QPointF(s * 0.62, s * 0.39), QPointF(s * 0.62, s * 0.46));
  } else {
    // Open lock: the arc is shifted right and up, off the body, and only one leg joins it.
    p.drawArc(shackle.translated(s * 0.12, -s * 0.04), 0, 180 * 16);
    p.drawLine(QPointF(s * 0.62, s * 0.35), QPointF(s * 0.62, s * 0.46));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(white);
  p.drawRoundedRect(QRectF(s * 0.32, s * 0.45, s * 0.36, s * 0.28), s * 0.04, s * 0.04);
  p.setBrush(fill.darker(130));
  p.drawEllipse(QPointF(s * 0.5, s * 0.57), s * 0.04, s * 0.04);
}

// One small computer screen; lit when traffic went its way in the last second.
void DrawScreen(QPainter& p, QRectF r, bool lit) {
  p.setPen(QPen(QColor(60, 60, 60), 1));
  p.setBrush(QColor(200, 200, 200));
  p.drawRect(r);
  p.setPen(Qt::NoPen);
  p.setBrush(lit ? QColor(40, 160, 255) : QColor(70, 80, 90));
  // The lit or dark glass is inset 12% on each side and 25% at the bottom, which leaves a bezel.
  p.drawRect(r.adjusted(r.width() * 0.12, r.height() * 0.12, -r.width() * 0.12, -r.height() * 0.25));
  p.setBrush(QColor(120, 120, 120));
  // A stand below the screen, 30% of its width, centred under it.
  p.drawRect(QRectF(r.center().x() - r.width() * 0.15, r.bottom(), r.width() * 0.3, r.height() * 0.15));
}

void DrawActivity(QPainter& p, int size, bool sending, bool receiving) {
  const qreal s = size;
  DrawScreen(p, QRectF(s * 0.04, s * 0.1, s * 0.5, s * 0.4), sending);
  DrawScreen(p, QRectF(s * 0.44, s * 0.42, s * 0.5, s * 0.4), receiving);
}

}  // namespace

QPixmap IconPixmap(int id, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  switch (id) {
    case kIconConnected: DrawShield(p, size, QColor(46, 157, 79), true); break;
    case kIconDisconnected: DrawShield(p, size, QColor(138, 143, 152), false); break;
    case kIconConnecting: DrawShield(p, size, QColor(224, 160, 0), false); break;
    case kIconActivityNone: DrawActivity(p, size, false, false); break;
    case kIconActivityReceiving: DrawActivity(p, size, false, true); break;
    case kIconActivitySending: DrawActivity(p, size, true, false); break;
    case kIconActivityBoth: DrawActivity(p, size, true, true); break;
    // An unknown id gives a fully transparent pixmap, not an error.
    default: break;
  }
  return pixmap;
}

QIcon IconById(int id) {
  QIcon icon;
  // Each size is added separately; when the icon is shown, QIcon picks the best-fitting size.
  for (int size : kIconSizes) icon.addPixmap(IconPixmap(id, size));
  return icon;
}
