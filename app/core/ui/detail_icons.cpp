/*
 * Draws small line icons in code, in whatever colour and size the caller asks for. detailPixmap
 * sets up a painter whose coordinates run on a 24 by 24 grid, and each case then draws its shape
 * in grid units. detailIcon calls it twice to pair a normal picture with a faded one for disabled
 * controls. The colour is fixed in the pixels, so a changed palette needs a new icon.
 */
#include "app/core/ui/detail_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace hvl {

namespace {

// The lens is centred on (10, 10) with radius 6, so the zoom cases cross their strokes there. Its
// rim reaches about 14.2 on the diagonal, and the handle starts just beyond it.
void drawMagnifier(QPainter& p) {
  p.drawEllipse(QRectF(4, 4, 12, 12));
  p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
}

void drawFrame(QPainter& p) { p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2); }

}  // namespace

QPixmap detailPixmap(DetailIcon kind, const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  // A new pixmap has undefined contents; without this, stray pixels could show behind the lines.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Scales the pen as well: at size 48 the factor is 2 and a 2-unit line becomes 4 pixels wide.
  // The divisor is a double because whole-number division would give 0 for sizes under 24.
  p.scale(size / 24.0, size / 24.0);
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case DetailIcon::back:
      p.drawLine(QPointF(19, 12), QPointF(5, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case DetailIcon::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case DetailIcon::edit:
      p.drawPolygon(QPolygonF({QPointF(4, 20), QPointF(5, 15), QPointF(16, 4), QPointF(20, 8), QPointF(9, 19)}));
      p.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
      break;
    case DetailIcon::star: {
      QPolygonF star;
      for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 == 0 ? 9.5 : 4.2;
        // Starts straight up, as y grows downwards, and turns 36 degrees per point while the
        // radius alternates between tip and notch. Point 0 lands on (12, 3), point 1 near (14.5,
        // 9.1).
        const double angle = -M_PI / 2 + i * M_PI / 5;
        star << QPointF(12 + radius * std::cos(angle), 12.5 + radius * std::sin(angle));
      }
      // The star is filled, so a thinner outline keeps its notches from closing up.
      p.setPen(QPen(colour, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(colour);
      p.drawPolygon(star);
      break;
    }
    case DetailIcon::brokenImage:
      p.drawPolyline(QPolygonF({QPointF(3.5, 13), QPointF(3.5, 4.5), QPointF(20.5, 4.5), QPointF(20.5, 11),
                                QPointF(16, 14), QPointF(12, 10.5), QPointF(8, 14.5), QPointF(3.5, 13)}));
      // Repeats the zigzag of the upper piece 3.5 units lower, which leaves an even tear between
      // the two.
      p.drawPolyline(QPolygonF({QPointF(3.5, 16.5), QPointF(3.5, 19.5), QPointF(20.5, 19.5), QPointF(20.5, 14.5),
                                QPointF(16, 17.5), QPointF(12, 14), QPointF(8, 18)}));
      break;
    case DetailIcon::emptyImage:
      drawFrame(p);
      p.drawEllipse(QRectF(7, 8, 3, 3));
      p.drawPolyline(
          QPolygonF({QPointF(4, 17), QPointF(9, 13), QPointF(12, 15.5), QPointF(15.5, 11.5), QPointF(20, 16)}));
      break;
    case DetailIcon::chevronLeft:
      p.drawPolyline(QPolygonF({QPointF(15, 6), QPointF(9, 12), QPointF(15, 18)}));
      break;
    case DetailIcon::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
      break;
    case DetailIcon::zoomIn:
      drawMagnifier(p);
      p.drawLine(QPointF(10, 7), QPointF(10, 13));
      p.drawLine(QPointF(7, 10), QPointF(13, 10));
      break;
    case DetailIcon::zoomOut:
      drawMagnifier(p);
      p.drawLine(QPointF(7, 10), QPointF(13, 10));
      break;
    case DetailIcon::fitScreen:
      p.drawPolyline(QPolygonF({QPointF(4, 9), QPointF(4, 4), QPointF(9, 4)}));
      p.drawPolyline(QPolygonF({QPointF(15, 4), QPointF(20, 4), QPointF(20, 9)}));
      p.drawPolyline(QPolygonF({QPointF(20, 15), QPointF(20, 20), QPointF(15, 20)}));
      p.drawPolyline(QPolygonF({QPointF(9, 20), QPointF(4, 20), QPointF(4, 15)}));
      p.drawRect(QRectF(8, 8, 8, 8));
      break;
    case DetailIcon::openInBrowser:
      // The outline stops at (11, 4) and (20, 13), leaving the top right corner free for the
      // arrow.
      p.drawPolyline(QPolygonF({QPointF(11, 4), QPointF(4, 4), QPointF(4, 20), QPointF(20, 20), QPointF(20, 13)}));
      p.drawLine(QPointF(11, 13), QPointF(20, 4));
      p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(20, 4), QPointF(20, 10)}));
      break;
    case DetailIcon::notification: {
      QPainterPath bell;
      bell.moveTo(6, 17);
      bell.lineTo(6, 11);
      // Both control points lie at y 4, but the curve itself only rises to 5.75, at x 12.
      bell.cubicTo(6, 4, 18, 4, 18, 11);
      bell.lineTo(18, 17);
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from the right. Starting at
      // 180 and sweeping 180 more draws the lower half, the clapper under the bell.
      p.drawArc(QRectF(10, 17, 4, 4), 180 * 16, 180 * 16);
      break;
    }
  }
  return pixmap;
}

QIcon detailIcon(DetailIcon kind, const QColor& colour, int size) {
  QIcon icon(detailPixmap(kind, colour, size));
  QColor faded = colour;
  // Replaces the colour's own alpha rather than multiplying it, so a half-transparent colour also
  // ends at 0.38.
  faded.setAlphaF(0.38);
  // Supplying the disabled picture keeps Qt from generating its own greyed version.
  icon.addPixmap(detailPixmap(kind, faded, size), QIcon::Disabled);
  return icon;
}

}  // namespace hvl
