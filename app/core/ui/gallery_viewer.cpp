/*
 * Shows a set of photographs one at a time in a modal dialog with attribution, navigation and
 * zoom. showIndex() rebuilds the attribution and the view, then decodes the file through a
 * background call whose callbacks install the image or a placeholder. The zoom controller holds
 * the current transform: buttons change it and push it to the view, while pointer gestures and
 * scroll bars change the view and are read back. The _applying flag keeps these two directions
 * from feeding each other, and _generation discards decodes that finish after the user has moved
 * on.
 */
#include "app/core/ui/gallery_viewer.h"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/ui/detail_widgets.h"
#include "app/ui/background.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/icons.h"
#include "app/ui/photo.h"
#include "app/ui/qt_text.h"
#include "app/ui/zoom_view.h"

namespace hvl {

namespace {

using ui::qs;

// Photographs are decoded no larger than this on their long side: enough for
// the deepest zoom of a 900-pixel viewer without holding a camera original.
constexpr int kDecodeBound = 4096;

QToolButton* iconButton(QWidget* parent, const char* name, const QString& tip, ui::Icon icon, int size = 24) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setToolTip(tip);
  // The button shows just an icon, so the tip doubles as the name a screen reader announces.
  button->setAccessibleName(tip);
  ui::setThemedIcon(button, icon, QPalette::ButtonText, size);
  button->setIconSize(QSize(size, size));
  button->setAutoRaise(true);
  button->setMinimumSize(40, 40);
  return button;
}

QLabel* selectableLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  // QLabel guesses the format by default; plain text makes markup inside a credit or source appear
  // as written.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

bool blank(const std::string& text) { return text::trim(text).empty(); }

}  // namespace

// ---- zoom controller --------------------------------------------------------

double GalleryZoomController::scale() const {
  // The lengths of the matrix's two axis rows are its horizontal and vertical scale, and the
  // larger one counts. A plain zoom of 2 has rows (2, 0) and (0, 2), which gives 2.
  const double x = std::hypot(_transform.m11(), _transform.m12());
  const double y = std::hypot(_transform.m21(), _transform.m22());
  return std::max(x, y);
}

void GalleryZoomController::step(double factor, QSizeF area) {
  const double s = std::clamp(scale() * factor, minScale, maxScale);
  // The offsets keep the middle of the area fixed. For scale 2 in 400 by 300 they are -200 and
  // -150, so the centre (200, 150) maps to (400 - 200, 300 - 150), itself again. A pan made
  // earlier is dropped by this, because the matrix is built anew.
  _transform = QTransform(s, 0, 0, s, area.width() * (1 - s) / 2, area.height() * (1 - s) / 2);
}

// ---- viewer -----------------------------------------------------------------

