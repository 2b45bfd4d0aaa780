/*
 * Paints a rounded panel in the palette's colours, read afresh on each paint, behind whatever is
 * put in its layout.
 */
#include "app/ui/card.h"

#include <QPainter>
#include <QPainterPath>

namespace hvl::ui {

Card::Card(QWidget* parent) : QFrame(parent), _layout(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("card"));
  _layout->setContentsMargins(16, 12, 16, 12);
  setFrameShape(QFrame::NoFrame);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The one-pixel pen is centred on the path, so the half-pixel inset keeps the border whole: at
  // width 100 the path runs from 0.5 to 99.5.
  QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(area, 12, 12);
  painter.fillPath(path, palette().color(QPalette::Base));
  painter.setPen(QPen(palette().color(QPalette::Midlight), 1));
  painter.drawPath(path);
}

}  // namespace hvl::ui
