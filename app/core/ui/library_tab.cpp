#include "app/core/ui/library_tab.h"

#include <algorithm>

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/storage.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"

namespace hvl {

namespace {

constexpr int kThumbSize = 60;
constexpr int kDecodeWidth = 144;
constexpr size_t kPageSize = 48;
constexpr int kTrimDelayMs = 100;

using ui::qs;

QLabel* label(const QString& text, QWidget* parent, bool italic = false, bool bold = false, qreal scale = 1.0) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setItalic(italic);
  f.setBold(bold);
  if (scale != 1.0) f.setPointSizeF(f.pointSizeF() * scale);
  l->setFont(f);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// A row card that opens its entry when clicked, or on Enter or Space.
class RowCard : public ui::Card {
 public:
  RowCard(std::function<void()> activate, QWidget* parent) : ui::Card(parent), _activate(std::move(activate)) {
    setObjectName(QStringLiteral("libraryRow"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    contentLayout()->setContentsMargins(8, 6, 8, 6);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _activate();
    ui::Card::mouseReleaseEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
      _activate();
      return;
    }
    ui::Card::keyPressEvent(event);
  }

 private:
  std::function<void()> _activate;
};

// Not inside a closed section below `root`; unlike isVisibleTo, also true
// for widgets never shown yet.
bool openWithin(const QWidget* widget, const QWidget* root) {
  for (const QWidget* w = widget; w && w != root; w = w->parentWidget())
    if (w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->isHidden()) return false;
  return widget != nullptr;
}

}  // namespace

QString ThumbnailCache::keyOf(const Photo& photo, const QString& file) {
  return qs(photo.id()) + QLatin1Char('|') + QString::number(photo.updated_at()) + QLatin1Char('|') + file;
}

std::optional<QPixmap> ThumbnailCache::get(const Photo& photo, const QString& file) {
  const QString key = keyOf(photo, file);
  if (auto found = _done.constFind(key); found != _done.constEnd()) return *found;
  if (_running.contains(key)) return std::nullopt;
  _running.insert(key, true);
  ++_pending;
  ui::Background::run(
      this,
      [file]() {
        // Decoded straight to 144 pixels wide: a full-size photograph is
        // never held in memory for a 60-pixel square.
        QImageReader reader(file);
        reader.setAutoTransform(true);
        QSize size = reader.size();
        if (size.isValid() && size.width() > 0)
          reader.setScaledSize(QSize(kDecodeWidth, std::max(1, size.height() * kDecodeWidth / size.width())));
        return reader.read();
      },
      [this, key](QImage image) {
        _running.remove(key);
        --_pending;
        _done.insert(key, image.isNull() ? QPixmap() : QPixmap::fromImage(image));
        emit ready(key);
      },
      [this, key](std::exception_ptr) {
        _running.remove(key);
        --_pending;
        _done.insert(key, QPixmap());
        emit ready(key);
      });
  return std::nullopt;
}

LibraryThumbnail::LibraryThumbnail(ThumbnailCache* cache, QWidget* parent) : QWidget(parent), _cache(cache) {
  setObjectName(QStringLiteral("libraryThumbnail"));
  setFixedSize(kThumbSize, kThumbSize);
  connect(cache, &ThumbnailCache::ready, this, [this](const QString& key) {
    if (key != _key || !_photo) return;
    if (auto picture = _cache->get(_photo->photo, _photo->file)) _picture = *picture;
    update();
  });
}

void LibraryThumbnail::setPhoto(const std::optional<LibraryPhoto>& photo) {
  const QString key = photo ? ThumbnailCache::keyOf(photo->photo, photo->file) : QString();
  if (key == _key && !_key.isEmpty()) return;
  _photo = photo;
  _key = key;
  _picture = QPixmap();
  if (photo)
    if (auto picture = _cache->get(photo->photo, photo->file)) _picture = *picture;
  update();
}

void LibraryThumbnail::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 6, 6);
  p.setClipPath(clip);
  if (!_picture.isNull()) {
    // Cropped to fill: scaled to cover the square, centred.
    QSize scaled = _picture.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
    QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
    p.drawPixmap(target, _picture);
    return;
  }
  p.fillPath(clip, palette().color(QPalette::AlternateBase));
  const int icon = 30;
  p.drawPixmap((width() - icon) / 2, (height() - icon) / 2,
               ui::iconPixmap(ui::Icon::plant, palette().color(QPalette::PlaceholderText), icon));
}