PhotoGalleryViewer::PhotoGalleryViewer(QString title, PhotoFileResolver resolver, std::vector<Photo> photos,
                                       std::set<std::string> primaryIds, int initialIndex, QWidget* parent)
    : QDialog(parent),
      _photos(std::move(photos)),
      _resolver(std::move(resolver)),
      _primaryIds(std::move(primaryIds)),
      _title(std::move(title)) {
  setObjectName(QStringLiteral("photoGalleryViewer"));
  setWindowTitle(_title);
  setModal(true);
  // The parent's screen comes first so the height suits the monitor the dialog opens on; 852
  // stands in when there is no screen at all.
  const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
  resize(viewerWidth, heightFor(screen ? screen->size().height() : 852));

  const QColor ink = palette().color(QPalette::WindowText);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 12, 16, 12);
  root->setSpacing(8);

  // 1. Header.
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  auto* titleLabel = new QLabel(_title, this);
  titleLabel->setObjectName(QStringLiteral("viewerTitle"));
  QFont titleFont = titleLabel->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titleFont.setBold(true);
  titleLabel->setFont(titleFont);
  _counter = new QLabel(this);
  _counter->setObjectName(QStringLiteral("viewerCounter"));
  titles->addWidget(titleLabel);
  titles->addWidget(_counter);
  header->addLayout(titles, 1);
  auto* close = iconButton(this, "closePhotograph", QStringLiteral("Close photograph"), ui::Icon::close);
  connect(close, &QToolButton::clicked, this, &QDialog::reject);
  header->addWidget(close, 0, Qt::AlignTop);
  root->addLayout(header);

  // 2. Primary marker.
  _primaryRow = new QWidget(this);
  _primaryRow->setObjectName(QStringLiteral("primaryPhotograph"));
  auto* primaryLayout = new QHBoxLayout(_primaryRow);
  primaryLayout->setContentsMargins(0, 0, 0, 0);
  auto* star = new QLabel(_primaryRow);
  ui::setThemedPixmap(star, ui::Icon::star, QPalette::Highlight, 16);
  primaryLayout->addWidget(star);
  primaryLayout->addWidget(new QLabel(QStringLiteral("Primary photograph"), _primaryRow));
  primaryLayout->addStretch(1);
  root->addWidget(_primaryRow);

  // 3. Image area.
  _imageArea = new QWidget(this);
  _imageArea->setObjectName(QStringLiteral("viewerImageArea"));
  _imageArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The area's size is followed through eventFilter(), because the zoom steps need it to centre
  // their result.
  _imageArea->installEventFilter(this);
  _imageLayout = new QVBoxLayout(_imageArea);
  _imageLayout->setContentsMargins(0, 0, 0, 0);
  root->addWidget(_imageArea, 1);

  // 4. Attribution.
  _attribution = new QScrollArea(this);
  _attribution->setObjectName(QStringLiteral("viewerAttribution"));
  _attribution->setMaximumHeight(100);
  _attribution->setWidgetResizable(true);
  // Not a stop of its own for Tab: it shows no focus; Tab goes through its contents.
  _attribution->setFocusPolicy(Qt::NoFocus);
  _attribution->setFrameShape(QFrame::NoFrame);
  _attribution->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  root->addWidget(_attribution);

  // 5. Divider.
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  root->addWidget(divider);

  // 6. Navigation.
  auto* navigation = new QHBoxLayout;
  navigation->addStretch(1);
  _previous = iconButton(this, "previousPhotograph", QStringLiteral("Previous photograph"), ui::Icon::chevronLeft);
  _position = new QLabel(this);
  _position->setObjectName(QStringLiteral("viewerPosition"));
  _next = iconButton(this, "nextPhotograph", QStringLiteral("Next photograph"), ui::Icon::chevronRight);
  connect(_previous, &QToolButton::clicked, this, &PhotoGalleryViewer::showPrevious);
  connect(_next, &QToolButton::clicked, this, &PhotoGalleryViewer::showNext);
  navigation->addWidget(_previous);
  navigation->addWidget(_position);
  navigation->addWidget(_next);
  navigation->addStretch(1);
  root->addLayout(navigation);

  // 7. Zoom controls.
  auto* zoomRow = new QHBoxLayout;
  zoomRow->addStretch(1);
  _zoomOut = iconButton(this, "zoomOut", QStringLiteral("Zoom out"), ui::Icon::zoomOut);
  _scaleLabel = new QLabel(this);
  _scaleLabel->setObjectName(QStringLiteral("zoomScale"));
  _scaleLabel->setMinimumWidth(48);
  _scaleLabel->setAlignment(Qt::AlignCenter);
  _zoomIn = iconButton(this, "zoomIn", QStringLiteral("Zoom in"), ui::Icon::zoomIn);
  _zoomReset = iconButton(this, "zoomReset", QStringLiteral("Reset"), ui::Icon::fitScreen);
  _zoomReset->setText(QStringLiteral("Reset"));
  _zoomReset->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  connect(_zoomOut, &QToolButton::clicked, this, &PhotoGalleryViewer::zoomOut);
  connect(_zoomIn, &QToolButton::clicked, this, &PhotoGalleryViewer::zoomIn);
  connect(_zoomReset, &QToolButton::clicked, this, &PhotoGalleryViewer::resetZoom);
  zoomRow->addWidget(_zoomOut);
  zoomRow->addWidget(_scaleLabel);
  zoomRow->addWidget(_zoomIn);
  zoomRow->addWidget(_zoomReset);
  zoomRow->addStretch(1);
  root->addLayout(zoomRow);
  (void)ink;

  // Tab follows the visual order of the buttons from top to bottom; without this it would follow
  // the order of creation.
  setTabOrder(close, _previous);
  setTabOrder(_previous, _next);
  setTabOrder(_next, _zoomOut);
  setTabOrder(_zoomOut, _zoomIn);
  setTabOrder(_zoomIn, _zoomReset);

  // With no photographs the upper bound becomes max(0, -1) = 0, which keeps the clamp valid, and
  // showIndex() then returns at once.
  showIndex(std::clamp(initialIndex, 0, std::max(0, int(_photos.size()) - 1)));
}

