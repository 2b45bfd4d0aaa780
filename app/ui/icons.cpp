/*
 * Draws the icons as strokes on a 24-unit grid and keeps them in the colour of the widget that
 * shows them. A themed setter registers a draw function through redrawOnPaletteChange, which runs
 * it at once and again on each palette change. That function asks icon or iconPixmap for the
 * picture in the current colour; both look in a static cache first, and a miss goes through
 * drawIcon to drawnIcon, which prepares the painter. The caches have no lock, so calls must stay
 * on the UI thread.
 */
#include "app/ui/icons.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace hvl::ui {
namespace {

// The lens has its centre at (10, 10) and a radius of 6, so the zoom signs are drawn around that
// point. The handle starts about 6.4 units from the centre, where its round cap overlaps the rim.
void drawMagnifier(QPainter& p) {
  p.drawEllipse(QRectF(4, 4, 12, 12));
  p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
}

void drawFrame(QPainter& p) { p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2); }

// Ten corners, 36 degrees apart, alternate between the outer and inner radius. The first angle is
// -90 degrees, which points up because y grows downwards: star(12, 12.5, 9.5, 4) starts at (12, 3)
// and goes on to about (14.35, 9.26).
QPolygonF star(double cx, double cy, double outer, double inner) {
  QPolygonF points;
  for (int i = 0; i < 10; ++i) {
    const double angle = -M_PI / 2 + i * M_PI / 5;
    const double r = i % 2 == 0 ? outer : inner;
    points << QPointF(cx + r * std::cos(angle), cy + r * std::sin(angle));
  }
  return points;
}

// The top edge rises from y 8 to y 5 in the middle; the lower right shoulder leaves the corner
// above it for the plus of addPhoto.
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

namespace {

QPixmap drawIcon(Icon kind, const QColor& colour, int size);

// Drawn once per kind, colour and size: a list redraw asks for the same few
// icons for every row. QPixmap and QIcon are shared copies, and both are
// made on the UI thread only.
QString cacheKey(Icon kind, const QColor& colour, int size) {
  // Opaque black at 24 px for the first kind gives "0/ff000000/24". The alpha is part of the key,
  // so a faded colour never gets the pixmap of the full one.
  return QString::number(int(kind)) + QLatin1Char('/') + QString::number(colour.rgba(), 16) + QLatin1Char('/') +
         QString::number(size);
}

}  // namespace

// `size` is in real pixels, and each combination asked for stays in the cache until the program
// ends.
QPixmap iconPixmap(Icon kind, const QColor& colour, int size) {
  static QHash<QString, QPixmap> drawn;
  const QString key = cacheKey(kind, colour, size);
  auto found = drawn.constFind(key);
  if (found != drawn.constEnd()) return *found;
  QPixmap pixmap = drawIcon(kind, colour, size);
  drawn.insert(key, pixmap);
  return pixmap;
}

