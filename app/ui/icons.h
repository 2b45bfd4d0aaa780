#pragma once

#include <QColor>
#include <QIcon>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>

#include <functional>

class QAbstractButton;
class QLabel;
class QPainter;
class QWidget;

namespace hvl::ui {

// The application's small line icons, drawn rather than loaded so they look
// the same on every desktop and follow the palette's text colour.
enum class Icon {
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
  save,
  remove,
  starFilled,
  starOutline,
  arrowUp,
  arrowDown,
  globe,
  addPhoto,
  exclude,
  wand,
  warning,
  view,
};

QPixmap iconPixmap(Icon kind, const QColor& colour, int size);
// The icon at 1x and 2x, with a faded form for disabled controls.
QIcon icon(Icon kind, const QColor& colour, int size = 24);

// A transparent `size` px square on a 24-unit grid with the icons' 2-unit
// round pen in `colour`, painted by `draw`: every drawn icon starts so.
// The icon in the widget's own `role` colour, drawn again whenever the
// widget's palette changes (a theme or accent switch), so it never keeps the
// colour of the theme it was first drawn in.
void setThemedIcon(QAbstractButton* button, Icon kind, QPalette::ColorRole role = QPalette::ButtonText, int size = 24);
void setThemedPixmap(QLabel* label, Icon kind, QPalette::ColorRole role, int size);
// The same for an icon action at the edge of a text field.
QAction* addThemedAction(QLineEdit* field, Icon kind, QPalette::ColorRole role, QLineEdit::ActionPosition position);
// What those two build on: `draw` runs now and after every palette change of
// `widget`; a later call replaces it, an empty one stops it.
void redrawOnPaletteChange(QWidget* widget, std::function<void(QWidget*)> draw);

QPixmap drawnIcon(const QColor& colour, int size, const std::function<void(QPainter&)>& draw);

}  // namespace hvl::ui
