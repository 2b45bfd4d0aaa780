#pragma once

#include <QDialog>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QTransform>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/photo.h"
#include "app/ui/zoom_view.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace hvl {

using PhotoFileResolver = std::function<std::filesystem::path(const Photo&)>;

// The image transform of the viewer: identity at the start, moved and scaled
// by pointer gestures, and set by the zoom buttons to a scale centred in the
// image area.
class GalleryZoomController {
 public:
  static constexpr double zoomInFactor = 1.25;
  static constexpr double zoomOutFactor = 0.8;
  static constexpr double minScale = 1.0;
  static constexpr double maxScale = 5.0;

  const QTransform& transform() const { return _transform; }
  void setTransform(const QTransform& transform) { _transform = transform; }
  // The largest scale factor on any axis.
  double scale() const;
  // New scale = scale x factor, kept within 1..5, centred in an area of
  // `area`; any panning is discarded.
  void step(double factor, QSizeF area);
  void reset() { _transform = QTransform(); }

 private:
  QTransform _transform;
};

// The modal viewer of one category's photographs: one at a time, large, with
// attribution, previous/next and zoom.
class PhotoGalleryViewer : public QDialog {
  Q_OBJECT

 public:
  static constexpr int viewerWidth = 900;

  PhotoGalleryViewer(QString title, PhotoFileResolver resolver, std::vector<Photo> photos,
                     std::set<std::string> primaryIds, int initialIndex, QWidget* parent = nullptr);
  ~PhotoGalleryViewer() override;

  int index() const { return _index; }
  const GalleryZoomController& zoom() const { return _zoom; }
  QSizeF areaSize() const { return _areaSize; }
  // The view of the photograph shown (none while it decodes or when its file
  // cannot be shown).
  ui::ZoomView* imageView() const { return _imageView; }
  bool imagePending() const { return _pending; }

  // Moves reset the zoom first; a move outside the list does nothing.
  void showPrevious();
  void showNext();
  void zoomIn();
  void zoomOut();
  void resetZoom();

  // The dialog's height for a screen of the given height.
  static int heightFor(int screenHeight);

 signals:
  // The shown photograph was decoded (or found unavailable).
  void imageSettled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showIndex(int index);
  void refreshZoomControls();
  void applyZoomToView();
  void readZoomFromView();
  void showUnavailable(const ui::DecodedPhoto& photo = {});
  void dropView();

  const std::vector<Photo> _photos;
  const PhotoFileResolver _resolver;
  const std::set<std::string> _primaryIds;
  const QString _title;

  int _index = 0;
  QSizeF _areaSize{0, 0};
  GalleryZoomController _zoom;
  bool _applying = false;
  bool _pending = false;
  int _generation = 0;

  QLabel* _counter = nullptr;
  QWidget* _primaryRow = nullptr;
  QWidget* _imageArea = nullptr;
  QVBoxLayout* _imageLayout = nullptr;
  QPointer<ui::ZoomView> _imageView;
  QPointer<QWidget> _unavailable;
  QScrollArea* _attribution = nullptr;
  QToolButton* _previous = nullptr;
  QLabel* _position = nullptr;
  QToolButton* _next = nullptr;
  QToolButton* _zoomOut = nullptr;
  QLabel* _scaleLabel = nullptr;
  QToolButton* _zoomIn = nullptr;
  QToolButton* _zoomReset = nullptr;
};

// Opens the viewer as a modal dialog at `selectedId` and returns when it
// closes, saying whether `context` still exists. Nothing for an empty list;
// ArgumentError "Selected photograph is not in the gallery." when no
// photograph has that id.
ui::DialogOutcome showPhotoGallery(QWidget* context, const QString& title, const PhotoFileResolver& resolver,
                                   const std::vector<Photo>& photos, const std::set<std::string>& primaryIds,
                                   const std::string& selectedId);

}  // namespace hvl