LibraryTab::LibraryTab(LibraryTabHooks hooks, QWidget* parent)
    : QWidget(parent),
      _hooks(std::move(hooks)),
      _search(new QLineEdit(this)),
      _addButton(new QToolButton(this)),
      _countLine(new QLabel(this)),
      _header(new QWidget(this)),
      _scroll(new QScrollArea(this)),
      _holder(new QWidget),
      _cache(new ThumbnailCache(this)) {
  setObjectName(QStringLiteral("libraryTab"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* searchRow = new QHBoxLayout;
  QLineEdit* search = _search;
  search->setObjectName(QStringLiteral("librarySearch"));
  search->setPlaceholderText(QStringLiteral("Search names, descriptions and traits"));
  search->setAccessibleName(QStringLiteral("Search names, descriptions and traits"));
  search->setClearButtonEnabled(true);
  ui::addThemedAction(search, ui::Icon::search, QPalette::PlaceholderText, QLineEdit::LeadingPosition);
  search->setMinimumHeight(40);
  connect(search, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Text that filters as the shown list does (a space typed at its end)
    // would draw the same list again: it stays as it is.
    if (_list && libraryQuery(text.toStdString()) == _shownQuery && _hooks.entries().generation == _shownGeneration &&
        (width() >= wideBreakpoint) == _wide)
      return;
    rebuild();
  });
  _addButton->setObjectName(QStringLiteral("libraryAddButton"));
  ui::setThemedIcon(_addButton, ui::Icon::plus);
  _addButton->setIconSize(QSize(24, 24));
  _addButton->setToolTip(QStringLiteral("Add / Research"));
  _addButton->setAccessibleName(QStringLiteral("Add / Research"));
  _addButton->setMinimumSize(40, 40);
  connect(_addButton, &QToolButton::clicked, this, [this] {
    if (_hooks.enterAddMode) _hooks.enterAddMode();
  });
  searchRow->addWidget(search, 1);
  searchRow->addWidget(_addButton);
  layout->addLayout(searchRow);

  _countLine->setObjectName(QStringLiteral("libraryCount"));
  _countLine->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(_countLine);

  _header->setObjectName(QStringLiteral("libraryHeader"));
  // The same geometry as a table row: card margin, photo cell, spacing,
  // two equal columns, then the chevron's width.
  auto* header = new QHBoxLayout(_header);
  header->setContentsMargins(8, 4, 8 + 12 + 20, 4);
  header->setSpacing(12);
  auto* photo = label(QStringLiteral("Photo"), _header, false, true);
  photo->setFixedWidth(76 - 8);
  header->addWidget(photo);
  auto* latinHeading = label(QStringLiteral("Latin name"), _header, false, true);
  auto* commonHeading = label(QStringLiteral("Common name"), _header, false, true);
  latinHeading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  commonHeading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  header->addWidget(latinHeading, 1);
  header->addWidget(commonHeading, 1);
  layout->addWidget(_header);

  _scroll->setObjectName(QStringLiteral("libraryScroll"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  // The lists are swapped inside one holder: taking a list out of the scroll
  // area would re-parent every row of it at once.
  _holder->setObjectName(QStringLiteral("libraryListHolder"));
  auto* holderLayout = new QVBoxLayout(_holder);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  holderLayout->setSpacing(0);
  _empty = label(QString(), _holder);
  _empty->setObjectName(QStringLiteral("libraryEmpty"));
  _empty->setAlignment(Qt::AlignCenter);
  _empty->hide();
  holderLayout->addWidget(_empty, 1);
  _scroll->setWidget(_holder);
  layout->addWidget(_scroll, 1);
  setTabOrder(search, _addButton);
  // Scrolling, or the list growing or shrinking, may bring unmade items near.
  connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleFill(); });
  connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scheduleFill(); });
}

