/*
 * Turns a card panel into a button: mouse, keyboard and direct calls all end in click(), which
 * emits the signal only while the widget is enabled. Press and release handlers share a flag, so a
 * click needs both halves. Painting branches on the flat flag and marks a focused card in either
 * mode.
 */
#include "app/core/ui/detail_widgets.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace hvl {

TapCard::TapCard(QWidget* parent) : ui::Card(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void TapCard::click() {
  if (isEnabled()) emit clicked();
}

void TapCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) _pressed = true;
  event->accept();
}

void TapCard::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = _pressed;
  _pressed = false;
  // A press dragged off the card and released outside is dropped, so the user can still back out
  // of a click.
  if (was && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
  event->accept();
}

void TapCard::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    click();
    event->accept();
    return;
  }
  ui::Card::keyPressEvent(event);
}

void TapCard::setFlat(bool flat) {
  _flat = flat;
  // WA_Hover makes Qt repaint when the pointer enters or leaves; without it the tint that
  // paintEvent() derives from underMouse() would go stale.
  setAttribute(Qt::WA_Hover, flat);
  if (flat) contentLayout()->setContentsMargins(4, 4, 4, 4);
  update();
}

void TapCard::paintEvent(QPaintEvent* event) {
  if (!_flat) {
    ui::Card::paintEvent(event);
    // A card the keyboard is on wears the same ring as a focused button.
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // The inset of 1 keeps the 2-pixel pen, which is centred on the path, from being cut at the
    // widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    return;
  }
  if (!underMouse() && !hasFocus()) return;
  QPainter painter(this);
  QColor tint = palette().color(QPalette::Highlight);
  tint.setAlphaF(0.10);
  painter.fillRect(rect(), tint);
}

void TapCard::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  ui::Card::changeEvent(event);
}

}  // namespace hvl
