#pragma once

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>

namespace hvl::ui {

// Pan and zoom of one image. The image starts fitted to the view (zoom 1);
// the wheel or pinch zooms about the pointer up to maxZoom, dragging pans and a
// double click returns to the fitted view.
class ZoomView : public QGraphicsView {
  Q_OBJECT

 public:
  static constexpr double maxZoom = 8.0;

  explicit ZoomView(QWidget* parent = nullptr);

  void setImage(const QImage& image);
  bool hasImage() const { return !_item->pixmap().isNull(); }

  // Zoom relative to the fitted view, clamped to 1..maxZoom.
  double zoom() const { return _zoom; }
  void setZoom(double zoom);
  void resetZoom();

 signals:
  void zoomChanged(double zoom);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void applyTransform();

  QGraphicsScene _scene;
  QGraphicsPixmapItem* _item;
  double _zoom = 1.0;
};

}  // namespace hvl::ui