// A row of the list and, in the wide layout, the headings that go above it.
// Made once and refilled for whichever entry takes its place.
class LibrarySlot : public QWidget {
 public:
  LibrarySlot(bool wide, ThumbnailCache* cache, std::function<void(const std::string& id)> open, QWidget* parent)
      : QWidget(parent), _wide(wide), _layout(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("librarySlot"));
    // Always as tall as its content, which the list has room for once laid
    // out; while a page is laid out at its old height (its rows just
    // refilled or hidden) nothing of it is stretched or squeezed.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(6);
    _row = new RowCard([this, open = std::move(open)] { open(_id); }, this);
    _layout->addWidget(_row);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    _row->contentLayout()->addLayout(line);
    _thumbnail = new LibraryThumbnail(cache, _row);
    const QColor quiet = palette().color(QPalette::PlaceholderText);
    if (wide) {
      // The photo cell: as wide as the header's "Photo".
      auto* cell = new QWidget(_row);
      cell->setFixedWidth(76 - 8);
      auto* cellLayout = new QHBoxLayout(cell);
      cellLayout->setContentsMargins(0, 0, 0, 0);
      _thumbnail->setParent(cell);
      cellLayout->addWidget(_thumbnail);
      cellLayout->addStretch(1);
      line->addWidget(cell);
      _latin = label(QString(), _row, true);
      _common = label(QString(), _row);
      line->addWidget(_latin, 1);
      line->addWidget(_common, 1);
    } else {
      line->addWidget(_thumbnail);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      _latin = label(QString(), _row, true, false, 1.05);
      _common = label(QString(), _row);
      _common->setForegroundRole(QPalette::PlaceholderText);
      texts->addWidget(_latin);
      texts->addWidget(_common);
      line->addLayout(texts, 1);
    }
    _latin->setObjectName(QStringLiteral("rowLatin"));
    _common->setObjectName(QStringLiteral("rowCommon"));
    _latin->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _common->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* chevron = new QLabel(_row);
    chevron->setPixmap(ui::iconPixmap(ui::Icon::chevron, quiet, 20));
    line->addWidget(chevron);
  }

  void fill(const Plant& entry, const QString& group, const QString& subgroup,
            const std::optional<LibraryPhoto>& photo) {
    setHeading(_group, group, "libraryGroupHeading", 1.25, QMargins(0, 10, 0, 2), 0);
    setHeading(_subgroup, subgroup, "librarySubgroupHeading", 1.05, QMargins(4, 4, 0, 0), _group ? 1 : 0);
    if (_id == entry.id && _latin->text() == qs(entry.latin) && _shownCommon == entry.common) {
      _thumbnail->setPhoto(photo);
      return;
    }
    _id = entry.id;
    _shownCommon = entry.common;
    _row->setProperty("plantId", qs(entry.id));
    _row->setAccessibleName(qs(entry.latin));
    _latin->setText(qs(entry.latin));
    const QString common = qs(entry.common);
    if (!common.isEmpty())
      _common->setText(common);
    else
      _common->setText(_wide ? QStringLiteral("Not entered") : QStringLiteral("Common name not entered"));
    _thumbnail->setPhoto(photo);
  }

 private:
  // A heading above the row, made the first time one is needed.
  void setHeading(QLabel*& heading, const QString& text, const char* name, qreal scale, QMargins margins, int at) {
    if (text.isEmpty()) {
      if (heading) heading->hide();
      return;
    }
    if (!heading) {
      heading = label(text, this, false, true, scale);
      heading->setObjectName(QString::fromLatin1(name));
      heading->setContentsMargins(margins);
      _layout->insertWidget(at, heading);
    } else {
      heading->setText(text);
    }
    heading->show();
  }

  bool _wide;
  QVBoxLayout* _layout;
  QLabel* _group = nullptr;
  QLabel* _subgroup = nullptr;
  RowCard* _row;
  LibraryThumbnail* _thumbnail;
  QLabel* _latin;
  QLabel* _common;
  std::string _id;
  std::string _shownCommon;
};

// A collapsible section of the narrow layout with its rows.
struct LibraryTab::NarrowSubgroup {
  ui::CollapsibleSection* section = nullptr;
  QLabel* subtitle = nullptr;
  QString key;
  int rank = 0;
  Fill rows;
};

