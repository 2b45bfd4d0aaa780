#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>

class QLabel;
class QPalette;

namespace hvl::ui {

enum class PhotoFit { contain, cover };

// A photograph file read for showing. When `image` is null, `present` tells a
// file that is there but cannot be decoded (named by `type`, e.g. "HEIC")
// from one that cannot be read at all.
struct DecodedPhoto {
  QImage image;
  bool present = false;
  QString type;
};

// Decodes at most `bound` (never scaled up); `cover` crops the middle to fill
// it. Safe on a worker.
DecodedPhoto decodePhoto(const QString& file, QSize bound, PhotoFit fit);

// The file's image type from its first bytes ("JPEG", "PNG", "WebP", "HEIC"...),
// else from its extension; empty when neither tells.
QString photoTypeName(const QString& file);

// What stands in for a photograph that cannot be shown.
QString photoPlaceholderText(const DecodedPhoto& photo);

// A framed placeholder of `box` that names the type, for a decodable-looking
// file Qt cannot show; never the broken-image icon, which means "missing".
QPixmap photoPlaceholder(const QString& type, QSize box, const QPalette& palette, qreal ratio = 1.0);

// Shows the photograph (already fitted to `box` times the label's pixel
// ratio) or what stands in for it, and sets the label's "broken" property.
void showPhoto(QLabel* label, const DecodedPhoto& photo, QSize box);

// Decodes on a worker, then showPhoto; `settled` runs after either outcome
// while the label still exists.
void loadPhoto(QLabel* label, const QString& file, QSize box, PhotoFit fit,
               std::function<void(bool shown)> settled = {});

// The name filter for a picker: only the given extensions Qt can decode here.
QString pickableImageFilter(const QStringList& extensions);

}  // namespace hvl::ui