namespace {

// Coordinates are grid units with y growing downwards, and the pen and empty brush come from
// drawnIcon. A case may change the painter without restoring it, since each pixmap has its own.
// The switch has no default: a new Icon without a case here would come out fully transparent.
QPixmap drawIcon(Icon kind, const QColor& colour, int size) {
  return drawnIcon(colour, size, [&](QPainter& p) {
    switch (kind) {
      case Icon::back:
        p.drawLine(QPointF(19, 12), QPointF(5, 12));
        p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
        break;
      case Icon::lockClosed: {
        // Closed: a solid body with the keyhole cut out, the shackle seated in it.
        QPainterPath shackle;
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 7.5);
        // Angles are in degrees, counterclockwise from three o'clock. Starting at 180 puts the arc
        // on (8, 7.5), where the line ended, and the negative sweep takes it over the top to (16,
        // 7.5).
        shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
        shackle.lineTo(16, 11);
        p.drawPath(shackle);
        // Set only after the shackle is drawn, because a brush would fill that open path too.
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
        // Clear mode erases to transparent, so the background shows through the keyhole whatever
        // the brush colour. The pen is off so that its width does not enlarge the hole.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(12, 15), 1.6, 1.6);
        p.drawRect(QRectF(11.3, 15, 1.4, 3));
        break;
      }
      case Icon::lockOpen: {
        // Open: a hollow body, the shackle lifted and swung out to the right
        // with its free leg hanging outside the body.
        p.drawRoundedRect(QRectF(3, 12, 14, 9), 2, 2);
        QPainterPath shackle;
        shackle.moveTo(10, 12);
        shackle.lineTo(10, 6);
        shackle.arcTo(QRectF(10, 2, 9, 8), 180, -180);
        // The free leg ends at y 9, three units above the body, and at x 19 it lies beyond the
        // body's right edge at 17.
        shackle.lineTo(19, 9);
        p.drawPath(shackle);
        p.drawLine(QPointF(10, 15), QPointF(10, 17.5));
        break;
      }
      case Icon::logout:
        p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(5, 4), QPointF(5, 20), QPointF(10, 20)}));
        p.drawLine(QPointF(10, 12), QPointF(20, 12));
        p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
        break;
      case Icon::notification: {
        QPainterPath bell;
        bell.moveTo(6, 17);
        bell.lineTo(6, 11);
        // The control points at y 4 pull the curve up without being reached: the dome's top is at
        // y 5.75.
        bell.cubicTo(6, 4, 18, 4, 18, 11);
        bell.lineTo(18, 17);
        bell.closeSubpath();
        p.drawPath(bell);
        p.drawLine(QPointF(4, 17), QPointF(20, 17));
        // drawArc counts in sixteenths of a degree, unlike arcTo. From the left, a positive half
        // turn runs through the bottom, so the clapper hangs under the rim.
        p.drawArc(QRectF(10, 17, 4, 4), 180 * 16, 180 * 16);
        break;
      }
      case Icon::plus:
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
      case Icon::search:
        p.drawEllipse(QRectF(4, 4, 11, 11));
        p.drawLine(QPointF(13.5, 13.5), QPointF(20, 20));
        break;
      case Icon::chevron:
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
        break;
      case Icon::plant: {
        p.drawLine(QPointF(12, 21), QPointF(12, 9));
        QPainterPath left;
        left.moveTo(12, 14);
        // Each leaf is two curves, from the stem to the tip and back to the same point, which
        // closes the shape. The right leaf leaves the stem four units higher than the left one.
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
      case Icon::books:
        p.drawRect(QRectF(4, 5, 4, 15));
        p.drawRect(QRectF(9, 3, 4, 17));
        p.save();
        // Moving the origin first makes the book turn about its own top left corner. The foot
        // swings right to about (18.1, 20.2), so the book leans towards the other two.
        p.translate(15, 5.5);
        p.rotate(-12);
        p.drawRect(QRectF(0, 0, 4, 15));
        p.restore();
        break;
      case Icon::identify:
        p.drawEllipse(QRectF(3, 3, 14, 14));
        p.drawLine(QPointF(3, 10), QPointF(17, 10));
        p.drawEllipse(QRectF(7, 3, 6, 14));
        p.drawLine(QPointF(15.5, 15.5), QPointF(21, 21));
        break;
      case Icon::quiz:
        p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
        // The hook of the question mark runs clockwise from 150 degrees over the top to the lowest
        // point of its circle, (12, 12), where the stem begins.
        p.drawArc(QRectF(9, 6, 6, 6), 150 * 16, -240 * 16);
        p.drawLine(QPointF(12, 12), QPointF(12, 14));
        // With the round pen a point becomes a dot two units wide.
        p.drawPoint(QPointF(12, 17.5));
        break;
      case Icon::gear: {
        p.drawEllipse(QRectF(9, 9, 6, 6));
        // Each tooth is the same upward line, turned by a further 45 degrees about the centre. The
        // restore keeps the turns from adding up, and the teeth start at radius 5.5, on the ring
        // drawn below.
        for (int i = 0; i < 8; ++i) {
          p.save();
          p.translate(12, 12);
          p.rotate(i * 45);
          p.drawLine(QPointF(0, -5.5), QPointF(0, -9));
          p.restore();
        }
        p.drawEllipse(QRectF(6.5, 6.5, 11, 11));
        break;
      }
      case Icon::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
      case Icon::edit:
        p.drawPolygon(QPolygonF({QPointF(4, 20), QPointF(5, 15), QPointF(16, 4), QPointF(20, 8), QPointF(9, 19)}));
        p.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
        break;
      case Icon::star: {
        // This local polygon hides the star function inside the case; its inner radius is 4.2
        // instead of 4.
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
          const double radius = i % 2 == 0 ? 9.5 : 4.2;
          const double angle = -M_PI / 2 + i * M_PI / 5;
          star << QPointF(12 + radius * std::cos(angle), 12.5 + radius * std::sin(angle));
        }
        // The thinner pen adds half a unit around the filled shape where the usual one would add a
        // whole unit.
        p.setPen(QPen(colour, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(colour);
        p.drawPolygon(star);
        break;
      }
      case Icon::brokenImage:
        p.drawPolyline(QPolygonF({QPointF(3.5, 13), QPointF(3.5, 4.5), QPointF(20.5, 4.5), QPointF(20.5, 11),
                                  QPointF(16, 14), QPointF(12, 10.5), QPointF(8, 14.5), QPointF(3.5, 13)}));
        // The torn edge repeats the upper piece's zigzag 3.5 units lower, which leaves a gap of
        // about 1.5 units between the two strokes.
        p.drawPolyline(QPolygonF({QPointF(3.5, 16.5), QPointF(3.5, 19.5), QPointF(20.5, 19.5), QPointF(20.5, 14.5),
                                  QPointF(16, 17.5), QPointF(12, 14), QPointF(8, 18)}));
        break;
      case Icon::emptyImage:
        drawFrame(p);
        p.drawEllipse(QRectF(7, 8, 3, 3));
        p.drawPolyline(
            QPolygonF({QPointF(4, 17), QPointF(9, 13), QPointF(12, 15.5), QPointF(15.5, 11.5), QPointF(20, 16)}));
        break;
      case Icon::chevronLeft:
        p.drawPolyline(QPolygonF({QPointF(15, 6), QPointF(9, 12), QPointF(15, 18)}));
        break;
      case Icon::chevronRight:
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
        break;
      case Icon::zoomIn:
        drawMagnifier(p);
        p.drawLine(QPointF(10, 7), QPointF(10, 13));
        p.drawLine(QPointF(7, 10), QPointF(13, 10));
        break;
      case Icon::zoomOut:
        drawMagnifier(p);
        p.drawLine(QPointF(7, 10), QPointF(13, 10));
        break;
      case Icon::fitScreen:
        p.drawPolyline(QPolygonF({QPointF(4, 9), QPointF(4, 4), QPointF(9, 4)}));
        p.drawPolyline(QPolygonF({QPointF(15, 4), QPointF(20, 4), QPointF(20, 9)}));
        p.drawPolyline(QPolygonF({QPointF(20, 15), QPointF(20, 20), QPointF(15, 20)}));
        p.drawPolyline(QPolygonF({QPointF(9, 20), QPointF(4, 20), QPointF(4, 15)}));
        p.drawRect(QRectF(8, 8, 8, 8));
        break;
      case Icon::openInBrowser:
        // The frame stays open at the top right, where the arrow leaves it.
        p.drawPolyline(QPolygonF({QPointF(11, 4), QPointF(4, 4), QPointF(4, 20), QPointF(20, 20), QPointF(20, 13)}));
        p.drawLine(QPointF(11, 13), QPointF(20, 4));
        p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(20, 4), QPointF(20, 10)}));
        break;
      case Icon::save:
        p.drawPolygon(QPolygonF({QPointF(4, 4), QPointF(17, 4), QPointF(20, 7), QPointF(20, 20), QPointF(4, 20)}));
        p.drawRect(QRectF(8, 4, 7, 5));
        p.drawRect(QRectF(7, 13, 10, 7));
        break;
      case Icon::remove:
        p.drawLine(QPointF(4, 6), QPointF(20, 6));
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(9, 3.5), QPointF(15, 3.5), QPointF(15, 6)}));
        p.drawPolygon(QPolygonF({QPointF(6, 6), QPointF(7, 21), QPointF(17, 21), QPointF(18, 6)}));
        p.drawLine(QPointF(10, 10), QPointF(10, 17));
        p.drawLine(QPointF(14, 10), QPointF(14, 17));
        break;
      case Icon::starFilled:
        // The filled and outlined stars use the same polygon, so switching between them does not
        // move the edge.
        p.setBrush(colour);
        p.drawPolygon(star(12, 12.5, 9.5, 4));
        break;
      case Icon::starOutline:
        p.drawPolygon(star(12, 12.5, 9.5, 4));
        break;
      case Icon::arrowUp:
        p.drawLine(QPointF(12, 20), QPointF(12, 5));
        p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(12, 5), QPointF(18, 11)}));
        break;
      case Icon::arrowDown:
        p.drawLine(QPointF(12, 4), QPointF(12, 19));
        p.drawPolyline(QPolygonF({QPointF(6, 13), QPointF(12, 19), QPointF(18, 13)}));
        break;
      case Icon::globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        // At this height the circle is about 7.8 units wide on each side, so a line reaching 7.5
        // ends on the rim.
        p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
        p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
        break;
      case Icon::addPhoto:
        camera(p);
        p.drawLine(QPointF(19, 1.5), QPointF(19, 6.5));
        p.drawLine(QPointF(16.5, 4), QPointF(21.5, 4));
        break;
      case Icon::exclude:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
        break;
      case Icon::wand:
        p.drawLine(QPointF(4, 20), QPointF(15, 9));
        p.drawLine(QPointF(13, 7), QPointF(17, 11));
        p.drawLine(QPointF(18, 2.5), QPointF(18, 6.5));
        p.drawLine(QPointF(16, 4.5), QPointF(20, 4.5));
        p.drawLine(QPointF(9, 3), QPointF(9, 6));
        p.drawLine(QPointF(7.5, 4.5), QPointF(10.5, 4.5));
        p.drawLine(QPointF(20, 12), QPointF(20, 15));
        p.drawLine(QPointF(18.5, 13.5), QPointF(21.5, 13.5));
        break;
      case Icon::warning:
        p.drawPolygon(QPolygonF({QPointF(12, 3), QPointF(22, 20), QPointF(2, 20)}));
        p.drawLine(QPointF(12, 9), QPointF(12, 14));
        p.drawPoint(QPointF(12, 17));
        break;
      case Icon::view:
        p.drawEllipse(QPointF(12, 12), 3, 3);
        // The lids are parts of two ellipses: the upper one, centred at y 13, runs from 20 to 160
        // degrees and peaks at y 5; the lower one, centred at y 11, runs from 200 to 340 degrees
        // and bottoms at y 19.
        p.drawArc(QRectF(2, 5, 20, 16), 20 * 16, 140 * 16);
        p.drawArc(QRectF(2, 3, 20, 16), 200 * 16, 140 * 16);
        break;
    }
  });
}

}  // namespace