// A group's card in the narrow layout, kept while the layout stays narrow.
// Its subsections are made when it first opens; a group or subgroup that a
// query leaves out is hidden, not deleted.
struct LibraryTab::NarrowGroup {
  ui::Card* card = nullptr;
  ui::CollapsibleSection* section = nullptr;
  QLabel* subtitle = nullptr;
  QString key;
  LibraryGroup listed;  // what it shows now
  bool listedNow = false;
  bool made = false;
  Fill direct;  // the entries of a group without subgroups
  std::map<std::string, std::unique_ptr<NarrowSubgroup>> subgroups;
};

namespace {

// A section whose header carries the title, with the subtitle right under it.
ui::CollapsibleSection* section(QWidget* parent, QLabel*& subtitle) {
  auto* s = new ui::CollapsibleSection(QString(), parent, false);
  subtitle = label(QString(), s, false, false, 0.9);
  subtitle->setObjectName(QStringLiteral("sectionSubtitle"));
  subtitle->setContentsMargins(24, 0, 0, 4);
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  if (auto* layout = qobject_cast<QVBoxLayout*>(s->layout())) layout->insertWidget(1, subtitle);
  return s;
}

// Sets a section's texts and, without it counting as the user's choice, its state.
void present(ui::CollapsibleSection* s, QLabel* subtitle, const QString& title, size_t count, const QString& key,
             bool open) {
  const QString sub = QString::number(count) + QStringLiteral(" entries");
  if (s->header()->text() != title) s->setTitle(title);
  s->setAccessibleName(title);
  s->setAccessibleDescription(sub);
  subtitle->setText(sub);
  s->setProperty("sectionKey", key);
  QSignalBlocker quiet(s);
  s->setExpanded(open);
}

int subgroupRank(const std::string& group, const std::string& subgroup) {
  const std::vector<std::string>& names = LibrarySort::subgroupsOf(group);
  auto found = std::find(names.begin(), names.end(), subgroup);
  return int(found - names.begin());  // "Other / Unspecified" after the listed ones
}

int groupRank(const std::string& group) {
  const std::vector<std::string>& names = LibrarySort::groups();
  return int(std::find(names.begin(), names.end(), group) - names.begin());
}

}  // namespace

LibraryTab::~LibraryTab() = default;

bool LibraryTab::sectionStartsOpen(const QString& key, const std::string& query) const {
  auto found = _sectionOpen.find(key);
  if (found != _sectionOpen.end()) return found->second;
  return !query.empty();
}

void LibraryTab::rebuild() {
  _wide = width() >= wideBreakpoint;
  const std::string query = libraryQuery(_search->text().toStdString());
  const HomeEntries entries = _hooks.entries();
  LibraryListing listing = entries.index->list(query);
  _countLine->setText(QString::number(listing.count) + QStringLiteral(" library entries - Local search only"));
  _header->setVisible(_wide);

  const int scrollPosition = _list ? _scroll->verticalScrollBar()->value() : 0;
  if (!_list || _listWide != _wide) replaceList();
  const std::string previousQuery = _shownQuery;
  _shownQuery = query;
  _shownGeneration = entries.generation;
  _fills.clear();
  if (listing.count == 0) {
    _empty->setText(entries.plants->empty() ? QStringLiteral("No entries yet. Use + to add your first plant.")
                                            : QStringLiteral("No matching plants."));
    _list->hide();
    _empty->show();
    reset(_wideFill, {});
    for (auto& [rank, group] : _groups) group->card->hide();
  } else {
    _empty->hide();
    if (_wide)
      buildWide(listing);
    else
      buildNarrow(listing, query);
    _list->show();
  }
  // Enough rows at once to cover the visible part, and without a query the
  // position the list was scrolled to, which it keeps: every row is taller
  // than 40 pixels.
  const int kept = query.empty() ? scrollPosition : 0;
  // A new query starts from the top.
  if (query != previousQuery) _scroll->verticalScrollBar()->setValue(kept);
  fillInOrder(0, (kept + std::max(_scroll->viewport()->height(), 400)) / 40 + 16);
  hideLeftovers(1);
  // The pages whose rows went take their new height now, and the scroll
  // range follows on this turn: a page keeps its minimum height until its
  // layout runs, which would otherwise take a few turns to reach the list.
  forEachFill([](Fill& fill) {
    for (QPointer<QWidget>& page : fill.pages)
      if (page && !page->isHidden()) page->layout()->activate();
  });
  _list->layout()->activate();
  _holder->layout()->activate();
  QEvent request(QEvent::LayoutRequest);  // the scroll area sizes the holder on it
  QCoreApplication::sendEvent(_holder, &request);
  scheduleFill();
  scheduleTrim();
}

