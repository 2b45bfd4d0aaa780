#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace hvl {

// Line icons of the detail view and the photograph viewer, drawn in the
// palette's colours so they match the home screen's own icons.
enum class DetailIcon {
  back,
  close,
  edit,
  star,
  brokenImage,
  emptyImage,
  chevronLeft,
  chevronRight,
  zoomIn,
  zoomOut,
  fitScreen,
  openInBrowser,
  notification,
};

QPixmap detailPixmap(DetailIcon kind, const QColor& colour, int size);
QIcon detailIcon(DetailIcon kind, const QColor& colour, int size = 24);

}  // namespace hvl