// The view goes while this object is still whole; left to the QWidget destructor, its signals
// could arrive after the members they use are gone.
PhotoGalleryViewer::~PhotoGalleryViewer() { dropView(); }

// The view's scroll bars still signal while it is being destroyed; they are
// cut off first so nothing reads a half-destroyed view.
void PhotoGalleryViewer::dropView() {
  if (!_imageView) return;
  ui::ZoomView* view = _imageView;
  // Cleared before the delete, so code that runs in the meantime finds no view and returns early.
  _imageView = nullptr;
  QObject::disconnect(view, nullptr, this, nullptr);
  QObject::disconnect(view->horizontalScrollBar(), nullptr, this, nullptr);
  QObject::disconnect(view->verticalScrollBar(), nullptr, this, nullptr);
  delete view;
}

// A screen 600 high gives 528, one 1080 high is capped at 750, and very small ones stop at 180.
int PhotoGalleryViewer::heightFor(int screenHeight) { return std::clamp(int(screenHeight * 0.88), 180, 750); }

bool PhotoGalleryViewer::eventFilter(QObject* watched, QEvent* event) {
  // Only the size is noted; the event still goes to the base class, so the area is laid out as
  // usual.
  if (watched == _imageArea && event->type() == QEvent::Resize) _areaSize = QSizeF(_imageArea->size());
  return QDialog::eventFilter(watched, event);
}

void PhotoGalleryViewer::showPrevious() {
  if (_index < 1) return;
  // The controller outlives the views, so it is reset before the switch; otherwise the next
  // photograph would open at the old zoom once its image arrives.
  resetZoom();
  showIndex(_index - 1);
}

void PhotoGalleryViewer::showNext() {
  // Adding to _index instead of subtracting from the size keeps this correct for an empty list,
  // where 0 + 1 >= 0 returns.
  if (_index + 1 >= int(_photos.size())) return;
  resetZoom();
  showIndex(_index + 1);
}

void PhotoGalleryViewer::zoomIn() {
  _zoom.step(GalleryZoomController::zoomInFactor, _areaSize);
  // While no image is loaded this does nothing, but the controller has already changed; the new
  // zoom is applied when the decode finishes.
  applyZoomToView();
  refreshZoomControls();
}

void PhotoGalleryViewer::zoomOut() {
  _zoom.step(GalleryZoomController::zoomOutFactor, _areaSize);
  applyZoomToView();
  refreshZoomControls();
}

void PhotoGalleryViewer::resetZoom() {
  _zoom.reset();
  applyZoomToView();
  refreshZoomControls();
}

