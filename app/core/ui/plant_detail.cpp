/*
 * Shows one entry as a scrolling page: names, report card, photograph strip, field sections,
 * sources and traits. `reload()` reads everything on a worker into one `Reading`, then the UI
 * thread stores it and calls `rebuild()`, which makes a new body from the members and replaces the
 * old one. Section states and the scroll position are carried over between bodies, since the
 * widgets themselves are not. While the photograph viewer runs, `rebuild()` only notes that it is
 * due, and the viewer's scope object queues it on closing.
 */
#include "app/core/ui/plant_detail.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/storage.h"
#include "app/core/ui/detail_widgets.h"
#include "app/core/ui/gallery_viewer.h"
#include "app/core/ui/photo_gallery_view.h"
#include "app/ui/background.h"
#include "app/ui/chip.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/dialogs.h"
#include "app/ui/failure_text.h"
#include "app/ui/icons.h"
#include "app/ui/message_bar.h"
#include "app/ui/photo.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace {

using ui::qs;

// Text that trims to nothing counts as unfilled, so the page leaves its row out.
bool blank(const std::string& text) { return text::trim(text).empty(); }

// A missing key and a stored empty value give the same result, so callers need a single emptiness
// test.
std::string fieldValue(const Plant& plant, const std::string& key) {
  const auto value = plant.fields.find(key);
  return value ? std::string(*value) : std::string();
}

// The caption of a category for a kind, or the category key itself.
QString captionOf(const InsertionMap<std::string>& labels, const std::string& category) {
  const std::string* caption = labels.find(category);
  return qs(caption ? *caption : category);
}

