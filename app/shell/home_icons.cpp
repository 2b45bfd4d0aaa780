/*
 * Draws the logo at a requested size, from the packaged image or a fallback, and keeps each result
 * for later calls.
 */
#include "app/shell/home_icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include "app/core/assets.h"
#include "app/ui/icons.h"

namespace hvl {

QPixmap homeLogo(int size) {
  // Read and drawn once per size (each session's screen asks again).
  static QHash<int, QPixmap> made;
  if (auto found = made.constFind(size); found != made.constEnd()) return *found;
  QPixmap source;
  const QString file = QString::fromStdString(assetPath("branding/app_icon.png").string());
  if (QFile::exists(file)) source.load(file);
  QPixmap logo(size, size);
  logo.fill(Qt::transparent);
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  // The corner radius is a fifth of the side, 6.4 pixels at size 32.
  clip.addRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
  p.setClipPath(clip);
  if (!source.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRect(0, 0, size, size), source);
  } else {
    p.fillRect(QRect(0, 0, size, size), QColor(0x3C, 0x70, 0x46));
    // At size 32 the leaf fills 21 pixels from offset 5, leaving 6 on the far side.
    p.drawPixmap(QRect(size / 6, size / 6, size * 2 / 3, size * 2 / 3),
                 ui::iconPixmap(ui::Icon::plant, Qt::white, size));
  }
  p.end();
  // The fallback is kept too, so an image added later is not picked up for this size.
  made.insert(size, logo);
  return logo;
}

}  // namespace hvl