void LibraryTab::reset(Fill& fill, std::vector<PendingItem> items) {
  fill.items = std::move(items);
  fill.next = 0;  // the made rows are refilled from the first on; hideLeftovers hides the rest
}

bool LibraryTab::hideLeftovers(Fill& fill, int& pageBudget) {
  // In a closed section they are out of sight already; opening it comes back here.
  if (!fill.container || !openWithin(fill.container, _list)) return true;
  // A page with no row left goes as a whole, which hides its rows at once.
  // Hiding a page of 48 rows costs about a millisecond, so only `pageBudget`
  // of them go now; the others leave the layout (they take no room) and
  // wait outside the list's area, where nothing of them is drawn, to be
  // hidden on later turns. Those out of the layout are always the last pages.
  bool done = true;
  for (size_t page = 0; page < fill.pages.size(); ++page) {
    const size_t first = page * kPageSize;
    const size_t end = std::min(fill.cells.size(), first + kPageSize);
    QWidget* widget = fill.pages[page];
    if (first >= fill.next) {
      if (!widget || widget->isHidden()) continue;
      if (pageBudget > 0) {
        widget->hide();
        attachPage(fill, page);
        --pageBudget;
      } else if (!widget->property("detached").toBool()) {
        fill.layout->removeWidget(widget);
        widget->setProperty("detached", true);
        widget->move(widget->x(), -widget->height() - 1000);
        done = false;
      } else {
        done = false;
      }
      continue;
    }
    for (size_t i = std::max(first, fill.next); i < end; ++i) fill.cells[i]->hide();
  }
  return done;
}

void LibraryTab::attachPage(Fill& fill, size_t page) {
  QWidget* widget = fill.pages[page];
  if (!widget->property("detached").toBool()) return;
  widget->setProperty("detached", false);
  fill.layout->insertWidget(fill.insertAt + int(page), widget);  // every earlier page is in the layout
}

void LibraryTab::hideLeftovers(int pageBudget) {
  bool done = true;
  forEachFill([&](Fill& fill) { done = hideLeftovers(fill, pageBudget) && done; });
  if (done || _hideScheduled) return;
  _hideScheduled = true;
  QTimer::singleShot(0, this, [this] {
    _hideScheduled = false;
    hideLeftovers(2);
  });
}

void LibraryTab::buildWide(const LibraryListing& listing) {
  std::vector<PendingItem> items;
  items.reserve(listing.count);
  for (const LibraryGroup& group : listing.groups) {
    QString groupHeading = qs(group.name) + QStringLiteral(" (") + QString::number(group.count) + QStringLiteral(")");
    for (const LibrarySubgroup& subgroup : group.subgroups) {
      QString subgroupHeading = qs(subgroup.name);
      for (const Plant* entry : subgroup.entries) {
        items.push_back({entry, std::move(groupHeading), std::move(subgroupHeading)});
        groupHeading.clear();
        subgroupHeading.clear();
      }
    }
  }
  if (!_wideFill.container) {
    _wideFill.container = _list;
    _wideFill.layout = static_cast<QVBoxLayout*>(_list->layout());
    _wideFill.insertAt = 0;
    _wideFill.wide = true;
  }
  reset(_wideFill, std::move(items));
  _fills.push_back(&_wideFill);
}

