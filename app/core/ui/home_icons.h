#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace hvl {

// The small line icons of the home screen, drawn rather than loaded, so they
// look the same on every desktop and follow the palette's text colour.
enum class HomeIcon {
  back,
  lockOpen,
  lockClosed,
  logout,
  notification,
  plus,
  search,
  chevron,
  plant,
  books,
  identify,
  quiz,
  gear,
};

QIcon homeIcon(HomeIcon kind, const QColor& colour, int size = 24);
QPixmap homePixmap(HomeIcon kind, const QColor& colour, int size);
// The square application logo with rounded corners.
QPixmap homeLogo(int size);

}  // namespace hvl
