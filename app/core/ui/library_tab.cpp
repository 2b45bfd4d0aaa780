#include "app/core/ui/library_tab.h"

#include <algorithm>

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
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/storage.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/icons.h"

namespace hvl {

namespace {

constexpr int kThumbSize = 60;
constexpr int kDecodeWidth = 144;

QString qs(const std::string& s) { return QString::fromStdString(s); }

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

// The section header carries the title; the subtitle sits right under it.
ui::CollapsibleSection* section(const QString& title, const QString& subtitle, bool open, QWidget* parent) {
  auto* s = new ui::CollapsibleSection(title, parent, open);
  s->setAccessibleName(title);
  s->setAccessibleDescription(subtitle);
  auto* sub = label(subtitle, s, false, false, 0.9);
  sub->setObjectName(QStringLiteral("sectionSubtitle"));
  sub->setContentsMargins(24, 0, 0, 4);
  sub->setForegroundRole(QPalette::PlaceholderText);
  if (auto* layout = qobject_cast<QVBoxLayout*>(s->layout())) layout->insertWidget(1, sub);
  return s;
}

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

LibraryThumbnail::LibraryThumbnail(ThumbnailCache* cache, std::optional<Photo> photo, QString file, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("libraryThumbnail"));
  setFixedSize(kThumbSize, kThumbSize);
  if (!photo) return;
  if (auto picture = cache->get(*photo, file)) {
    _picture = *picture;
    return;
  }
  _key = qs(photo->id()) + QLatin1Char('|') + QString::number(photo->updated_at()) + QLatin1Char('|') + file;
  connect(cache, &ThumbnailCache::ready, this, [this, cache, photo, file](const QString& key) {
    if (key != _key) return;
    if (auto picture = cache->get(*photo, file)) _picture = *picture;
    update();
  });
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
  search->addAction(ui::icon(ui::Icon::search, palette().color(QPalette::PlaceholderText)), QLineEdit::LeadingPosition);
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
  _addButton->setIcon(ui::icon(ui::Icon::plus, palette().color(QPalette::ButtonText)));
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
  _scroll->setWidget(_holder);
  layout->addWidget(_scroll, 1);
  setTabOrder(search, _addButton);
  // Scrolling, or the list growing or shrinking, may bring unmade items near.
  connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleFill(); });
  connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scheduleFill(); });
}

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

  _fills.clear();
  std::vector<QPointer<QWidget>> oldPages = std::move(_pages);
  const size_t oldRows = _madeRows;
  _pages.clear();
  _madeRows = 0;
  _shownQuery = query;
  _shownGeneration = entries.generation;
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("libraryList"));
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  const int scrollPosition = _list ? _scroll->verticalScrollBar()->value() : 0;
  QWidget* old = _list;
  _list = list;
  if (listing.count == 0) {
    auto* empty = label(entries.plants->empty() ? QStringLiteral("No entries yet. Use + to add your first plant.")
                                                : QStringLiteral("No matching plants."),
                        list);
    empty->setObjectName(QStringLiteral("libraryEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    layout->addStretch(1);
    layout->addWidget(empty);
    layout->addStretch(1);
  } else {
    if (_wide)
      buildWide(listing, layout);
    else
      buildNarrow(listing, query, layout);
    layout->addStretch(1);
  }
  // Enough items at once to cover the visible part, and without a query the
  // position the list was scrolled to, which it keeps: every row is taller
  // than 40 pixels.
  const int kept = query.empty() ? scrollPosition : 0;
  fillInOrder(0, (kept + std::max(_scroll->viewport()->height(), 400)) / 40 + 16);
  // The old list goes with its rows, a slice at a time after this redraw; a
  // thumbnail still decoding only fills the cache.
  if (old) {
    _holder->layout()->removeWidget(old);
    discard(old, std::move(oldPages), oldRows);
  }
  _holder->layout()->addWidget(list);
  list->show();  // now, not on the next turn as for any child added to a shown widget
  scheduleFill();
}

void LibraryTab::discard(QWidget* old, std::vector<QPointer<QWidget>> pages, size_t rows) {
  if (rows <= 200) {
    delete old;
    return;
  }
  old->hide();
  for (QPointer<QWidget>& page : pages) _discarded.push_back(std::move(page));
  _discarded.emplace_back(old);
  if (!_discarding) {
    _discarding = true;
    QTimer::singleShot(0, this, [this] { discardSlice(); });
  }
}

void LibraryTab::discardSlice() {
  for (int deleted = 0; deleted < 2 && !_discarded.empty(); ++deleted) {  // pages of 48 rows
    delete _discarded.front().data();
    _discarded.pop_front();
  }
  _discarding = !_discarded.empty();
  if (_discarding) QTimer::singleShot(0, this, [this] { discardSlice(); });
}

LibraryTab::Fill& LibraryTab::addFill(QWidget* container, QVBoxLayout* layout, bool wide) {
  auto fill = std::make_unique<Fill>();
  fill->container = container;
  fill->layout = layout;
  fill->insertAt = layout->count();
  fill->wide = wide;
  _fills.push_back(std::move(fill));
  return *_fills.back();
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
  for (int made = 0; made < count && fill.next < fill.items.size(); ++made) {
    const PendingItem& item = fill.items[fill.next++];
    QWidget* widget = nullptr;
    if (item.kind == PendingItem::row) {
      widget = plantRow(*item.entry, fill.wide);
    } else if (item.kind == PendingItem::groupHeading) {
      auto* heading = label(item.text, nullptr, false, true, 1.25);
      heading->setObjectName(QStringLiteral("libraryGroupHeading"));
      heading->setContentsMargins(0, 10, 0, 2);
      widget = heading;
    } else {
      auto* sub = label(item.text, nullptr, false, true, 1.05);
      sub->setObjectName(QStringLiteral("librarySubgroupHeading"));
      sub->setContentsMargins(4, 4, 0, 0);
      widget = sub;
    }
    constexpr int pageSize = 48;
    if (!fill.page || fill.onPage == pageSize) {
      auto* page = new QWidget(fill.container);
      page->setObjectName(QStringLiteral("libraryPage"));
      fill.page = new QVBoxLayout(page);
      fill.page->setContentsMargins(0, 0, 0, 0);
      fill.page->setSpacing(fill.layout->spacing());
      fill.layout->insertWidget(fill.insertAt++, page);
      page->show();
      _pages.emplace_back(page);
      fill.onPage = 0;
    }
    fill.page->addWidget(widget);
    widget->show();
    ++fill.onPage;
    fill.last = widget;
    if (item.kind == PendingItem::row) ++_madeRows;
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
  std::erase_if(_fills, [](const std::unique_ptr<Fill>& f) { return !f->container || f->next >= f->items.size(); });
  // Geometry is only real while the list is shown; showEvent comes back here.
  if (_fills.empty() || !_list || !_scroll->viewport()->isVisible()) return;
  if (QLayout* layout = _list->layout()) layout->activate();
  const int view = std::max(_scroll->viewport()->height(), 1);
  const int top = _scroll->verticalScrollBar()->value();
  constexpr int batch = 24;
  bool added = false;
  for (auto& fill : _fills) {
    if (!openWithin(fill->container, _list)) continue;
    // Where the made items of this fill end. A section scrolled past stays
    // as it is (more rows there would push the visible ones down) until its
    // end comes back into view.
    QWidget* last = fill->last;
    const int end =
        last ? last->mapTo(_list, QPoint(0, last->height())).y() : fill->container->mapTo(_list, QPoint(0, 0)).y();
    if (end < top || end > top + 2 * view) continue;
    makeItems(*fill, batch);
    added = true;
  }
  if (added) scheduleFill();
}

void LibraryTab::buildWide(const LibraryListing& listing, QVBoxLayout* into) {
  Fill& fill = addFill(_list, into, true);
  fill.items.reserve(listing.count + 4 * listing.groups.size());
  for (const LibraryGroup& group : listing.groups) {
    fill.items.push_back({PendingItem::groupHeading,
                          qs(group.name) + QStringLiteral(" (") + QString::number(group.count) + QStringLiteral(")")});
    for (const LibrarySubgroup& subgroup : group.subgroups) {
      if (!subgroup.name.empty()) fill.items.push_back({PendingItem::subgroupHeading, qs(subgroup.name)});
      for (const Plant* entry : subgroup.entries) fill.items.push_back({PendingItem::row, {}, entry});
    }
  }
}

void LibraryTab::buildNarrow(const LibraryListing& listing, const std::string& query, QVBoxLayout* into) {
  const QString q = qs(query);
  auto rowsOf = [](const std::vector<const Plant*>& entries) {
    std::vector<PendingItem> items;
    items.reserve(entries.size());
    for (const Plant* entry : entries) items.push_back({PendingItem::row, {}, entry});
    return items;
  };
  for (const LibraryGroup& group : listing.groups) {
    auto* card = new ui::Card;
    card->setObjectName(QStringLiteral("libraryGroupCard"));
    card->contentLayout()->setContentsMargins(4, 4, 4, 4);
    const QString groupKey = QStringLiteral("group-") + qs(group.name) + QLatin1Char('-') + q;
    auto* groupSection = section(qs(group.name), QString::number(group.count) + QStringLiteral(" entries"),
                                 sectionStartsOpen(groupKey, query), card);
    groupSection->setProperty("sectionKey", groupKey);
    card->contentLayout()->addWidget(groupSection);
    into->addWidget(card);

    // A section's subsections are made when it first opens, its rows as
    // they come into view, so a closed library of thousands of entries costs
    // a handful of widgets per keystroke.
    auto fillGroup = [this, groupSection, group, query, q, rowsOf]() {
      for (const LibrarySubgroup& subgroup : group.subgroups) {
        if (subgroup.name.empty()) {
          addFill(groupSection->content(), groupSection->contentLayout(), false).items = rowsOf(subgroup.entries);
          continue;
        }
        const QString subKey =
            QStringLiteral("sub-") + qs(group.name) + QLatin1Char('-') + qs(subgroup.name) + QLatin1Char('-') + q;
        auto* sub = section(qs(subgroup.name), QString::number(subgroup.entries.size()) + QStringLiteral(" entries"),
                            sectionStartsOpen(subKey, query), groupSection->content());
        sub->setProperty("sectionKey", subKey);
        groupSection->contentLayout()->addWidget(sub);
        addFill(sub->content(), sub->contentLayout(), false).items = rowsOf(subgroup.entries);
        connect(sub, &ui::CollapsibleSection::expandedChanged, sub, [this, subKey](bool open) {
          _sectionOpen[subKey] = open;
          if (open) scheduleFill();
        });
      }
    };
    bool filled = false;
    if (groupSection->isExpanded()) {
      fillGroup();
      filled = true;
    }
    connect(groupSection, &ui::CollapsibleSection::expandedChanged, groupSection,
            [this, groupKey, fillGroup, filled](bool open) mutable {
              _sectionOpen[groupKey] = open;
              if (open && !filled) {
                const size_t first = _fills.size();
                fillGroup();
                filled = true;
                fillInOrder(first, std::max(_scroll->viewport()->height(), 400) / 40 + 16);
              }
              if (open) scheduleFill();
            });
  }
}

QWidget* LibraryTab::plantRow(const Plant& entry, bool wide) {
  auto* row = new RowCard(
      [this, id = entry.id] {
        // Looked up afresh: the list may have been replaced since the row was made.
        for (const Plant& p : *_hooks.entries().plants)
          if (p.id == id) {
            if (_hooks.openDetail) _hooks.openDetail(p);
            return;
          }
      },
      nullptr);
  row->setProperty("plantId", qs(entry.id));
  row->setAccessibleName(qs(entry.latin));
  auto* line = new QHBoxLayout;
  line->setSpacing(12);
  row->contentLayout()->addLayout(line);
  const QString common = qs(entry.common);
  if (wide) {
    auto* cell = new QWidget(row);
    cell->setFixedWidth(76 - 8);
    auto* cellLayout = new QHBoxLayout(cell);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    cellLayout->addWidget(thumbnail(entry));
    cellLayout->addStretch(1);
    line->addWidget(cell);
    auto* latin = label(qs(entry.latin), row, true);
    latin->setObjectName(QStringLiteral("rowLatin"));
    auto* commonLabel = label(common.isEmpty() ? QStringLiteral("Not entered") : common, row);
    commonLabel->setObjectName(QStringLiteral("rowCommon"));
    latin->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    commonLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(latin, 1);
    line->addWidget(commonLabel, 1);
  } else {
    line->addWidget(thumbnail(entry));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* latin = label(qs(entry.latin), row, true, false, 1.05);
    latin->setObjectName(QStringLiteral("rowLatin"));
    auto* commonLabel = label(common.isEmpty() ? QStringLiteral("Common name not entered") : common, row);
    commonLabel->setObjectName(QStringLiteral("rowCommon"));
    commonLabel->setForegroundRole(QPalette::PlaceholderText);
    latin->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    commonLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(latin);
    texts->addWidget(commonLabel);
    line->addLayout(texts, 1);
  }
  auto* chevron = new QLabel(row);
  chevron->setPixmap(ui::iconPixmap(ui::Icon::chevron, palette().color(QPalette::PlaceholderText), 20));
  line->addWidget(chevron);
  return row;
}

QWidget* LibraryTab::thumbnail(const Plant& entry) {
  std::optional<LibraryPhoto> photo = _hooks.thumbnailOf ? _hooks.thumbnailOf(entry) : std::nullopt;
  if (!photo) return new LibraryThumbnail(_cache, std::nullopt, {});
  return new LibraryThumbnail(_cache, photo->photo, photo->file);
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