void LibraryTab::buildNarrow(const LibraryListing& listing, const std::string& query) {
  const QString q = qs(query);
  auto* listLayout = static_cast<QVBoxLayout*>(_list->layout());
  for (auto& [rank, group] : _groups) group->listedNow = false;

  for (const LibraryGroup& listed : listing.groups) {
    const int rank = groupRank(listed.name);
    std::unique_ptr<NarrowGroup>& slot = _groups[rank];
    if (!slot) {
      slot = std::make_unique<NarrowGroup>();
      NarrowGroup* group = slot.get();
      group->card = new ui::Card;
      group->card->setObjectName(QStringLiteral("libraryGroupCard"));
      group->card->contentLayout()->setContentsMargins(4, 4, 4, 4);
      group->section = section(group->card, group->subtitle);
      group->card->contentLayout()->addWidget(group->section);
      int at = 0;
      for (auto& [other, made] : _groups)
        if (other < rank && made && made.get() != group) ++at;
      listLayout->insertWidget(at, group->card);
      group->direct.container = group->section->content();
      group->direct.layout = group->section->contentLayout();
      connect(group->section, &ui::CollapsibleSection::expandedChanged, group->section, [this, group](bool open) {
        _sectionOpen[group->key] = open;
        if (!open) return;
        if (!group->made) {
          const size_t first = _fills.size();
          // Its fills go to the end of the shown ones: made in order there.
          buildNarrowGroup(*group, _shownQuery);
          fillInOrder(first, std::max(_scroll->viewport()->height(), 400) / 40 + 16);
          hideLeftovers(1);
          scheduleFill();
          return;
        }
        std::vector<Fill*> fills{&group->direct};
        for (auto& [name, sub] : group->subgroups) fills.push_back(&sub->rows);
        shownAgain(fills);
      });
    }
    NarrowGroup& group = *slot;
    group.listedNow = true;
    group.listed = listed;
    group.key = QStringLiteral("group-") + qs(listed.name) + QLatin1Char('-') + q;
    present(group.section, group.subtitle, qs(listed.name), listed.count, group.key,
            sectionStartsOpen(group.key, query));
    group.card->show();
    if (group.section->isExpanded() || group.made) buildNarrowGroup(group, query);
  }
  for (auto& [rank, group] : _groups) {
    if (group->listedNow) continue;
    group->card->hide();
    reset(group->direct, {});
    for (auto& [name, sub] : group->subgroups) reset(sub->rows, {});
  }
}

void LibraryTab::buildNarrowGroup(NarrowGroup& group, const std::string& query) {
  group.made = true;
  const QString q = qs(query);
  auto rowsOf = [](const std::vector<const Plant*>& entries) {
    std::vector<PendingItem> items;
    items.reserve(entries.size());
    for (const Plant* entry : entries) items.push_back({entry, {}, {}});
    return items;
  };
  std::vector<NarrowSubgroup*> listed;
  for (const LibrarySubgroup& subgroup : group.listed.subgroups) {
    if (subgroup.name.empty()) {
      reset(group.direct, rowsOf(subgroup.entries));
      _fills.push_back(&group.direct);
      continue;
    }
    std::unique_ptr<NarrowSubgroup>& made = group.subgroups[subgroup.name];
    if (!made) {
      made = std::make_unique<NarrowSubgroup>();
      NarrowSubgroup* sub = made.get();
      sub->rank = subgroupRank(group.listed.name, subgroup.name);
      sub->section = section(group.section->content(), sub->subtitle);
      int at = 0;
      for (auto& [name, other] : group.subgroups)
        if (other && other.get() != sub && other->rank < sub->rank) ++at;
      group.section->contentLayout()->insertWidget(at, sub->section);
      sub->rows.container = sub->section->content();
      sub->rows.layout = sub->section->contentLayout();
      connect(sub->section, &ui::CollapsibleSection::expandedChanged, sub->section, [this, sub](bool open) {
        _sectionOpen[sub->key] = open;
        if (open) shownAgain({&sub->rows});
      });
    }
    NarrowSubgroup& sub = *made;
    sub.key =
        QStringLiteral("sub-") + qs(group.listed.name) + QLatin1Char('-') + qs(subgroup.name) + QLatin1Char('-') + q;
    present(sub.section, sub.subtitle, qs(subgroup.name), subgroup.entries.size(), sub.key,
            sectionStartsOpen(sub.key, query));
    sub.section->show();
    reset(sub.rows, rowsOf(subgroup.entries));
    _fills.push_back(&sub.rows);
    listed.push_back(&sub);
  }
  for (auto& [name, sub] : group.subgroups) {
    if (std::find(listed.begin(), listed.end(), sub.get()) != listed.end()) continue;
    sub->section->hide();
    reset(sub->rows, {});
  }
  if (listed.empty() && group.listed.subgroups.empty()) reset(group.direct, {});
}