// Size 24 puts pixmaps of 24 and 48 px into the icon for each of the two modes, and Qt picks the
// one that fits the screen's density.
QIcon icon(Icon kind, const QColor& colour, int size) {
  static QHash<QString, QIcon> made;
  const QString key = cacheKey(kind, colour, size);
  auto found = made.constFind(key);
  if (found != made.constEnd()) return *found;
  QIcon result;
  result.addPixmap(iconPixmap(kind, colour, size));
  result.addPixmap(iconPixmap(kind, colour, size * 2));
  QColor faded = colour;
  // Replaces the alpha of `colour` rather than scaling it, so a half-transparent colour also ends
  // at 0.38.
  faded.setAlphaF(0.38);
  result.addPixmap(iconPixmap(kind, faded, size), QIcon::Disabled);
  result.addPixmap(iconPixmap(kind, faded, size * 2), QIcon::Disabled);
  made.insert(key, result);
  return result;
}

namespace {

// Runs its draw on every palette change of its widget; one per widget, so a
// second call only replaces what is drawn.
class PaletteRedraw : public QObject {
 public:
  using Draw = std::function<void(QWidget*)>;
  // The widget is both parent and event source, so this object is deleted along with it and needs
  // no other owner.
  explicit PaletteRedraw(QWidget* target) : QObject(target) { target->installEventFilter(this); }
  // Draws at once, so the widget does not wait for a palette change to get its picture. An empty
  // draw leaves the filter installed but idle.
  void replace(QWidget* target, Draw draw) {
    _draw = std::move(draw);
    if (_draw) _draw(target);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter is installed on its parent widget alone, which makes the cast valid. By the time
    // this event arrives the widget already has its new palette, and returning false lets the
    // widget handle the event too.
    if (event->type() == QEvent::PaletteChange && _draw) _draw(static_cast<QWidget*>(watched));
    return false;
  }

