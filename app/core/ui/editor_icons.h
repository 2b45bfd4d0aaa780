#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace hvl {

// The line icons of the plant editor, drawn rather than loaded so they look the
// same on every desktop and follow the palette's text colour.
enum class EditorIcon {
  back,
  save,
  remove,  // delete
  starFilled,
  starOutline,
  arrowUp,
  arrowDown,
  globe,
  addPhoto,
  exclude,  // remove from a list
  wand,
  warning,
  brokenImage,
  view,
};

QIcon editorIcon(EditorIcon kind, const QColor& colour, int size = 24);
QPixmap editorPixmap(EditorIcon kind, const QColor& colour, int size);

}  // namespace hvl