void LibraryTab::shownAgain(const std::vector<Fill*>& fills) {
  // Rows for the opened part at once; its rows left from another list hidden.
  int budget = std::max(_scroll->viewport()->height(), 400) / 40 + 16;
  for (Fill* fill : fills) {
    if (budget <= 0 || !openWithin(fill->container, _list)) continue;
    const int count = int(std::min<size_t>(size_t(budget), fill->items.size() - fill->next));
    makeItems(*fill, count);
    budget -= count;
  }
  hideLeftovers(1);
  scheduleFill();
}

void LibraryTab::fillInOrder(size_t first, int budget) {
  for (size_t i = first; i < _fills.size() && budget > 0; ++i) {
    Fill& fill = *_fills[i];
    if (!openWithin(fill.container, _list)) continue;  // in a closed section
    const int count = int(std::min<size_t>(size_t(budget), fill.items.size() - fill.next));
    makeItems(fill, count);
    budget -= count;
  }
}

void LibraryTab::makeItems(Fill& fill, int count) {
  // Each row shown into a shown page would lay that page out again (showing
  // a child activates its parent's layout): a page whose rows change from
  // hidden to shown is held hidden meanwhile and shown once at the end.
  QWidget* held = nullptr;
  auto release = [&held] {
    if (held) held->show();
    held = nullptr;
  };
  for (int made = 0; made < count && fill.next < fill.items.size(); ++made) {
    const PendingItem& item = fill.items[fill.next];
    const size_t i = fill.next++;
    const size_t pageIndex = i / kPageSize;
    if (pageIndex == fill.pages.size()) {
      auto* page = new QWidget(fill.container);
      page->setObjectName(QStringLiteral("libraryPage"));
      auto* pageLayout = new QVBoxLayout(page);
      // The page grows to its rows' height before it lays them out: at its
      // old height every row of it would be squeezed in, then placed again.
      pageLayout->setSizeConstraint(QLayout::SetMinimumSize);
      pageLayout->setContentsMargins(0, 0, 0, 0);
      pageLayout->setSpacing(fill.layout->spacing());
      page->hide();  // shown by release, with its first rows
      fill.layout->insertWidget(fill.insertAt + int(pageIndex), page);
      fill.pages.emplace_back(page);
    }
    QWidget* page = fill.pages[pageIndex];
    attachPage(fill, pageIndex);  // left by hideLeftovers
    if (page != held && page->isHidden()) {
      release();
      // Hidden as a whole with rows from another list: they stay hidden
      // until refilled.
      const size_t end = std::min(fill.cells.size(), (pageIndex + 1) * kPageSize);
      for (size_t j = pageIndex * kPageSize; j < end; ++j) fill.cells[j]->hide();
      held = page;
    }
    LibrarySlot* slot = nullptr;
    if (i < fill.cells.size()) {
      slot = fill.cells[i];
    } else {
      slot = new LibrarySlot(
          fill.wide, _cache, [this](const std::string& id) { openEntry(id); }, page);
      static_cast<QVBoxLayout*>(page->layout())->addWidget(slot);
      fill.cells.push_back(slot);
    }
    std::optional<LibraryPhoto> photo = _hooks.thumbnailOf ? _hooks.thumbnailOf(*item.entry) : std::nullopt;
    slot->fill(*item.entry, item.groupHeading, item.subgroupHeading, photo);
    if (slot->isHidden()) {
      if (page != held) {
        release();
        page->hide();
        held = page;
      }
      slot->show();
    }
  }
  release();
}

void LibraryTab::openEntry(const std::string& id) {
  // Looked up afresh: the list may have been replaced since the row was filled.
  for (const Plant& p : *_hooks.entries().plants)
    if (p.id == id) {
      if (_hooks.openDetail) _hooks.openDetail(p);
      return;
    }
}

void LibraryTab::scheduleFill() {
  if (_fillScheduled) return;
  _fillScheduled = true;
  // Queued behind the layout requests of what was just added.
  QTimer::singleShot(0, this, [this] {
    _fillScheduled = false;
    fillVisible();
  });
}

