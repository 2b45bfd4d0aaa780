#include "app/ui/photo.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPointer>

#include <algorithm>

#include "app/ui/background.h"
#include "app/ui/icons.h"

namespace hvl::ui {

namespace {

// Compares the first bytes with known signatures. mid() beyond the end gives a shorter or empty
// array, so a very short file fails the tests instead of reading out of range.
QString sniffedType(const QByteArray& head) {
  auto at = [&](int offset, const char* text) { return head.mid(offset, int(qstrlen(text))) == text; };
  if (head.startsWith("\xFF\xD8\xFF")) return QStringLiteral("JPEG");
  if (head.startsWith("\x89PNG\r\n\x1A\n")) return QStringLiteral("PNG");
  if (at(0, "RIFF") && at(8, "WEBP")) return QStringLiteral("WebP");
  if (at(0, "GIF8")) return QStringLiteral("GIF");
  if (at(0, "BM")) return QStringLiteral("BMP");
  // The lengths are given because these signatures contain a zero byte, which would end an
  // ordinary C string early.
  if (head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4))) return QStringLiteral("TIFF");
  // This container format has "ftyp" at byte 4 and its four-letter brand at byte 8; the brand
  // tells AVIF from HEIC.
  if (at(4, "ftyp")) {
    const QByteArray brand = head.mid(8, 4);
    if (brand == "avif" || brand == "avis") return QStringLiteral("AVIF");
    for (const char* heif : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (brand == heif) return QStringLiteral("HEIC");
  }
  return {};
}

}  // namespace

QString photoTypeName(const QString& file) {
  QFile input(file);
  if (input.open(QIODevice::ReadOnly)) {
    // The furthest signature test ends at byte 12, so 32 bytes are enough.
    const QString sniffed = sniffedType(input.read(32));
    if (!sniffed.isEmpty()) return sniffed;
  }
  const QString suffix = QFileInfo(file).suffix();
  // Only a short ASCII suffix counts as a type name, since it ends up in the placeholder text:
  // "scan.tga" gives "TGA", while an eight-letter suffix gives an empty name.
  const bool plain = !suffix.isEmpty() && suffix.size() <= 5 && std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
    return c.isLetterOrNumber() && c.unicode() < 128;
  });
  if (!plain) return {};
  const QString upper = suffix.toUpper();
  if (upper == QLatin1String("JPG")) return QStringLiteral("JPEG");
  if (upper == QLatin1String("WEBP")) return QStringLiteral("WebP");
  if (upper == QLatin1String("HEIF")) return QStringLiteral("HEIC");
  return upper;
}

