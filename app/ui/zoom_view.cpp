/*
 * Shows one pixmap in a graphics scene and scales it by the fitted scale times _zoom. Wheel and
 * pinch both go through setZoom, which clamps, calls applyTransform and emits zoomChanged; a
 * resize calls applyTransform alone, so the zoom stays and only the fit changes.
 */
#include "app/ui/zoom_view.h"

#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace hvl::ui {

ZoomView::ZoomView(QWidget* parent) : QGraphicsView(parent), _item(new QGraphicsPixmapItem) {
  setObjectName(QStringLiteral("zoomView"));
  // The scene takes ownership of the item, so _item is never deleted here.
  _scene.addItem(_item);
  _item->setTransformationMode(Qt::SmoothTransformation);
  setScene(&_scene);
  setDragMode(QGraphicsView::ScrollHandDrag);
  setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
  setResizeAnchor(QGraphicsView::AnchorViewCenter);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  setFrameShape(QFrame::NoFrame);
  setAccessibleName(QStringLiteral("Photo"));
}

void ZoomView::setImage(const QImage& image) {
  _item->setPixmap(QPixmap::fromImage(image));
  _scene.setSceneRect(_item->boundingRect());
  // Set directly, since setZoom returns early when the zoom is already 1 and would leave the new
  // image at the old one's scale.
  _zoom = 1.0;
  applyTransform();
  emit zoomChanged(_zoom);
}

void ZoomView::setZoom(double zoom) {
  double clamped = std::clamp(zoom, 1.0, maxZoom);
  if (clamped == _zoom) return;
  _zoom = clamped;
  applyTransform();
  emit zoomChanged(_zoom);
}

void ZoomView::resetZoom() {
  setZoom(1.0);
  centerOn(_item);
}

// Fitted scale times the zoom; the fit is worked out afresh so a resize keeps it.
void ZoomView::applyTransform() {
  QRectF bounds = _item->boundingRect();
  if (bounds.isEmpty() || viewport()->width() <= 0 || viewport()->height() <= 0) {
    resetTransform();
    return;
  }
  // The smaller ratio lets the whole image fit: 4000 x 3000 in an 800 x 800 view gives min(0.2,
  // 0.267) = 0.2, and zoom 2 then scales by 0.4.
  double fit = std::min(viewport()->width() / bounds.width(), viewport()->height() / bounds.height());
  setTransform(QTransform::fromScale(fit * _zoom, fit * _zoom));
}

void ZoomView::wheelEvent(QWheelEvent* event) {
  if (!hasImage()) return;
  // One wheel notch reports 120, so it zooms by 1.25; a finer delta of 60 gives 1.25^0.5, about
  // 1.12.
  double steps = event->angleDelta().y() / 120.0;
  if (steps != 0) setZoom(_zoom * std::pow(1.25, steps));
  event->accept();
}

void ZoomView::mouseDoubleClickEvent(QMouseEvent* event) {
  resetZoom();
  event->accept();
}

void ZoomView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  applyTransform();
}

bool ZoomView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      // The gesture's value is a change, not a total: 0.1 multiplies the zoom by 1.1.
      setZoom(_zoom * (1.0 + gesture->value()));
      return true;
    }
  }
  return QGraphicsView::viewportEvent(event);
}

}  // namespace hvl::ui