void LibraryTab::fillVisible() {
  std::erase_if(_fills, [](Fill* f) { return !f->container || f->next >= f->items.size(); });
  // Geometry is only real while the list is shown; showEvent comes back here.
  if (_fills.empty() || !_list || !_scroll->viewport()->isVisible()) return;
  if (QLayout* layout = _list->layout()) layout->activate();
  const int view = std::max(_scroll->viewport()->height(), 1);
  const int top = _scroll->verticalScrollBar()->value();
  constexpr int batch = 24;
  bool added = false;
  for (Fill* fill : _fills) {
    if (!openWithin(fill->container, _list)) continue;
    // Where the shown rows of this fill end. A section scrolled past stays
    // as it is (more rows there would push the visible ones down) until its
    // end comes back into view.
    QWidget* last = fill->next > 0 ? fill->cells[fill->next - 1] : nullptr;
    const int end =
        last ? last->mapTo(_list, QPoint(0, last->height())).y() : fill->container->mapTo(_list, QPoint(0, 0)).y();
    if (end < top || end > top + 2 * view) continue;
    makeItems(*fill, batch);
    added = true;
  }
  if (added) scheduleFill();
}

void LibraryTab::forEachFill(const std::function<void(Fill&)>& visit) {
  visit(_wideFill);
  for (auto& [rank, group] : _groups) {
    visit(group->direct);
    for (auto& [name, sub] : group->subgroups) visit(sub->rows);
  }
}

void LibraryTab::scheduleTrim() {
  if (_trimScheduled) return;
  _trimScheduled = true;
  // Once the list has been left alone a moment: deleting a page of rows
  // right after a keystroke would add to what the keystroke costs.
  QTimer::singleShot(kTrimDelayMs, this, [this] { trimSlice(); });
}

void LibraryTab::trimSlice() {
  _trimScheduled = false;
  // Hidden rows beyond the spare ones go, a few pages per turn, from the
  // fills that hold most of them.
  size_t hidden = 0;
  forEachFill([&](Fill& fill) { hidden += fill.cells.size() - std::min(fill.cells.size(), fill.next); });
  for (int deleted = 0; deleted < 1 && hidden > size_t(spareRows); ++deleted) {
    Fill* most = nullptr;
    size_t mostSpare = 0;
    forEachFill([&](Fill& fill) {
      if (fill.pages.empty() || (fill.pages.size() - 1) * kPageSize < fill.next) return;
      const size_t spare = fill.cells.size() - (fill.pages.size() - 1) * kPageSize;
      if (spare > mostSpare) {
        most = &fill;
        mostSpare = spare;
      }
    });
    if (!most) return;
    most->cells.resize((most->pages.size() - 1) * kPageSize);
    delete most->pages.back().data();
    most->pages.pop_back();
    hidden -= mostSpare;
  }
  if (hidden > size_t(spareRows)) scheduleTrim();
}

void LibraryTab::replaceList() {
  if (_list) {
    // The old list's sections no longer report to this tab.
    for (auto& [rank, group] : _groups) {
      group->section->blockSignals(true);
      for (auto& [name, sub] : group->subgroups) sub->section->blockSignals(true);
    }
    forEachFill([this](Fill& fill) {
      for (QPointer<QWidget>& page : fill.pages) _discarded.push_back(page);
    });
    _holder->layout()->removeWidget(_list);
    _list->hide();
    _discarded.emplace_back(_list);
    if (!_discarding) {
      _discarding = true;
      QTimer::singleShot(0, this, [this] { discardSlice(); });
    }
  }
  _wideFill = Fill();
  _groups.clear();
  _fills.clear();
  _list = new QWidget;
  _list->setObjectName(QStringLiteral("libraryList"));
  auto* layout = new QVBoxLayout(_list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addStretch(1);
  _listWide = _wide;
  static_cast<QVBoxLayout*>(_holder->layout())->insertWidget(0, _list);
  _list->show();  // now, not on the next turn as for any child added to a shown widget
}

void LibraryTab::discardSlice() {
  for (int deleted = 0; deleted < 2 && !_discarded.empty(); ++deleted) {  // pages of 48 rows
    delete _discarded.front().data();
    _discarded.pop_front();
  }
  _discarding = !_discarded.empty();
  if (_discarding) QTimer::singleShot(0, this, [this] { discardSlice(); });
}

void LibraryTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if ((event->size().width() >= wideBreakpoint) != _wide) rebuild();
  scheduleFill();
}

void LibraryTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  scheduleFill();
}

}  // namespace hvl
