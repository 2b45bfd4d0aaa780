// The photograph panel of the plant editor: pending research photographs,
// the stored photographs per category, their order, primary choice, deletion
// and attachment.

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <map>
#include <utility>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"
#include "app/core/photo_presentation.h"
#include "app/core/storage.h"
#include "app/core/ui/editor_text_field.h"
#include "app/core/ui/gallery_viewer.h"
#include "app/core/ui/photo_gallery_view.h"
#include "app/core/ui/plant_editor.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialog_seam.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/photo.h"
#include "app/ui/qt_text.h"

namespace hvl {

// Reads a picked file whole into memory for attach(), on a worker. Failures to stat, open or read
// throw FileSystemError, while a file that is not regular or is over the limit fails through
// need(). An empty file passes these checks and comes back as an empty string, so the lower bound
// in the message is not enforced here.
std::string readPickedImage(const std::filesystem::path& file) {
  // A typed file name may name a pipe or a device, which would block a read;
  // and a huge file must not be read whole only to be refused by the store.
  constexpr const char* kSize = "Photograph must be between 1 byte and 25 MB.";
  std::error_code error;
  // status() follows symbolic links, so a link to a regular file is accepted. It must come before
  // the file is opened, because opening a pipe can already block.
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (error) throw FileSystemError("Cannot read the chosen image.", file.string(), error.value());
  need(std::filesystem::is_regular_file(status), kSize);
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw FileSystemError("Cannot read the chosen image.", file.string(), error.value());
  need(size <= PlantStorage::kMaxPhotoBytes, kSize);
  std::ifstream input(file, std::ios::binary);
  if (!input) throw FileSystemError("Cannot read the chosen image.", file.string());
  // At most one byte past the limit, so a file that grew meanwhile is still
  // refused by the store rather than cut.
  const size_t limit = PlantStorage::kMaxPhotoBytes + 1;
  std::string bytes;
  bytes.reserve(size_t(size) + 1);
  std::vector<char> block(1 << 16);
  while (bytes.size() < limit) {
    // Asks for no more than is left up to the limit: with 100 bytes to go, 100 are requested and
    // not a full block of 65,536.
    input.read(block.data(), std::streamsize(std::min(block.size(), limit - bytes.size())));
    // Appended before the stream is tested, because the last block is normally short and sets the
    // fail state together with its data. A file of 70,000 bytes gives 65,536, then 4,464 with the
    // stream failed, and the loop ends with both parts kept.
    bytes.append(block.data(), size_t(input.gcount()));
    if (!input) break;
  }
  // The end of the file sets only the eof and fail bits, so bad() singles out a real read error.
  // Without this test a file cut short by such an error would pass as complete.
  if (input.bad()) throw FileSystemError("Cannot read the chosen image.", file.string());
  return bytes;
}

namespace {

constexpr int kThumbnailDecodeWidth = 220;
constexpr const char* kImageSearch = "https://www.google.com/search";

using ui::qs;

// One viewer for all editors in the process, created on first use. While it is empty,
// _openEditorPhotoViewer shows the photo gallery instead.
PlantEditor::PhotoViewer& photoViewer() {
  static PlantEditor::PhotoViewer viewer;
  return viewer;
}

// Decoded at a fixed width whatever the file's size, so a category of many
// large photographs stays light.
ui::DecodedPhoto decodeThumbnail(const QString& path) {
  // The height bound of 1,048,576 is far beyond real photographs, so the width alone decides the
  // fit: 4000 by 3000 becomes 220 by 165.
  return ui::decodePhoto(path, QSize(kThumbnailDecodeWidth, 1 << 20), ui::PhotoFit::contain);
}

// Scales until the image covers the whole box, then cuts out the middle, so nothing is distorted
// and no edge stays empty. An image of 220 by 165 for a box of 76 by 76 is scaled to 101 by 76,
// and 12 columns are dropped on the left and 13 on the right.
QPixmap cropToFill(const QImage& image, QSize box) {
  const QImage scaled = image.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QRect middle((scaled.width() - box.width()) / 2, (scaled.height() - box.height()) / 2, box.width(),
                     box.height());
  return QPixmap::fromImage(scaled.copy(middle));
}

// A null photo means that no thumbnail is held yet and is shown as a default DecodedPhoto. A
// decoded photo without an image is passed on unchanged, so showPhoto receives its own state.
QLabel* thumbnailLabel(const ui::DecodedPhoto* photo, QSize box, const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setFixedSize(box);
  label->setAlignment(Qt::AlignCenter);
  if (photo && !photo->image.isNull()) {
    ui::DecodedPhoto fitted;
    fitted.present = true;
    // The crop is made in device pixels to stay sharp on dense screens: a box of 76 at a ratio of
    // 2 is cropped at 152. showPhoto still gets the box in logical pixels.
    fitted.image = cropToFill(photo->image, box * label->devicePixelRatioF()).toImage();
    ui::showPhoto(label, fitted, box);
  } else {
    ui::showPhoto(label, photo ? *photo : ui::DecodedPhoto{}, box);
  }
  return label;
}

// At most `lines` lines of wrapped text; the rest is cut off.
QLabel* boundedLabel(const QString& text, int lines, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  // Credits, sources and licences are free text, so plain format keeps anything that looks like
  // markup from being rendered.
  label->setTextFormat(Qt::PlainText);
  // Two lines at a line spacing of 17 give a maximum height of 36 pixels; the extra 2 leave a
  // little slack around the glyphs.
  label->setMaximumHeight(lines * label->fontMetrics().lineSpacing() + 2);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QToolButton* iconButton(ui::Icon icon, const QString& tip, const QString& name, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  ui::setThemedIcon(button, icon);
  button->setIconSize(QSize(20, 20));
  button->setAutoRaise(true);
  button->setToolTip(tip);
  // The button has no text, so the tip also serves as the name that screen readers announce.
  button->setAccessibleName(tip);
  return button;
}

void clearLayout(QLayout* layout) {
  // takeAt() hands the layout item to the caller but not the widget it refers to, so the two are
  // disposed of separately: the item at once, the widget through the event loop.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // A button of the old card may be the one whose click led here: it
      // leaves the page at once and is deleted once that click is over.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

// What the worker of _reloadEditorPhotos hands back to the page. It is built entirely off the page
// and then moved into the editor's fields, so the worker never touches those fields. The
// thumbnails cover only photographs that had none when the load started.
struct LoadedPhotos {
  std::vector<Photo> ordered;
  std::set<std::string> primary;
  std::map<std::string, ui::DecodedPhoto> thumbnails;
};

// The dialog that tells why nothing was deleted; only an OK button.
void showDeletionUnavailable(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("photoDeletionUnavailableDialog"));
  dialog.setWindowTitle(QStringLiteral("Photograph deletion unavailable"));
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  auto* title = new QLabel(QStringLiteral("Photograph deletion unavailable"), &dialog);
  title->setObjectName(QStringLiteral("photoDeletionUnavailableTitle"));
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  auto* text = new QLabel(QStringLiteral("Individual photograph deletion requires compatible library "
                                         "synchronization. No photographs have been removed."),
                          &dialog);
  text->setObjectName(QStringLiteral("photoDeletionUnavailableText"));
  text->setWordWrap(true);
  auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  layout->addWidget(title);
  layout->addWidget(text);
  layout->addLayout(row);
  dialog.setProperty("hvlAcceptButton", QStringLiteral("okButton"));
  ui::openDialog(dialog);
}

// The platform's image picker: one existing file, or none when cancelled.
// It opens in the user's pictures folder, or at home when there is none.
std::optional<QString> pickImage(QWidget* parent) {
  QString start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  // writableLocation() can be empty or name a folder that was never created, so the folder itself
  // is checked before it is used.
  if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
  QFileDialog dialog(parent, QStringLiteral("Choose a photograph"), start);
  dialog.setObjectName(QStringLiteral("editorImagePicker"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters({ui::pickableImageFilter(
      {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp")})});
  if (!ui::openDialog(dialog).accepted()) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  // An accepted dialog without a usable name counts as cancelled, so the caller has a single case
  // to handle.
  if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
  return files.front();
}

}  // namespace

// Replaces the viewer for every editor, open ones included, since it is looked up at each click.
// An empty viewer brings back the built-in gallery.
void PlantEditor::setPhotoViewer(PhotoViewer viewer) { photoViewer() = std::move(viewer); }

// The one gate for changing the order, the primary choice or deleting. It is closed for a new
// plant, during a save, a load or another photograph change, and after a failed load, when the
// list on the page cannot be relied on. A missing editUnlocked callback counts as locked here,
// whereas attach() lets it pass.
bool PlantEditor::_canManagePhotos() const {
  if (!isEdit || _saving || _loadingPhotos || _photoLoadFailed || _managingPhoto || _attachingPhoto) return false;
  return editUnlocked && editUnlocked();
}

bool PlantEditor::_photoDeletionAvailable() const { return photoDeletionAvailable && photoDeletionAvailable(); }

// A category without a label for this kind of entry is shown under its own key. The labels are
// held in a local because find() returns a pointer into them.
QString PlantEditor::categoryCaption(const std::string& category) const {
  const auto labels = EntryTypes::photoLabels(EntryTypes::kind(plant));
  const std::string* caption = labels.find(category);
  return qs(caption ? *caption : category);
}

// Looks up without inserting, so an unknown category, or a panel not built yet, gives nullptr and
// leaves the map unchanged.
ui::CollapsibleSection* PlantEditor::categorySection(const std::string& category) const {
  auto it = _categorySections.find(category);
  return it == _categorySections.end() ? nullptr : it->second;
}

// Builds the lasting frame of the panel; the redraw methods later fill and refill it. They return
// early while _pendingLayout or _photosLoading is null, so they may be called before this has run.
// Only the pending area is drawn at the end, and the stored photographs appear with the next
// redrawPhotos().
void PlantEditor::buildPhotoPanel(QVBoxLayout* layout) {
  QWidget* parent = layout->parentWidget();
  auto* heading = new QLabel(QStringLiteral("Photographs"), parent);
  heading->setObjectName(QStringLiteral("editorPhotosHeading"));
  QFont font = heading->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.1);
  heading->setFont(font);
  layout->addWidget(heading);
  if (isEdit && editUnlocked) {
    auto* note = new QLabel(QStringLiteral("Photo order and primary selections are saved immediately. These "
                                           "presentation preferences are currently local to this device."),
                            parent);
    note->setObjectName(QStringLiteral("editorPhotosNote"));
    note->setWordWrap(true);
    layout->addWidget(note);
  }

  _pendingArea = new QWidget(parent);
  _pendingArea->setObjectName(QStringLiteral("editorPending"));
  _pendingLayout = new QVBoxLayout(_pendingArea);
  _pendingLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_pendingArea);

  _photosLoading = new QProgressBar(parent);
  _photosLoading->setObjectName(QStringLiteral("editorPhotosLoading"));
  // An equal minimum and maximum of 0 makes Qt show a moving busy bar, since the length of the
  // load is not known.
  _photosLoading->setRange(0, 0);
  _photosLoading->setTextVisible(false);
  _photosLoading->setMaximumHeight(6);
  layout->addWidget(_photosLoading);

  auto* failure = new ui::Card(parent);
  failure->setObjectName(QStringLiteral("editorPhotosFailure"));
  auto* failureRow = new QHBoxLayout;
  auto* warning = new QLabel(failure);
  warning->setObjectName(QStringLiteral("editorPhotosFailureIcon"));
  warning->setPixmap(ui::iconPixmap(ui::Icon::warning, QColor(0xb3, 0x26, 0x1e), 24));
  auto* failureText = new QLabel(QStringLiteral("Unable to load photographs"), failure);
  failureText->setObjectName(QStringLiteral("editorPhotosFailureText"));
  auto* retry = new QPushButton(QStringLiteral("Retry"), failure);
  retry->setObjectName(QStringLiteral("editorPhotosRetry"));
  connect(retry, &QPushButton::clicked, this, [this] { _reloadEditorPhotos(); });
  failureRow->addWidget(warning);
  failureRow->addWidget(failureText, 1);
  failureRow->addWidget(retry);
  failure->contentLayout()->addLayout(failureRow);
  _photoFailure = failure;
  layout->addWidget(failure);

  for (const std::string& category : photoCategories()) {
    auto* section = new ui::CollapsibleSection(categoryCaption(category), parent, false);
    section->setObjectName(qs("editor-category-" + category));
    section->header()->setObjectName(qs("editorCategoryHeader-" + category));
    auto* actions = new QHBoxLayout;
    auto* find = new QPushButton(QStringLiteral("Find online"), section->content());
    ui::setThemedIcon(find, ui::Icon::globe);
    find->setObjectName(qs("editorFindOnline-" + category));
    // The category is copied into the handler because the loop variable is gone by the time of the
    // click. The same holds for the add button below.
    connect(find, &QPushButton::clicked, this, [this, category] { findOnline(category); });
    auto* add = new QPushButton(QStringLiteral("Add photo"), section->content());
    ui::setThemedIcon(add, ui::Icon::addPhoto);
    add->setObjectName(qs("editorAddPhoto-" + category));
    connect(add, &QPushButton::clicked, this, [this, category] { attach(category); });
    actions->addWidget(find);
    actions->addWidget(add);
    actions->addStretch(1);
    section->contentLayout()->addLayout(actions);
    auto* cards = new QWidget(section->content());
    cards->setObjectName(qs("editorCategoryPhotos-" + category));
    auto* cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 4, 0, 0);
    section->contentLayout()->addWidget(cards);
    // redrawPhotos() and _editorPhotoCard() index these maps with [] and use the pointer at once,
    // so an entry is needed for each of photoCategories().
    _categorySections[category] = section;
    _findOnline[category] = find;
    _addPhoto[category] = add;
    _categoryCards[category] = cards;
    layout->addWidget(section);
  }
  redrawPending();
}

// Throws away all pending cards and builds them again from the pending list. This is what keeps
// the index held by each exclude button correct, so it has to run after every change to that list.
void PlantEditor::redrawPending() {
  if (!_pendingLayout) return;
  clearLayout(_pendingLayout);
  _pendingArea->setVisible(!pending.empty());
  if (pending.empty()) return;
  _pendingLayout->addWidget(new QLabel(QStringLiteral("AI-found images: check identification before saving. Photo "
                                                      "rights may be unverified; review before publishing or "
                                                      "sharing. Remove unsuitable images."),
                                       _pendingArea));
  // The layout was just emptied, so the label added above is item 0.
  auto* note = qobject_cast<QLabel*>(_pendingLayout->itemAt(0)->widget());
  note->setObjectName(QStringLiteral("editorPendingNote"));
  note->setWordWrap(true);
  for (size_t i = 0; i < pending.size(); ++i) {
    const ResearchPhoto& photo = pending[i];
    auto* card = new ui::Card(_pendingArea);
    card->setObjectName(QStringLiteral("editor-pending-%1").arg(i));
    auto* row = new QHBoxLayout;
    // Thumbnails are keyed by file path and not by position, so they still match after an
    // exclusion shifts the list. Until decoding is done there is no entry, and the label gets a
    // null photo.
    auto thumbnail = _pendingThumbnails.find(photo.file.string());
    row->addWidget(thumbnailLabel(thumbnail == _pendingThumbnails.end() ? nullptr : &thumbnail->second, QSize(62, 54),
                                  QStringLiteral("pendingThumbnail"), card));
    auto* texts = new QVBoxLayout;
    auto* caption = new QLabel(categoryCaption(photo.category), card);
    caption->setObjectName(QStringLiteral("pendingCaption"));
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    texts->addWidget(caption);
    QLabel* attribution = boundedLabel(qs("Source: " + photo.pageUrl + "\nRights: " + photo.license), 2,
                                       QStringLiteral("pendingAttribution"), card);
    // The card has room for two lines; the whole provenance, the author (who
    // becomes the stored credit) included, is one hover away.
    attribution->setToolTip(qs("Source: " + photo.pageUrl + "\nAuthor: " + photo.author + "\nRights: " + photo.license +
                               (photo.licenseUrl.empty() ? "" : " (" + photo.licenseUrl + ")")));
    texts->addWidget(attribution);
    row->addLayout(texts, 1);
    // Always active, also while a save runs: that save keeps what it took at its start.
    auto* exclude = iconButton(ui::Icon::exclude, QStringLiteral("Exclude this image"),
                               QStringLiteral("excludePendingPhoto"), card);
    // The handler keeps the position, which holds until the next redraw: after card 0 of three is
    // excluded, the former card 1 is rebuilt with index 0. The explicit this-> is needed because
    // the local button has the same name as the method.
    connect(exclude, &QToolButton::clicked, this, [this, i] { this->exclude(int(i)); });
    row->addWidget(exclude);
    card->contentLayout()->addLayout(row);
    _pendingLayout->addWidget(card);
  }
}

// An index out of range is ignored, so a late click does no harm. Only the list entry goes; the
// image file is not touched here. The stored photographs are redrawn too, because their section
// titles say whether AI images are pending in that category.
void PlantEditor::exclude(int pendingIndex) {
  if (pendingIndex < 0 || size_t(pendingIndex) >= pending.size()) return;
  pending.erase(pending.begin() + pendingIndex);
  redrawPending();
  redrawPhotos();
}

// Decodes on a worker from a copy of the paths, so the pending list may change meanwhile. The
// result replaces the whole map, and entries for images excluded in the meantime are simply not
// looked up. If decoding throws, the cards stay without thumbnails and no notice is shown.
void PlantEditor::decodePendingThumbnails() {
  std::vector<QString> files;
  for (const ResearchPhoto& photo : pending) files.push_back(QString::fromStdString(photo.file.string()));
  if (files.empty()) return;
  ui::Background::run(
      this,
      [files] {
        std::map<std::string, ui::DecodedPhoto> decoded;
        for (const QString& file : files) decoded[file.toStdString()] = decodeThumbnail(file);
        return decoded;
      },
      [this](std::map<std::string, ui::DecodedPhoto> decoded) {
        _pendingThumbnails = std::move(decoded);
        redrawPending();
      },
      [](std::exception_ptr) {});
}

// Brings the progress bar, the failure card, the section titles and the cards in line with the
// current fields. It reads nothing from the store, so it shows what the last accepted load left in
// _photos.
void PlantEditor::redrawPhotos() {
  if (!_photosLoading) return;
  _photosLoading->setVisible(_loadingPhotos);
  _photoFailure->setVisible(_photoLoadFailed);
  for (const std::string& category : photoCategories()) {
    // These pointers lead into _photos and are good only during this call; the handlers of a card
    // keep their own copy of the photograph.
    std::vector<const Photo*> shown;
    for (const Photo& photo : _photos)
      if (photo.category() == category) shown.push_back(&photo);
    const bool pendingHere = std::any_of(pending.begin(), pending.end(),
                                         [&](const ResearchPhoto& photo) { return photo.category == category; });
    QString title = categoryCaption(category) + QStringLiteral("\n%1 photographs attached").arg(shown.size());
    if (pendingHere) title += QStringLiteral(" (AI images pending)");
    _categorySections[category]->setTitle(title);

    QWidget* cards = _categoryCards[category];
    clearLayout(cards->layout());
    // While loading or after a failure a section stays empty, because "No photographs attached"
    // would claim something not known. The title above is set all the same, with the count from
    // the list held so far.
    if (_loadingPhotos || _photoLoadFailed) continue;
    if (shown.empty()) {
      auto* none = new QLabel(QStringLiteral("No photographs attached"), cards);
      none->setObjectName(QStringLiteral("editorNoPhotos"));
      cards->layout()->addWidget(none);
      continue;
    }
    for (size_t i = 0; i < shown.size(); ++i) {
      // Cards are rebuilt at every redraw, so their buttons follow the page's flags.
      cards->layout()->addWidget(_editorPhotoCard(*shown[i], int(i) + 1, int(shown.size())));
    }
  }
}

// Builds one card. The number counts from 1 within the category, so in a category of three, card 1
// cannot move earlier and card 3 cannot move later. The management buttons exist only when editing
// a stored plant with an editUnlocked callback; viewing is offered in any case.
QWidget* PlantEditor::_editorPhotoCard(const Photo& photo, int number, int count) {
  QWidget* parent = _categoryCards[photo.category()];
  const bool primary = _primaryPhotoIds.count(photo.id()) > 0;
  auto* card = new ui::Card(parent);
  card->setObjectName(qs("editor-photo-" + photo.id()));
  auto* row = new QHBoxLayout;
  auto thumbnail = _thumbnails.find(photo.id());
  row->addWidget(thumbnailLabel(thumbnail == _thumbnails.end() ? nullptr : &thumbnail->second, QSize(76, 76),
                                QStringLiteral("photoThumbnail"), card),
                 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  auto* numberLabel = new QLabel(QStringLiteral("Photograph %1").arg(number), card);
  numberLabel->setObjectName(QStringLiteral("photoNumber"));
  QFont bold = numberLabel->font();
  bold.setBold(true);
  numberLabel->setFont(bold);
  texts->addWidget(numberLabel);
  if (primary) {
    auto* mark = new QWidget(card);
    mark->setObjectName(QStringLiteral("photoPrimaryMark"));
    auto* markRow = new QHBoxLayout(mark);
    markRow->setContentsMargins(0, 0, 0, 0);
    auto* star = new QLabel(mark);
    ui::setThemedPixmap(star, ui::Icon::starFilled, QPalette::Highlight, 16);
    markRow->addWidget(star);
    markRow->addWidget(new QLabel(QStringLiteral("Primary photograph"), mark), 1);
    texts->addWidget(mark);
  }
  // Text made of blanks alone counts as missing, so a card shows either some real attribution or
  // the line saying that none was recorded.
  const bool creditBlank = text::trim(photo.credit()).empty();
  const bool sourceBlank = text::trim(photo.source()).empty();
  if (!creditBlank) texts->addWidget(boundedLabel(qs(photo.credit()), 2, QStringLiteral("photoCredit"), card));
  if (!sourceBlank) texts->addWidget(boundedLabel(qs(photo.source()), 2, QStringLiteral("photoSource"), card));
  if (creditBlank && sourceBlank) {
    auto* missing = new QLabel(QStringLiteral("Attribution not recorded"), card);
    missing->setObjectName(QStringLiteral("photoAttributionMissing"));
    texts->addWidget(missing);
  }
  auto* buttons = new QHBoxLayout;
  auto* view = new QPushButton(QStringLiteral("View photograph"), card);
  ui::setThemedIcon(view, ui::Icon::view);
  view->setObjectName(QStringLiteral("viewPhotograph"));
  // The photograph is captured by value, as in the handlers below, because a reload replaces
  // _photos and a reference into it would dangle.
  connect(view, &QPushButton::clicked, this, [this, photo] { _openEditorPhotoViewer(photo); });
  buttons->addWidget(view);
  buttons->addStretch(1);
  if (isEdit && editUnlocked) {
    const bool manage = _canManagePhotos();
    auto* star =
        iconButton(primary ? ui::Icon::starFilled : ui::Icon::starOutline,
                   primary ? QStringLiteral("Primary photograph") : QStringLiteral("Set as primary photograph"),
                   QStringLiteral("primaryPhotograph"), card);
    star->setEnabled(manage && !primary);
    connect(star, &QToolButton::clicked, this, [this, photo] { _selectEditorPrimary(photo); });
    auto* earlier = iconButton(ui::Icon::arrowUp, QStringLiteral("Move photograph earlier"),
                               QStringLiteral("movePhotographEarlier"), card);
    earlier->setEnabled(manage && number > 1);
    connect(earlier, &QToolButton::clicked, this, [this, photo] { _moveEditorPhoto(photo, -1); });
    auto* later = iconButton(ui::Icon::arrowDown, QStringLiteral("Move photograph later"),
                             QStringLiteral("movePhotographLater"), card);
    later->setEnabled(manage && number < count);
    connect(later, &QToolButton::clicked, this, [this, photo] { _moveEditorPhoto(photo, +1); });
    auto* remove =
        iconButton(ui::Icon::remove,
                   _photoDeletionAvailable() ? QStringLiteral("Delete photograph")
                                             : QStringLiteral("Deletion unavailable until sync is supported"),
                   QStringLiteral("deletePhotograph"), card);
    // Stays enabled even when deletion is unavailable: the click then leads to the dialog that
    // explains why, which a disabled button could not do.
    remove->setEnabled(manage);
    connect(remove, &QToolButton::clicked, this, [this, photo] { _requestEditorPhotoDeletion(photo); });
    for (QToolButton* button : {star, earlier, later, remove}) buttons->addWidget(button);
  }
  texts->addLayout(buttons);
  row->addLayout(texts, 1);
  card->contentLayout()->addLayout(row);
  return card;
}

// Loads the list, the primary choices and the missing thumbnails on a worker, then redraws. Each
// call takes a new generation number, and only the newest may change the page: if load 4 ends
// after load 5 was started, its result is dropped. The optional callback runs in every case,
// because callers use it to clear their busy flag.
void PlantEditor::_reloadEditorPhotos(std::function<void()> then) {
  const int generation = ++_photoLoadGeneration;
  // The ids are copied for the worker, which must not read _thumbnails while the page changes it.
  // Photographs listed here are not decoded a second time.
  std::set<std::string> known;
  for (const auto& [id, image] : _thumbnails) known.insert(id);
  ui::Background::run(
      this,
      [&store = storage, id = plant.id, known] {
        const std::vector<Photo> photos = store.photos(id);
        const PhotoGalleryView view(photos, store.readPhotoPresentation(photos));
        LoadedPhotos loaded;
        loaded.ordered = view.orderedPhotos();
        for (const Photo& photo : loaded.ordered)
          if (view.isPrimary(photo.id())) loaded.primary.insert(photo.id());
        for (const Photo& photo : loaded.ordered)
          if (!known.count(photo.id()))
            loaded.thumbnails[photo.id()] = decodeThumbnail(QString::fromStdString(store.photoFile(photo).string()));
        return loaded;
      },
      [this, generation, then](LoadedPhotos loaded) {
        if (generation == _photoLoadGeneration) {
          _photos = std::move(loaded.ordered);
          _primaryPhotoIds = std::move(loaded.primary);
          // Merged into the map and not assigned, since the load brings only thumbnails that were
          // not known before; replacing the map would lose the others.
          for (auto& [id, image] : loaded.thumbnails) _thumbnails[id] = std::move(image);
          _loadingPhotos = false;
          _photoLoadFailed = false;
          redrawPhotos();
        }
        if (then) then();
      },
      [this, generation, then](std::exception_ptr) {
        if (generation == _photoLoadGeneration) {
          _loadingPhotos = false;
          // The old list stays in _photos but its cards are hidden, and _canManagePhotos() refuses
          // changes until a reload succeeds.
          _photoLoadFailed = true;
          redrawPhotos();
        }
        if (then) then();
      });
}

// The common path for reordering, choosing the primary and deleting: gate, busy flag, last checks,
// store operation on a worker, reload. The operation runs off the page, so it must carry copies of
// what it needs and not touch widgets. The optional check runs on the page just before, and stops
// the operation by throwing.
void PlantEditor::_managePhoto(std::function<void(PlantStorage&)> operation, std::function<void()> check) {
  if (!_canManagePhotos()) {
    ui::notice(this, QStringLiteral("Photograph management requires active Edit Mode."));
    return;
  }
  // Set before anything else happens, so that _canManagePhotos() turns down a second click until
  // the reload at the end is over.
  _managingPhoto = true;
  updateBusy();
  // The flag is cleared only after the reload, so no change can be started from a list that is
  // already out of date.
  auto done = [this] {
    _reloadEditorPhotos([this] {
      _managingPhoto = false;
      updateBusy();
    });
  };
  // A failure also ends in a reload, so the page shows what the store really holds. It goes
  // through done() as well, since otherwise the flag would stay set.
  auto failed = [this, done](std::exception_ptr error) {
    ui::notice(this, QStringLiteral("Unable to update photograph: ") + ui::failureText(error));
    done();
  };
  // Exceptions thrown here take the same route as those from the worker, so a refused check still
  // gives a notice and clears the flag.
  try {
    need(editUnlocked && editUnlocked(), "Edit Mode has expired.");
    if (check) check();
  } catch (...) {
    failed(std::current_exception());
    return;
  }
  ui::Background::run(
      this, [&store = storage, operation] { operation(store); }, done, failed);
}

// Works out the new order of the category on the page and hands the store the full list of ids.
// With a, b, c and a move of c by -1, i is 2 and j is 1: erasing leaves a, b, and inserting at 1
// gives a, c, b.
void PlantEditor::_moveEditorPhoto(const Photo& photo, int delta) {
  std::vector<std::string> ids;
  for (const Photo& each : _photos)
    if (each.category() == photo.category()) ids.push_back(each.id());
  const auto found = std::find(ids.begin(), ids.end(), photo.id());
  const long i = found - ids.begin();
  const long j = i + delta;
  // An unknown photograph or a step past either end moves nothing. The test must come before the
  // erase, because for an unknown id the position is the end of the list.
  const bool moves = found != ids.end() && j >= 0 && j < long(ids.size());
  if (moves) {
    ids.erase(ids.begin() + i);
    ids.insert(ids.begin() + j, photo.id());
  }
  // Called even when nothing moves: the operation is then empty, but the gate still applies and
  // the list is reloaded.
  _managePhoto([moves, ids, plantId = plant.id, category = photo.category()](PlantStorage& store) {
    if (moves) store.reorderPhotos(plantId, category, ids);
  });
}

void PlantEditor::_selectEditorPrimary(const Photo& photo) {
  _managePhoto([plantId = plant.id, category = photo.category(), id = photo.id()](PlantStorage& store) {
    store.setPrimaryPhoto(plantId, category, id);
  });
}

// Permission is asked before the question, again after the answer, and once more in
// _managePhoto(), because Edit Mode or the synchronization can lapse while the dialog is open.
void PlantEditor::_requestEditorPhotoDeletion(const Photo& photo) {
  if (!_canManagePhotos()) {
    ui::notice(this, QStringLiteral("Photograph deletion requires active Edit Mode."));
    return;
  }
  if (!_photoDeletionAvailable()) {
    showDeletionUnavailable(this);
    return;
  }
  // The dialog runs its own event loop, in which the editor may be destroyed. The pointer then
  // turns null and has to be tested before any member is used.
  QPointer<PlantEditor> self(this);
  const bool confirmed = ui::confirm(
      this, QStringLiteral("Delete photograph?"),
      QStringLiteral("This will remove the selected photograph from the local library entry. Other photographs will "
                     "remain. If this is the primary photograph, another photograph will automatically become "
                     "primary. Publish local changes to synchronize the deletion with the TEST NAS."),
      QStringLiteral("Delete photograph"));
  if (!confirmed || !self) return;
  if (!_canManagePhotos() || !_photoDeletionAvailable()) {
    ui::notice(this, QStringLiteral("Photograph deletion authorization expired. No photographs have been removed."));
    return;
  }
  _managePhoto([plantId = plant.id, category = photo.category(),
                id = photo.id()](PlantStorage& store) { store.deletePhoto(plantId, category, id); },
               [this] { need(_photoDeletionAvailable(), "Compatible TEST synchronization is no longer available."); });
}

// Opens the viewer on the clicked photograph together with the others of its category, in the
// order of the page. The list is a copy, so a later reload does not disturb an open viewer.
void PlantEditor::_openEditorPhotoViewer(const Photo& photo) {
  std::vector<Photo> shown;
  for (const Photo& each : _photos)
    if (each.category() == photo.category()) shown.push_back(each);
  if (photoViewer()) {
    // The path lookup holds a pointer to the store and not to the editor, so it works for as long
    // as the store lives.
    photoViewer()(this, categoryCaption(photo.category()), shown, _primaryPhotoIds, photo.id(),
                  [store = &storage](const Photo& each) { return store->photoFile(each).string(); });
    return;
  }
  // Called from a click: a failure becomes a notice, never an escape into the event loop.
  try {
    showPhotoGallery(
        this, categoryCaption(photo.category()),
        [store = &storage](const Photo& each) { return store->photoFile(each); }, shown, _primaryPhotoIds, photo.id());
  } catch (...) {
    ui::notice(this, QStringLiteral("Photograph error: ") + ui::failureText(std::current_exception()));
  }
}

// Leads one photograph from the file picker through the citation question and the reading of the
// file into the store, then reloads. A call while another photograph change or a save is running
// is dropped without a notice.
void PlantEditor::attach(const std::string& category) {
  if (_managingPhoto || _attachingPhoto || _saving) return;
  if (editUnlocked && !editUnlocked()) {
    ui::notice(this, QStringLiteral("Edit Mode has expired."));
    return;
  }
  // Set before the dialogs, whose event loops would otherwise let a second attachment start. From
  // here on each way out has to reach finishAttach(), except where the editor itself is gone.
  _attachingPhoto = true;
  updateBusy();
  if (!_stored) {
    ui::notice(this, QStringLiteral("Save this new plant first; then use Edit to attach photographs."));
    finishAttach();
    return;
  }
  QPointer<PlantEditor> self(this);
  const std::optional<QString> picked = pickImage(this);
  if (!self) return;
  if (!picked) {
    finishAttach();
    return;
  }
  const QString name = QFileInfo(*picked).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // "Rose.JPG" gives "jpg". A name without a dot is taken whole, so "scan" gives "scan", and the
  // decision on it is left to the store.
  const std::string extension = text::lower((dot < 0 ? name : name.mid(dot + 1)).toStdString());
  const std::optional<QString> citation =
      ui::askText(this, QStringLiteral("Photo citation / source"),
                  QStringLiteral("Photographer, website URL, or personal photograph"));
  if (!self) return;
  if (!citation) {
    finishAttach();
    return;
  }
  const std::string credit = text::trim(citation->toStdString());
  if (credit.empty()) {
    ui::notice(this, QStringLiteral("User-added photographs require a citation."));
    finishAttach();
    return;
  }
  auto failed = [this](std::exception_ptr error) {
    ui::notice(this, QStringLiteral("Unable to attach image: ") + ui::failureText(error));
    finishAttach();
  };
  // Two background steps with a stop on the page between them: the first only reads the file, the
  // second writes to the store. The permission can thus be asked again on the page after a slow
  // read and before anything is stored.
  ui::Background::run(
      this, [file = std::filesystem::path(picked->toStdString())] { return readPickedImage(file); },
      [this, category, extension, credit, failed](std::string bytes) {
        if (editUnlocked && !editUnlocked()) {
          ui::notice(this, QStringLiteral("Edit Mode expired before attachment."));
          finishAttach();
          return;
        }
        // The plant is copied and the bytes are moved into the work, so it does not depend on the
        // editor's fields. On success the busy flag falls only after the reload, when the new
        // photograph is on the page.
        ui::Background::run(
            this,
            [&store = storage, entry = plant, category, bytes = std::move(bytes), extension, credit] {
              store.addPhoto(entry, category, bytes, extension, credit, "");
            },
            [this] { _reloadEditorPhotos([this] { finishAttach(); }); }, failed);
      },
      failed);
}

void PlantEditor::finishAttach() {
  _attachingPhoto = false;
  updateBusy();
}

// The name typed in the form wins over the stored one, so a search fits edits that are not saved
// yet; a blank field falls back to plant.latin.
void PlantEditor::findOnline(const std::string& category) {
  std::string name;
  if (EditorTextField* input = field(2)) name = text::trim(input->value());
  if (name.empty()) name = plant.latin;
  // Encoded by hand: a "+" in a name must not reach the service as a blank.
  const QByteArray term = QUrl::toPercentEncoding(qs(name) + QLatin1Char(' ') + categoryCaption(category));
  QUrl url(QString::fromUtf8(kImageSearch));
  // The term is already encoded, so strict mode has Qt take the query as it stands instead of
  // trying to correct it.
  url.setQuery(QStringLiteral("tbm=isch&q=") + QString::fromLatin1(term), QUrl::StrictMode);
  // Whether a browser opened is not reported.
  QDesktopServices::openUrl(url);
}

}  // namespace hvl