void PhotoGalleryViewer::showIndex(int index) {
  // Everything below indexes into the list, so an empty gallery keeps its blank labels.
  if (_photos.empty()) return;
  _index = index;
  const Photo& photo = _photos[size_t(index)];
  const int count = int(_photos.size());
  _counter->setText(QStringLiteral("Photograph %1 of %2").arg(index + 1).arg(count));
  _position->setText(QStringLiteral("%1 / %2").arg(index + 1).arg(count));
  _previous->setEnabled(index >= 1);
  _next->setEnabled(index < count - 1);
  _primaryRow->setVisible(_primaryIds.count(photo.id()) > 0);

  // Attribution, rebuilt for each photograph.
  auto* attribution = new QWidget;
  auto* lines = new QVBoxLayout(attribution);
  lines->setContentsMargins(0, 0, 0, 0);
  if (!blank(photo.credit())) lines->addWidget(selectableLabel(qs(photo.credit()), "photoCredit", attribution));
  if (!blank(photo.source())) lines->addWidget(selectableLabel(qs(photo.source()), "photoSource", attribution));
  // The notice depends on the credit alone: a photograph with a source but no credit shows both
  // the source and the notice.
  if (blank(photo.credit())) {
    auto* missing = new QLabel(QStringLiteral("Photograph attribution not recorded"), attribution);
    missing->setObjectName(QStringLiteral("attributionMissing"));
    QPalette muted = missing->palette();
    muted.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    missing->setPalette(muted);
    lines->addWidget(missing);
  }
  lines->addStretch(1);
  // QScrollArea takes ownership and deletes the widget it held before, so the previous
  // photograph's labels need no cleanup here.
  _attribution->setWidget(attribution);

  // A fresh view for each photograph, so no pan or zoom carries over.
  dropView();
  // The placeholder of the previous photograph shares the image area's layout and would otherwise
  // stay beside the new view.
  if (_unavailable) delete _unavailable.data();
  auto* view = new ui::ZoomView(_imageArea);
  view->setObjectName(QStringLiteral("viewer-image-") + qs(photo.id()));
  view->setAccessibleName(_title);
  // Driven by the zoom buttons and the pointer; as a Tab stop it would show no focus.
  view->setFocusPolicy(Qt::NoFocus);
  _imageLayout->addWidget(view);
  _imageView = view;
  // Zooming and scrolling by pointer both change what the view shows, so all three signals lead to
  // the same read-back.
  connect(view, &ui::ZoomView::zoomChanged, this, [this] { readZoomFromView(); });
  connect(view->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { readZoomFromView(); });
  connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { readZoomFromView(); });

  // Each call takes a new number and its callbacks keep a copy. If photograph A starts as 4 and
  // the user moves to B as 5, A's late result compares 4 with 5 and is ignored.
  const int generation = ++_generation;
  _pending = true;
  QString file;
  try {
    // A resolver that throws is treated like one that returns an empty path: the user gets the
    // placeholder, not an exception out of a button click.
    file = QString::fromStdString(_resolver(photo).string());
  } catch (...) {
    file.clear();
  }
  refreshZoomControls();
  if (file.isEmpty()) {
    showUnavailable();
    return;
  }
  ui::Background::run(
      this, [file] { return ui::decodePhoto(file, QSize(kDecodeBound, kDecodeBound), ui::PhotoFit::contain); },
      [this, generation](ui::DecodedPhoto photo) {
        // Checked before any member is touched, since a stale result must not clear _pending for
        // the decode that replaced it.
        if (generation != _generation) return;
        _pending = false;
        if (photo.image.isNull() || !_imageView) {
          showUnavailable(photo);
          return;
        }
        // Setting the image can move the scroll bars and signal a zoom change; the flag stops
        // readZoomFromView() from overwriting the controller with that passing state.
        _applying = true;
        _imageView->setImage(photo.image);
        _applying = false;
        // Brings in any zoom chosen while the photograph was still loading.
        applyZoomToView();
        emit imageSettled();
      },
      [this, generation](std::exception_ptr) {
        if (generation != _generation) return;
        showUnavailable();
      });
}

void PhotoGalleryViewer::showUnavailable(const ui::DecodedPhoto& photo) {
  _pending = false;
  // With the view gone, applyZoomToView() and readZoomFromView() both return early, so the zoom
  // buttons stay harmless beside the placeholder.
  dropView();
  auto* box = new QWidget(_imageArea);
  box->setObjectName(QStringLiteral("photoUnavailable"));
  auto* layout = new QVBoxLayout(box);
  layout->addStretch(1);
  auto* icon = new QLabel(box);
  // A file that is there but cannot be decoded is not "broken": it names its type.
  icon->setPixmap(ui::iconPixmap(photo.present ? ui::Icon::emptyImage : ui::Icon::brokenImage,
                                 palette().color(QPalette::PlaceholderText), 52));
  icon->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(ui::photoPlaceholderText(photo), box);
  text->setObjectName(QStringLiteral("photoUnavailableText"));
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  layout->addWidget(text);
  layout->addStretch(1);
  _imageLayout->addWidget(box);
  // Shown now, not on the layout's next turn, so the state is settled when
  // imageSettled() is emitted.
  box->show();
  // Kept so that the next showIndex() can delete the box before it adds a view.
  _unavailable = box;
  emit imageSettled();
}