// Section headers are buttons, where a lone "&" would mark a shortcut key
// ("Bark & stems"); titles are doubled on the way in and undone on the way out.
QString headerText(const QString& title) { return QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")); }
// Gives back the title that `section()` was called with: a header reading "Bark && stems" returns
// "Bark & stems". The two must match, since `_sectionOpen` is written under this text and looked
// up under the plain title.
QString titleOf(const ui::CollapsibleSection& section) {
  return section.header()->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// Plain text format keeps a value that happens to contain markup from being rendered as rich text.
QLabel* selectable(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("fieldValue"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// The label takes the parent's placeholder colour as its own text colour, so the parent must
// already exist and carry the palette wanted.
QLabel* muted(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, parent->palette().color(QPalette::PlaceholderText));
  label->setPalette(palette);
  return label;
}

// What one reload finds, put in place all at once.
struct Reading {
  // Filled on a worker and moved into the page's members on the UI thread, so the page does not
  // show a new entry beside old photographs.
  std::optional<Plant> current;
  std::vector<Photo> photos;
  std::set<std::string> primaryIds;
  std::optional<DetailReport> report;
};

}  // namespace

// Each row is a title, the first and last field number (both included) and whether the section
// starts open. "Leaves" covers fields 19 to 25; numbers between the ranges, such as 18 and 26,
// belong to no section. The title also serves as the key of the remembered open state, so renaming
// one resets that state.
const std::vector<PlantDetail::Section>& PlantDetail::plantSections() {
  static const std::vector<Section> sections = {
      {"General", 2, 17, true},   {"Leaves", 19, 25, false}, {"Bark & stems", 27, 33, false},
      {"Flowers", 35, 42, false}, {"Fruit", 44, 51, false},  {"Propagation", 53, 56, false},
  };
  return sections;
}

// Builds the fixed frame (app bar and scroll area) once; what scrolls inside it is made anew by
// each `rebuild()`.
PlantDetail::PlantDetail(PlantStorage& storage, Plant plant, DetailEditAction onEdit, DetailReportReader readReport,
                         QWidget* parent)
    : QWidget(parent),
      storage(storage),
      plant(std::move(plant)),
      onEdit(std::move(onEdit)),
      readReport(std::move(readReport)) {
  setObjectName(QStringLiteral("plantDetail"));
  ui::markScreen(this);
  setAutoFillBackground(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // App bar: back, the Latin name, edit.
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("detailAppBar"));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(8, 6, 8, 6);
  auto* back = new QToolButton(bar);
  back->setObjectName(QStringLiteral("detailBack"));
  back->setToolTip(QStringLiteral("Back"));
  back->setAccessibleName(QStringLiteral("Back"));
  ui::setThemedIcon(back, ui::Icon::back, QPalette::WindowText);
  back->setIconSize(QSize(24, 24));
  back->setAutoRaise(true);
  back->setMinimumSize(40, 40);
  // The page does not remove itself; it emits `closed` and leaves the rest to whoever is
  // connected.
  connect(back, &QToolButton::clicked, this, &PlantDetail::closed);
  _title = new QLabel(bar);
  _title->setObjectName(QStringLiteral("detailTitle"));
  QFont titleFont = _title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  _title->setFont(titleFont);
  _title->setTextFormat(Qt::PlainText);
  // With its width hint ignored, a long Latin name cannot force the page wider; the stretch of 1
  // gives the title whatever the two buttons leave.
  _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _editButton = new QToolButton(bar);
  _editButton->setObjectName(QStringLiteral("detailEdit"));
  _editButton->setToolTip(QStringLiteral("Edit (password required)"));
  _editButton->setAccessibleName(QStringLiteral("Edit (password required)"));
  ui::setThemedIcon(_editButton, ui::Icon::edit, QPalette::WindowText);
  _editButton->setIconSize(QSize(24, 24));
  _editButton->setAutoRaise(true);
  _editButton->setMinimumSize(40, 40);
  connect(_editButton, &QToolButton::clicked, this, &PlantDetail::edit);
  barLayout->addWidget(back);
  barLayout->addWidget(_title, 1);
  barLayout->addWidget(_editButton);
  layout->addWidget(bar);

  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("detailScroll"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  // Not a stop of its own for Tab: it shows no focus; Tab goes through its contents.
  _scroll->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(_scroll, 1);

  setTabOrder(back, _editButton);
  // The first call draws the entry passed in, without waiting for storage; `reload()` then brings
  // the photographs and the report. It must come after `_title` and `_scroll` are made, as
  // `rebuild()` uses both.
  rebuild();
  reload();
}

PlantDetail::~PlantDetail() = default;

// Everything the worker needs is copied into locals, so the work itself never touches the page.
// The storage is passed as a pointer and must outlive a read that is still running.
void PlantDetail::reload() {
  PlantStorage* store = &storage;
  const std::string id = plant.id;
  DetailReportReader reader = readReport;
  // Reads may finish out of order on the workers; only the newest is shown.
  const uint64_t reading = ++_readings;
  ui::Background::run(
      this,
      [store, id, reader] {
        auto reading = std::make_shared<Reading>();
        reading->current = store->byId(id);
        std::vector<Photo> photos = store->photos(id);
        Presentations rows = store->readPhotoPresentation(photos);
        // The gallery lives only for this read: its order and its primary marks are copied into
        // the result, so the page needs no placements afterwards.
        PhotoGalleryView gallery(photos, rows);
        reading->photos = gallery.orderedPhotos();
        for (const Photo& photo : reading->photos)
          if (gallery.isPrimary(photo.id())) reading->primaryIds.insert(photo.id());
        // The reader runs on the worker too, so it must not touch widgets.
        if (reader) reading->report = reader(*store, id);
        return reading;
      },
      [this, reading](std::shared_ptr<Reading> result) {
        if (reading != _readings) return;
        _current = std::move(result->current);
        _photos = std::move(result->photos);
        _primaryIds = std::move(result->primaryIds);
        _report = std::move(result->report);
        // The members are replaced even while the viewer is open; then the redraw waits, and
        // `reloaded` is emitted before the page shows the new data.
        rebuild();
        emit reloaded();
      },
      [this, reading](std::exception_ptr error) {
        // A failed read leaves the members and the page as they were; listeners learn of it
        // through the signal.
        if (reading == _readings) emit reloadFailed(error);
      });
}

void PlantDetail::edit() {
  if (!onEdit) return;
  // The callback may be called after the page is gone, so it holds a guarded pointer, which
  // becomes null when the page is deleted.
  QPointer<PlantDetail> guard(this);
  onEdit(shown(), [guard] {
    if (guard) guard->reload();
  });
}

// Opens the viewer on the photographs that share the tapped one's category. `_photos` is already
// in display order, so the group is as well, and being a copy it is unaffected by a reload that
// replaces `_photos` meanwhile.
void PlantDetail::_openPhotoViewer(const Photo& photo) {
  std::vector<Photo> group;
  for (const Photo& candidate : _photos)
    if (candidate.category() == photo.category()) group.push_back(candidate);
  const auto labels = EntryTypes::photoLabels(EntryTypes::kind(shown()));
  PlantStorage* store = &storage;
  // The tapped card stays alive while the viewer runs: a reload finishing
  // meanwhile redraws the page only after it has closed. The page itself may
  // be removed while the viewer runs (a session ending under it); then the
  // scope leaves it alone.
  struct ViewerScope {
    QPointer<PlantDetail> page;
    explicit ViewerScope(PlantDetail& p) : page(&p) { page->_viewerOpen = true; }
    // Running in a destructor, this clears the flag even when the viewer throws; otherwise later
    // rebuilds would be put off for good. The redraw is queued because it deletes the card whose
    // click is still being handled. The pending flag is tested again on the later turn, since
    // another rebuild may have done the work by then.
    ~ViewerScope() {
      if (!page) return;
      page->_viewerOpen = false;
      if (page->_rebuildPending)
        QMetaObject::invokeMethod(
            page,
            [guard = page] {
              if (guard && guard->_rebuildPending) guard->rebuild();
            },
            Qt::QueuedConnection);
    }
  } scope(*this);
  showPhotoGallery(
      this, captionOf(labels, photo.category()), [store](const Photo& p) { return store->photoFile(p); }, group,
      _primaryIds, photo.id());
}

// ---- layout -----------------------------------------------------------------

void PlantDetail::rebuild() {
  // Redrawing now would delete the tapped card under the running viewer. Several reloads in that
  // time collapse into one pending redraw, which uses the latest members.
  if (_viewerOpen) {
    _rebuildPending = true;
    return;
  }
  _rebuildPending = false;
  const Plant& entry = shown();
  const std::string kind = EntryTypes::kind(entry);
  const auto labels = EntryTypes::photoLabels(kind);
  _title->setText(qs(entry.latin));

  // Remember how the user left the sections before they are replaced.
  if (_body)
    for (auto* existing : _body->findChildren<ui::CollapsibleSection*>())
      _sectionOpen[titleOf(*existing)] = existing->isExpanded();
  // Read before the body is replaced, because the new body gets its position from this value at
  // the end.
  const int scrolled = _scroll->verticalScrollBar() ? _scroll->verticalScrollBar()->value() : 0;

  // Made without a parent and filled completely first; `setWidget()` below hands it to the scroll
  // area.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("detailBody"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 12, 20, 20);
  column->setSpacing(10);

  // Names.
  auto* latin = new QLabel(qs(entry.latin), body);
  latin->setObjectName(QStringLiteral("detailLatin"));
  latin->setTextFormat(Qt::PlainText);
  latin->setWordWrap(true);
  QFont latinFont = latin->font();
  latinFont.setPointSizeF(latinFont.pointSizeF() * 1.9);
  latinFont.setItalic(true);
  latin->setFont(latinFont);
  latin->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(latin);
  auto* common = new QLabel(qs(entry.common), body);
  common->setObjectName(QStringLiteral("detailCommon"));
  common->setTextFormat(Qt::PlainText);
  common->setWordWrap(true);
  QFont commonFont = common->font();
  commonFont.setPointSizeF(commonFont.pointSizeF() * 1.15);
  common->setFont(commonFont);
  column->addWidget(common);

  // The chip is a plain label here, so it takes no focus and shows the ordinary arrow cursor.
  if (kind != "Plant") {
    auto* chip = new ui::Chip(QStringLiteral("Other · ") + qs(kind), body, /*selectable=*/false);
    chip->setObjectName(QStringLiteral("detailKindChip"));
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setCursor(Qt::ArrowCursor);
    column->addWidget(chip, 0, Qt::AlignLeft);
  }

  if (_report) {
    auto* card = new TapCard(body);
    card->setObjectName(QStringLiteral("detailReportCard"));
    card->setAccessibleName(QStringLiteral("Verification & Photo Recovery report"));
    auto* heading = new QLabel(QStringLiteral("Verification & Photo Recovery report"), card);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto* counts = new QLabel(QStringLiteral("%1 potential conflicts · %2 missing values · %3 photo candidates")
                                  .arg(_report->conflicts)
                                  .arg(_report->missingValues)
                                  .arg(_report->photoCandidates),
                              card);
    counts->setObjectName(QStringLiteral("detailReportCounts"));
    card->contentLayout()->addWidget(heading);
    card->contentLayout()->addWidget(counts);
    QPointer<PlantDetail> guard(this);
    connect(card, &TapCard::clicked, this, [this, guard] {
      // Checked at the click and not when the card was drawn: a reload may have replaced the
      // report while the redraw was still waiting.
      if (!_report || !_report->open) return;
      _report->open(this, [guard] {
        if (guard) guard->reload();
      });
    });
    column->addWidget(card);
  }

  // Photographs.
  auto* photosHeading = new QLabel(QStringLiteral("Photographs"), body);
  photosHeading->setObjectName(QStringLiteral("detailPhotosHeading"));
  QFont headingFont = photosHeading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.15);
  photosHeading->setFont(headingFont);
  column->addWidget(photosHeading);
  column->addWidget(photoStrip());

  // Fields of the kind.
  if (kind == "Plant") {
    for (const Section& s : plantSections()) {
      std::vector<std::pair<QString, QString>> rows;
      for (int n = s.first; n <= s.last; ++n) {
        const std::string value = entry.field(n);
        if (!blank(value)) rows.emplace_back(qs(Catalog::label(n)), qs(value));
      }
      // The section is added even when all its fields are blank, so a Plant shows the same
      // headings whatever has been filled in.
      column->addWidget(section(QString::fromLatin1(s.title), s.open, rows));
    }
  } else {
    std::vector<std::pair<QString, QString>> rows;
    for (const std::string& name : EntryTypes::otherFields(kind)) {
      const std::string value = fieldValue(entry, EntryTypes::otherKey(name));
      if (!blank(value)) rows.emplace_back(qs(name), qs(value));
    }
    // The kind is part of the title, so the remembered open state is separate for each kind.
    column->addWidget(section(qs(kind) + QStringLiteral(" details"), true, rows));
  }

  // Citations of the user's own photographs.
  const bool anyCredit = std::any_of(entry.fields.begin(), entry.fields.end(),
                                     [](const auto& e) { return text::startsWith(e.first, "_photo_credit_"); });
  if (anyCredit) {
    std::vector<std::pair<QString, QString>> rows;
    for (const std::string& category : photoCategories()) {
      const std::string credit = fieldValue(entry, "_photo_credit_" + category);
      // Credit and origin are paired by category: `_photo_credit_whole` is listed unless
      // `_photo_origin_whole` is "ai", which keeps those credits out of the user's citations.
      if (!credit.empty() && fieldValue(entry, "_photo_origin_" + category) != "ai")
        rows.emplace_back(captionOf(labels, category), qs(credit));
    }
    column->addWidget(section(QStringLiteral("User photograph citations"), false, rows));
  }

  // Research sources.
  if (!fieldValue(entry, "_research_sources").empty()) column->addWidget(sourcesSection(ui::sourcesOf(entry)));

  // Identification traits: only a Plant lists any.
  std::vector<std::pair<QString, QString>> traitRows;
  if (kind == "Plant")
    for (const auto& [group, values] : entry.traits) {
      // A group without values gets no row; two values "a" and "b" become the single text "a · b".
      if (values.empty()) continue;
      QStringList parts;
      for (const std::string& value : values) parts << qs(value);
      traitRows.emplace_back(qs(group), parts.join(QStringLiteral(" · ")));
    }
  // Outside the test for the kind, so other kinds get this section too, without rows.
  column->addWidget(section(QStringLiteral("Identification traits"), false, traitRows));
  column->addStretch(1);

  _scroll->setWidget(body);  // deletes the previous body
  _body = body;
  // The scroll bar limits the value to its range, so an old position beyond the end of the new
  // page stops at its end.
  _scroll->verticalScrollBar()->setValue(scrolled);
}

// Lays the cards out in the order of the kind's captions, not of the photographs. `rebuild()`
// places the result in its column, which gives it a parent.
QWidget* PlantDetail::photoStrip() {
  const Plant& entry = shown();
  const auto labels = EntryTypes::photoLabels(EntryTypes::kind(entry));
  auto* strip = new QScrollArea;
  strip->setObjectName(QStringLiteral("photoStrip"));
  strip->setFixedHeight(stripHeight);
  strip->setFrameShape(QFrame::NoFrame);
  strip->setFocusPolicy(Qt::NoFocus);  // Tab goes through its cards
  strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  strip->setWidgetResizable(true);
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  // The inner scan keeps the display order within a category. A photograph whose category has no
  // caption for this kind gets no card here.
  for (const auto& [category, caption] : labels) {
    bool any = false;
    for (const Photo& photo : _photos)
      if (photo.category() == category) {
        layout->addWidget(photoCard(photo, qs(caption)));
        any = true;
      }
    if (!any) layout->addWidget(emptyPhotoCard(category, qs(caption)));
  }
  layout->addStretch(1);
  strip->setWidget(row);
  return strip;
}

QWidget* PlantDetail::photoCard(const Photo& photo, const QString& label) {
  auto* card = new TapCard;
  card->setObjectName(QStringLiteral("photoCard-") + qs(photo.id()));
  card->setProperty("category", qs(photo.category()));
  card->setAccessibleName(label);
  card->setFixedWidth(photoCardWidth);
  card->contentLayout()->setContentsMargins(8, 8, 8, 8);
  card->contentLayout()->setSpacing(4);

  // The 16 is the card's left and right margins of 8 each, so the picture exactly fills the width
  // between them.
  const QSize pictureSize(photoCardWidth - 16, 112);
  auto* picture = new QLabel(card);
  picture->setObjectName(QStringLiteral("photoCardPicture"));
  picture->setFixedSize(pictureSize);
  picture->setAlignment(Qt::AlignCenter);
  card->contentLayout()->addWidget(picture);
  // Decoded off the UI thread, cropped to fill; the label drops a result
  // that arrives after the page was rebuilt.
  QString file;
  // A path that cannot be worked out leaves `file` empty, so one bad photograph does not stop the
  // rest of the page from being built.
  try {
    file = qs(storage.photoFile(photo).string());
  } catch (...) {
  }
  ui::loadPhoto(picture, file, pictureSize, ui::PhotoFit::cover);

  auto* caption = new QLabel(label, card);
  caption->setObjectName(QStringLiteral("photoCardLabel"));
  QFont bold = caption->font();
  bold.setBold(true);
  caption->setFont(bold);
  card->contentLayout()->addWidget(caption);
  if (_primaryIds.count(photo.id())) {
    auto* primary = new QWidget(card);
    primary->setObjectName(QStringLiteral("photoCardPrimary"));
    auto* line = new QHBoxLayout(primary);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* star = new QLabel(primary);
    ui::setThemedPixmap(star, ui::Icon::star, QPalette::Highlight, 14);
    line->addWidget(star);
    line->addWidget(new QLabel(QStringLiteral("Primary"), primary));
    line->addStretch(1);
    card->contentLayout()->addWidget(primary);
  }
  if (!photo.credit().empty()) {
    auto* credit = muted(QString(), card);
    credit->setObjectName(QStringLiteral("photoCardCredit"));
    // Line breaks and runs of spaces become single spaces, so the credit fits on one line before
    // it is cut; the tooltip keeps the uncut text. The width is again the card's less its two
    // margins.
    const QString full = qs(photo.credit()).simplified();
    credit->setText(credit->fontMetrics().elidedText(full, Qt::ElideRight, photoCardWidth - 16));
    credit->setToolTip(full);
    card->contentLayout()->addWidget(credit);
  }
  card->contentLayout()->addStretch(1);
  // The photograph is captured by value, because a reload replaces `_photos` while this card may
  // still be on the page.
  connect(card, &TapCard::clicked, this, [this, photo] {
    // A failure must not escape into the event loop.
    try {
      _openPhotoViewer(photo);
    } catch (...) {
      ui::notice(this, QStringLiteral("Photograph error: ") + ui::failureText(std::current_exception()));
    }
  });
  return card;
}

// Stands in for a category without photographs. It is a plain `Card` with no click handler, and
// its caption carries the count, as in "Fruit (0)".
QWidget* PlantDetail::emptyPhotoCard(const std::string& category, const QString& label) {
  auto* card = new ui::Card;
  card->setObjectName(QStringLiteral("emptyPhotoCard-") + qs(category));
  card->setFixedWidth(emptyCardWidth);
  card->contentLayout()->setContentsMargins(8, 8, 8, 8);
  auto* icon = new QLabel(card);
  ui::setThemedPixmap(icon, ui::Icon::emptyImage, QPalette::PlaceholderText, 40);
  icon->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(label + QStringLiteral(" (0)"), card);
  text->setObjectName(QStringLiteral("emptyPhotoCardLabel"));
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  card->contentLayout()->addStretch(1);
  card->contentLayout()->addWidget(icon);
  card->contentLayout()->addWidget(text);
  card->contentLayout()->addStretch(1);
  return card;
}

QWidget* PlantDetail::section(const QString& title, bool openAtStart,
                              const std::vector<std::pair<QString, QString>>& rows) {
  // The state the user left wins over the default: "General" starts open, but once closed it is
  // stored as false and stays closed in later redraws of this page.
  auto found = _sectionOpen.find(title);
  auto* section =
      new ui::CollapsibleSection(headerText(title), nullptr, found == _sectionOpen.end() ? openAtStart : found->second);
  section->setObjectName(QStringLiteral("detailSection"));
  for (const auto& [label, value] : rows) {
    // The row's parent is the section's content widget, so all rows are deleted with the section
    // when the body is replaced.
    auto* row = new QWidget(section->content());
    row->setObjectName(QStringLiteral("fieldRow"));
    auto* line = new QVBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 6);
    line->setSpacing(1);
    auto* name = new QLabel(label, row);
    name->setObjectName(QStringLiteral("fieldLabel"));
    name->setTextFormat(Qt::PlainText);
    name->setWordWrap(true);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    line->addWidget(name);
    line->addWidget(selectable(value, row));
    section->contentLayout()->addWidget(row);
  }
  return section;
}

QWidget* PlantDetail::sourcesSection(const std::vector<std::string>& sources) {
  const QString title = QStringLiteral("Research sources (separate from plant information)");
  auto found = _sectionOpen.find(title);
  // Closed unless the user left it open, as a title not yet remembered counts as closed.
  auto* section = new ui::CollapsibleSection(headerText(title), nullptr, found != _sectionOpen.end() && found->second);
  section->setObjectName(QStringLiteral("detailSection"));
  for (const std::string& source : sources) {
    auto* row = new TapCard(section->content());
    row->setObjectName(QStringLiteral("sourceRow"));
    row->setFlat(true);
    const QString address = qs(source);
    row->setAccessibleName(address);
    row->setToolTip(address);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(address, row);
    text->setObjectName(QStringLiteral("sourceAddress"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    // At most two lines; a longer address is cut, the tooltip shows it whole.
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
    // Ignoring the width hint lets a long address without break points be narrower than its text,
    // so it does not widen the page.
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The link colour by role, not by value, so a theme change reaches it.
    text->setForegroundRole(QPalette::Link);
    auto* icon = new QLabel(row);
    ui::setThemedPixmap(icon, ui::Icon::openInBrowser, QPalette::Link, 18);
    line->addWidget(text, 1);
    line->addWidget(icon, 0, Qt::AlignVCenter);
    row->contentLayout()->addLayout(line);
    // The address is captured by value, so the handler does not depend on the `sources` list,
    // which is gone after the rebuild.
    connect(row, &TapCard::clicked, this, [address] { QDesktopServices::openUrl(QUrl(address)); });
    section->contentLayout()->addWidget(row);
  }
  return section;
}

}  // namespace hvl
