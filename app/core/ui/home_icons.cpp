/*
 * Draws each icon as strokes on a transparent pixmap, and builds the application logo from an
 * image asset or, failing that, from a drawn icon. homePixmap does the drawing; homeIcon calls it
 * at two sizes to fill one QIcon, and homeLogo calls it for the fallback picture. No state is kept
 * between calls, so a change of colour or size means drawing again.
 */
#include "app/core/ui/home_icons.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QPainterPath>

#include "app/core/assets.h"

namespace hvl {

QPixmap homePixmap(HomeIcon kind, const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes below use a 24 by 24 grid whatever the size asked for. At size 48 the factor is 2,
  // so the 2-unit pen comes out 4 pixels wide.
  p.scale(size / 24.0, size / 24.0);
  QPen pen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case HomeIcon::back:
      p.drawLine(QPointF(19, 12), QPointF(5, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case HomeIcon::lockOpen:
    case HomeIcon::lockClosed: {
      p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
      QPainterPath shackle;
      shackle.moveTo(8, 11);
      shackle.lineTo(8, 7.5);
      // Starts at the left, (8, 7.5), and sweeps clockwise over the top to (16, 7.5); arcTo takes
      // whole degrees. The closed lock then runs down to the body at y 11, while the open one
      // stops above it.
      shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
      if (kind == HomeIcon::lockClosed)
        shackle.lineTo(16, 11);
      else
        shackle.lineTo(16, 6.5);
      p.drawPath(shackle);
      p.drawPoint(QPointF(12, 16));
      break;
    }
    case HomeIcon::logout:
      p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(5, 4), QPointF(5, 20), QPointF(10, 20)}));
      p.drawLine(QPointF(10, 12), QPointF(20, 12));
      p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
      break;
    case HomeIcon::notification: {
      QPainterPath bell;
      bell.moveTo(6, 17);
      bell.lineTo(6, 11);
      bell.cubicTo(6, 4, 18, 4, 18, 11);
      bell.lineTo(18, 17);
      bell.closeSubpath();
      p.drawPath(bell);
      p.drawLine(QPointF(4, 17), QPointF(20, 17));
      // drawArc counts in sixteenths of a degree, unlike arcTo, hence the factor 16. This is the
      // lower half of the circle.
      p.drawArc(QRectF(10, 17, 4, 4), 180 * 16, 180 * 16);
      break;
    }
    case HomeIcon::plus:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case HomeIcon::search:
      p.drawEllipse(QRectF(4, 4, 11, 11));
      p.drawLine(QPointF(13.5, 13.5), QPointF(20, 20));
      break;
    case HomeIcon::chevron:
      p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
      break;
    case HomeIcon::plant: {
      p.drawLine(QPointF(12, 21), QPointF(12, 9));
      QPainterPath left;
      left.moveTo(12, 14);
      left.cubicTo(6, 14, 4, 9, 4, 6);
      left.cubicTo(8, 6, 12, 8, 12, 14);
      QPainterPath right;
      right.moveTo(12, 10);
      right.cubicTo(12, 5, 16, 3, 20, 3);
      right.cubicTo(20, 7, 17, 10, 12, 10);
      p.drawPath(left);
      p.drawPath(right);
      break;
    }
    case HomeIcon::books:
      p.drawRect(QRectF(4, 5, 4, 15));
      p.drawRect(QRectF(9, 3, 4, 17));
      // The saved state confines the shift and tilt to the third book.
      p.save();
      p.translate(15, 5.5);
      p.rotate(-12);
      p.drawRect(QRectF(0, 0, 4, 15));
      p.restore();
      break;
    case HomeIcon::identify:
      p.drawEllipse(QRectF(3, 3, 14, 14));
      p.drawLine(QPointF(3, 10), QPointF(17, 10));
      p.drawEllipse(QRectF(7, 3, 6, 14));
      p.drawLine(QPointF(15.5, 15.5), QPointF(21, 21));
      break;
    case HomeIcon::quiz:
      p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
      // Runs clockwise from 150 to -90 degrees, ending at (12, 12), where the stem begins.
      p.drawArc(QRectF(9, 6, 6, 6), 150 * 16, -240 * 16);
      p.drawLine(QPointF(12, 12), QPointF(12, 14));
      p.drawPoint(QPointF(12, 17.5));
      break;
    case HomeIcon::gear: {
      p.drawEllipse(QRectF(9, 9, 6, 6));
      for (int i = 0; i < 8; ++i) {
        // Without the restore, each turn's shift and rotation would add to the last. The teeth
        // start 5.5 units from the centre, on the ring drawn after the loop.
        p.save();
        p.translate(12, 12);
        p.rotate(i * 45);
        p.drawLine(QPointF(0, -5.5), QPointF(0, -9));
        p.restore();
      }
      p.drawEllipse(QRectF(6.5, 6.5, 11, 11));
      break;
    }
  }
  return pixmap;
}

QIcon homeIcon(HomeIcon kind, const QColor& colour, int size) {
  QIcon icon;
  icon.addPixmap(homePixmap(kind, colour, size));
  // The double-size copy gives QIcon a sharper source on high-density screens.
  icon.addPixmap(homePixmap(kind, colour, size * 2));
  return icon;
}

QPixmap homeLogo(int size) {
  QPixmap source;
  const QString file = QString::fromStdString(assetPath("branding/app_icon.png").string());
  // A missing or unreadable file leaves the pixmap null, which selects the drawn fallback below.
  if (QFile::exists(file)) source.load(file);
  QPixmap logo(size, size);
  logo.fill(Qt::transparent);
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
  p.setClipPath(clip);
  if (!source.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRect(0, 0, size, size), source);
  } else {
    p.fillRect(QRect(0, 0, size, size), QColor(0x3C, 0x70, 0x46));
    // Insets the white plant by a sixth on each side: at size 96 it fills 64 pixels from offset
    // 16.
    p.drawPixmap(QRect(size / 6, size / 6, size * 2 / 3, size * 2 / 3), homePixmap(HomeIcon::plant, Qt::white, size));
  }
  return logo;
}

}  // namespace hvl