void PhotoGalleryViewer::refreshZoomControls() {
  const double scale = _zoom.scale();
  // The margin of 0.001 absorbs rounding: a scale read back from the view may come out as
  // 1.0000001 and should still count as fully zoomed out.
  _zoomOut->setEnabled(scale > 1.001);
  _zoomIn->setEnabled(scale < 4.999);
  _scaleLabel->setText(QString::number(std::lround(scale * 100)) + QStringLiteral("%"));
}

namespace {

// Scene to viewport of a view showing its image fitted whole and centred: the
// identity of the controller's transform.
QTransform fittedTransform(const ui::ZoomView& view) {
  const QRectF bounds = view.sceneRect();
  const QSizeF area = view.viewport()->size();
  // Before the first layout or without an image there is no size to divide by, and the identity is
  // returned.
  if (bounds.isEmpty() || area.isEmpty()) return {};
  // The smaller ratio makes the whole image fit. For 800 by 600 in 400 by 400 the ratios are 0.5
  // and 0.67, so fit is 0.5; the image is 300 high and is moved down by 50. The offsets rely on
  // the scene starting at (0, 0).
  const double fit = std::min(area.width() / bounds.width(), area.height() / bounds.height());
  return QTransform(fit, 0, 0, fit, (area.width() - bounds.width() * fit) / 2,
                    (area.height() - bounds.height() * fit) / 2);
}

}  // namespace

// The view follows the controller: its zoom is the controller's scale and the
// point the transform puts at the middle of the area is centred.
void PhotoGalleryViewer::applyZoomToView() {
  ui::ZoomView* view = _imageView;
  if (!view || !view->hasImage()) return;
  const QTransform fitted = fittedTransform(*view);
  _applying = true;
  // The zoom is set before centring, because the scroll range that centerOn() works within depends
  // on the scale.
  view->setZoom(_zoom.scale());
  const QPointF middle(view->viewport()->width() / 2.0, view->viewport()->height() / 2.0);
  // Undoes the controller's transform to find which point of the fitted image belongs in the
  // middle; the next line turns that into scene coordinates. For an 800 by 600 image in 400 by 300
  // at a centred zoom of 2, the middle (200, 150) maps to itself and then, with fit 0.5, to (400,
  // 300), the image's centre.
  const QPointF child = _zoom.transform().inverted().map(middle);
  view->centerOn(fitted.inverted().map(child));
  _applying = false;
}

// Pointer gestures move and scale the same transform: it is read back from
// where the view now shows the fitted image.
void PhotoGalleryViewer::readZoomFromView() {
  ui::ZoomView* view = _imageView;
  if (_applying || !view || !view->hasImage()) return;
  // Qt applies the left factor first: from the fitted position back to the scene, then to where
  // the view shows it now. An image shown exactly fitted gives the identity, a scale of 1.
  _zoom.setTransform(fittedTransform(*view).inverted() * view->viewportTransform());
  refreshZoomControls();
}

ui::DialogOutcome showPhotoGallery(QWidget* context, const QString& title, const PhotoFileResolver& resolver,
                                   const std::vector<Photo>& photos, const std::set<std::string>& primaryIds,
                                   const std::string& selectedId) {
  // An empty gallery opens no dialog and returns a default outcome, before the selected id is even
  // looked at.
  if (photos.empty()) return {};
  auto found = std::find_if(photos.begin(), photos.end(), [&](const Photo& p) { return p.id() == selectedId; });
  if (found == photos.end()) throw ArgumentError("Selected photograph is not in the gallery.");
  // The position of the match becomes the starting index. The viewer lives on the stack, so it is
  // destroyed with its view when this function returns.
  PhotoGalleryViewer viewer(title, resolver, photos, primaryIds, int(found - photos.begin()), context);
  return ui::openDialog(viewer);
}

}  // namespace hvl
