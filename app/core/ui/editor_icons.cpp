/*
 * Draws each icon as strokes on a 24 by 24 grid that is scaled to the requested pixel size.
 * editorPixmap() sets up the painter and picks the shape, with star() and camera() supplying
 * outlines that are shared or longer. editorIcon() calls it twice, once in full colour and once
 * faded for the disabled state.
 */
#include "app/core/ui/editor_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace hvl {

namespace {

QPolygonF star(double cx, double cy, double outer, double inner) {
  QPolygonF points;
  for (int i = 0; i < 10; ++i) {
    // Ten points sit 36 degrees apart, starting at -90 degrees, which is straight up because y
    // grows downwards. Even points lie on the outer radius and odd ones on the inner: point 0 is
    // the top tip, point 1 the first notch at -54 degrees.
    const double angle = -M_PI / 2 + i * M_PI / 5;
    const double r = i % 2 == 0 ? outer : inner;
    points << QPointF(cx + r * std::cos(angle), cy + r * std::sin(angle));
  }
  return points;
}

void camera(QPainter& p) {
  QPainterPath body;
  body.moveTo(3, 8);
  body.lineTo(7, 8);
  body.lineTo(9, 5);
  body.lineTo(15, 5);
  body.lineTo(17, 8);
  body.lineTo(21, 8);
  body.lineTo(21, 19);
  body.lineTo(3, 19);
  body.closeSubpath();
  p.drawPath(body);
  p.drawEllipse(QPointF(12, 13), 3.5, 3.5);
}

}  // namespace

QPixmap editorPixmap(EditorIcon kind, const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  // A new pixmap has undefined contents, so it is cleared before the painter opens on it.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The pen is scaled along with the coordinates: at size 48 the factor is 2, and the pen of width
  // 2 draws 4 pixels wide.
  p.scale(size / 24.0, size / 24.0);
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case EditorIcon::back:
      p.drawLine(QPointF(19, 12), QPointF(5, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case EditorIcon::save:
      p.drawPolygon(QPolygonF({QPointF(4, 4), QPointF(17, 4), QPointF(20, 7), QPointF(20, 20), QPointF(4, 20)}));
      p.drawRect(QRectF(8, 4, 7, 5));
      p.drawRect(QRectF(7, 13, 10, 7));
      break;
    case EditorIcon::remove:
      p.drawLine(QPointF(4, 6), QPointF(20, 6));
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(9, 3.5), QPointF(15, 3.5), QPointF(15, 6)}));
      p.drawPolygon(QPolygonF({QPointF(6, 6), QPointF(7, 21), QPointF(17, 21), QPointF(18, 6)}));
      p.drawLine(QPointF(10, 10), QPointF(10, 17));
      p.drawLine(QPointF(14, 10), QPointF(14, 17));
      break;
    case EditorIcon::starFilled:
      // The brush is what separates this star from the outlined one; both use the same points and
      // pen, so toggling between them does not shift the shape.
      p.setBrush(colour);
      p.drawPolygon(star(12, 12.5, 9.5, 4));
      break;
    case EditorIcon::starOutline:
      p.drawPolygon(star(12, 12.5, 9.5, 4));
      break;
    case EditorIcon::arrowUp:
      p.drawLine(QPointF(12, 20), QPointF(12, 5));
      p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(12, 5), QPointF(18, 11)}));
      break;
    case EditorIcon::arrowDown:
      p.drawLine(QPointF(12, 4), QPointF(12, 19));
      p.drawPolyline(QPolygonF({QPointF(6, 13), QPointF(12, 19), QPointF(18, 13)}));
      break;
    case EditorIcon::globe:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawEllipse(QPointF(12, 12), 4, 9);
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
      p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
      break;
    case EditorIcon::addPhoto:
      camera(p);
      // The plus sign is centred on (19, 4), in the free corner above the camera's right shoulder.
      p.drawLine(QPointF(19, 1.5), QPointF(19, 6.5));
      p.drawLine(QPointF(16.5, 4), QPointF(21.5, 4));
      break;
    case EditorIcon::exclude:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
      break;
    case EditorIcon::wand:
      p.drawLine(QPointF(4, 20), QPointF(15, 9));
      p.drawLine(QPointF(13, 7), QPointF(17, 11));
      p.drawLine(QPointF(18, 2.5), QPointF(18, 6.5));
      p.drawLine(QPointF(16, 4.5), QPointF(20, 4.5));
      p.drawLine(QPointF(9, 3), QPointF(9, 6));
      p.drawLine(QPointF(7.5, 4.5), QPointF(10.5, 4.5));
      p.drawLine(QPointF(20, 12), QPointF(20, 15));
      p.drawLine(QPointF(18.5, 13.5), QPointF(21.5, 13.5));
      break;
    case EditorIcon::warning:
      p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(22, 20), QPointF(2, 20)}));
      p.drawLine(QPointF(12, 9), QPointF(12, 14));
      // With a round cap a single point becomes a dot as wide as the pen, two grid units.
      p.drawPoint(QPointF(12, 17));
      break;
    case EditorIcon::brokenImage:
      p.drawPolyline(QPolygonF({QPointF(11, 3), QPointF(3, 3), QPointF(3, 21), QPointF(9, 21)}));
      p.drawPolyline(QPolygonF({QPointF(15, 21), QPointF(21, 21), QPointF(21, 3), QPointF(15, 3)}));
      // The two zigzags join the open ends of the half frames above. At each corner they are at
      // least four units apart, which reads as a tear.
      p.drawPolyline(QPolygonF({QPointF(11, 3), QPointF(13, 8), QPointF(10, 12), QPointF(14, 16), QPointF(9, 21)}));
      p.drawPolyline(QPolygonF({QPointF(15, 3), QPointF(17, 8), QPointF(14, 12), QPointF(18, 16), QPointF(15, 21)}));
      break;
    case EditorIcon::view:
      p.drawEllipse(QPointF(12, 12), 3, 3);
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This one
      // runs from 20 to 160 degrees over the top, the next from 200 to 340 degrees along the
      // bottom.
      p.drawArc(QRectF(2, 5, 20, 16), 20 * 16, 140 * 16);
      p.drawArc(QRectF(2, 3, 20, 16), 200 * 16, 140 * 16);
      break;
  }
  return pixmap;
}

QIcon editorIcon(EditorIcon kind, const QColor& colour, int size) {
  QIcon icon;
  icon.addPixmap(editorPixmap(kind, colour, size));
  QColor faded = colour;
  // This replaces the colour's alpha instead of multiplying it, so a colour that was already
  // translucent also ends at 0.38.
  faded.setAlphaF(0.38);
  icon.addPixmap(editorPixmap(kind, faded, size), QIcon::Disabled);
  return icon;
}

}  // namespace hvl