DecodedPhoto decodePhoto(const QString& file, QSize bound, PhotoFit fit) {
  DecodedPhoto photo;
  const QFileInfo info(file);
  photo.present = info.isFile() && info.isReadable();
  if (!photo.present) return photo;
  const bool cover = fit == PhotoFit::cover;
  QImageReader reader(file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (size.isValid() && !size.isEmpty() && bound.isValid() && !bound.isEmpty()) {
    const double sx = double(bound.width()) / size.width();
    const double sy = double(bound.height()) / size.height();
    // The smaller factor fits the whole picture inside the bound, the larger one fills it. For
    // 4000 by 3000 pixels in 400 by 400 the factors are 0.1 and 0.133: contain decodes at 400 by
    // 300, cover at 533 by 400.
    const double scale = cover ? std::max(sx, sy) : std::min(sx, sy);
    // Never scaled up: the view does that with the pixels it has.
    if (scale < 1.0)
      reader.setScaledSize(
          QSize(std::max(1, int(size.width() * scale + 0.5)), std::max(1, int(size.height() * scale + 0.5))));
  }
  QImage image = reader.read();
  if (image.isNull()) {
    // The type is looked up only after a failed decode, so a photo with an image has an empty
    // type.
    photo.type = photoTypeName(file);
    return photo;
  }
  if (cover && bound.isValid() && !bound.isEmpty()) {
    // Cuts the surplus evenly from both sides: 533 by 400 in a 400 by 400 bound is copied from x =
    // 66. boundedTo() keeps the crop within an image smaller than the bound.
    const QSize crop = image.size().boundedTo(bound);
    image = image.copy((image.width() - crop.width()) / 2, (image.height() - crop.height()) / 2, crop.width(),
                       crop.height());
  }
  photo.image = std::move(image);
  return photo;
}

QString photoPlaceholderText(const DecodedPhoto& photo) {
  if (!photo.present) return QStringLiteral("Photograph unavailable");
  if (photo.type.isEmpty()) return QStringLiteral("This image cannot be shown here");
  return photo.type + QStringLiteral(" image — cannot be shown here");
}

QPixmap photoPlaceholder(const QString& type, QSize box, const QPalette& palette, qreal ratio) {
  // The minimum keeps the text area positive: 16 less the frame's 1 and the padding's 8 leaves 7.
  box = box.expandedTo(QSize(16, 16));
  // The pixmap is sized in device pixels, but once the ratio is set the painter works in logical
  // ones: a 100 by 80 box at ratio 2 is 200 by 160 pixels, drawn with box coordinates.
  QPixmap pixmap(box * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = palette.color(QPalette::PlaceholderText);
  QColor fill = palette.color(QPalette::Base);
  painter.setPen(QPen(ink, 1, Qt::DashLine));
  painter.setBrush(fill);
  // The half-pixel inset keeps the one-pixel outline inside the pixmap instead of cutting off half
  // of it.
  const QRectF frame = QRectF(QPointF(0, 0), QSizeF(box)).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(frame, 6, 6);

  const QString sentence = (type.isEmpty() ? QStringLiteral("Image") : type + QStringLiteral(" image")) +
                           QStringLiteral(" — cannot be shown here");
  const QRectF inside = frame.adjusted(4, 4, -4, -4);
  painter.setPen(palette.color(QPalette::Text));
  QFont font = painter.font();
  // The whole sentence where it fits; in a small thumbnail the type alone,
  // bold, with "not shown" beneath when there is room.
  for (int px = 12; px >= 8; --px) {
    font.setPixelSize(px);
    // The returned rectangle grows past `inside` when the wrapped sentence does not fit, which is
    // what the comparison below detects.
    const QRectF need = QFontMetricsF(font).boundingRect(inside, Qt::TextWordWrap | Qt::AlignCenter, sentence);
    if (need.height() <= inside.height() && need.width() <= inside.width()) {
      painter.setFont(font);
      painter.drawText(inside, Qt::TextWordWrap | Qt::AlignCenter, sentence);
      return pixmap;
    }
  }
  const QString name = type.isEmpty() ? QStringLiteral("Image") : type;
  font.setBold(true);
  // A third of the height, held between 7 and 12: an area 27 high gives a 9 pixel name and a 7
  // pixel note.
  font.setPixelSize(std::clamp(int(inside.height() / 3), 7, 12));
  const QFontMetricsF metrics(font);
  QFont small = font;
  small.setBold(false);
  small.setPixelSize(std::max(7, font.pixelSize() - 2));
  const QString note = QStringLiteral("not shown");
  const bool both = metrics.height() + QFontMetricsF(small).height() <= inside.height() &&
                    QFontMetricsF(small).horizontalAdvance(note) <= inside.width();
  painter.setFont(font);
  const QString shown = metrics.elidedText(name, Qt::ElideRight, inside.width());
  if (!both) {
    painter.drawText(inside, Qt::AlignCenter, shown);
    return pixmap;
  }
  // The two halves meet at the middle; the name sits at the bottom of the upper one and the note
  // at the top of the lower one, so they stay together.
  QRectF top = inside;
  top.setBottom(inside.center().y());
  QRectF bottom = inside;
  bottom.setTop(inside.center().y());
  painter.drawText(top, Qt::AlignHCenter | Qt::AlignBottom, shown);
  painter.setFont(small);
  painter.setPen(ink);
  painter.drawText(bottom, Qt::AlignHCenter | Qt::AlignTop, note);
  return pixmap;
}

void showPhoto(QLabel* label, const DecodedPhoto& photo, QSize box) {
  if (!photo.image.isNull()) {
    // An empty function goes where the placeholder branch passes its redraw, because a
    // photograph's pixels do not depend on the palette.
    redrawOnPaletteChange(label, {});
    QPixmap pixmap = QPixmap::fromImage(photo.image);
    pixmap.setDevicePixelRatio(label->devicePixelRatioF());
    label->setPixmap(pixmap);
    label->setToolTip(QString());
    label->setProperty("broken", false);
    label->setProperty("placeholderType", QVariant());
    return;
  }
  const QString text = photoPlaceholderText(photo);
  label->setToolTip(text);
  label->setAccessibleDescription(text);
  label->setProperty("broken", true);
  label->setProperty("placeholderType", photo.present ? QVariant(photo.type) : QVariant());
  // Drawn from the palette, so drawn again when the theme changes.
  const bool present = photo.present;
  const QString type = photo.type;
  // The pixmap is set only inside this function. It captures copies of the values, not the photo
  // reference, because it can run again long after this call has returned.
  redrawOnPaletteChange(label, [present, type, box](QWidget* widget) {
    auto* shown = static_cast<QLabel*>(widget);
    if (present) {
      shown->setPixmap(photoPlaceholder(type, box, shown->palette(), shown->devicePixelRatioF()));
      return;
    }
    // Half the shorter side, at least 16: a 120 by 80 box gets a 40 pixel icon.
    const int side = std::max(16, std::min(box.width(), box.height()) / 2);
    shown->setPixmap(iconPixmap(Icon::brokenImage, shown->palette().color(QPalette::PlaceholderText), side));
  });
}

void loadPhoto(QLabel* label, const QString& file, QSize box, PhotoFit fit, std::function<void(bool)> settled) {
  // The label may be destroyed while the file is being decoded; the guard then turns null, and
  // neither showPhoto() nor `settled` runs.
  QPointer<QLabel> guard(label);
  // The label's pixel ratio is read here, before the work is handed over, so the decoding function
  // captures plain values and never touches the widget.
  const QSize bound = box * label->devicePixelRatioF();
  auto show = [guard, box, settled](const DecodedPhoto& photo) {
    if (!guard) return;
    showPhoto(guard, photo, box);
    if (settled) settled(!photo.image.isNull());
  };
  // An empty name needs no decoding, so `settled` runs before this function returns; callers must
  // be ready for that.
  if (file.isEmpty()) return show(DecodedPhoto{});
  // A decode that throws ends as an absent photo, so it gets the missing-image icon and
  // `settled(false)`.
  Background::run(
      label, [file, bound, fit] { return decodePhoto(file, bound, fit); }, show,
      [show](std::exception_ptr) { show(DecodedPhoto{}); });
}

QString pickableImageFilter(const QStringList& extensions) {
  const QList<QByteArray> readable = QImageReader::supportedImageFormats();
  QStringList patterns;
  for (const QString& extension : extensions)
    if (readable.contains(extension.toLower().toLatin1())) patterns << QStringLiteral("*.") + extension.toLower();
  return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

}  // namespace hvl::ui