 private:
  Draw _draw;
};

}  // namespace

void redrawOnPaletteChange(QWidget* widget, std::function<void(QWidget*)> draw) {
  PaletteRedraw* redraw = nullptr;
  // A plain dynamic_cast is needed because PaletteRedraw has no Q_OBJECT macro. A failed cast sets
  // `redraw` back to null, so it is still null after a loop without a match.
  for (QObject* child : widget->children())
    if ((redraw = dynamic_cast<PaletteRedraw*>(child))) break;
  if (!redraw) {
    // With nothing installed there is nothing to stop, so no object is made for an empty draw.
    if (!draw) return;
    redraw = new PaletteRedraw(widget);
  }
  redraw->replace(widget, std::move(draw));
}

// The draw captures the role, not a colour, and reads the palette on each run; that is how a theme
// switch reaches the icon. It takes the widget as an argument instead of holding a pointer to it.
void setThemedIcon(QAbstractButton* button, Icon kind, QPalette::ColorRole role, int size) {
  redrawOnPaletteChange(button, [kind, role, size](QWidget* widget) {
    static_cast<QAbstractButton*>(widget)->setIcon(icon(kind, widget->palette().color(role), size));
  });
}

void setThemedPixmap(QLabel* label, Icon kind, QPalette::ColorRole role, int size) {
  redrawOnPaletteChange(label, [kind, role, size](QWidget* widget) {
    static_cast<QLabel*>(widget)->setPixmap(iconPixmap(kind, widget->palette().color(role), size));
  });
}

QAction* addThemedAction(QLineEdit* field, Icon kind, QPalette::ColorRole role, QLineEdit::ActionPosition position) {
  // Starts with an empty icon because the call below sets the real one at once. The field owns the
  // action as well as the redraw that captures it.
  QAction* action = field->addAction(QIcon(), position);
  redrawOnPaletteChange(
      field, [action, kind, role](QWidget* widget) { action->setIcon(icon(kind, widget->palette().color(role))); });
  return action;
}

QPixmap drawnIcon(const QColor& colour, int size, const std::function<void(QPainter&)>& draw) {
  QPixmap pixmap(size, size);
  // A new pixmap has undefined content, so it must be cleared before anything is painted.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The divisor is a floating point number because 16 / 24 in integers would be 0. The pen scales
  // with the grid: at 48 px the factor is 2 and the strokes are 4 px wide.
  p.scale(size / 24.0, size / 24.0);
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  draw(p);
  return pixmap;
}

}  // namespace hvl::ui
