/*
 * Turns a set of chosen traits into ranked plant cards. A chip or button edits the shared
 * selection in place, then rank() scores it and showResults() redraws the cards. The entry list
 * takes a slower path: rebuild() fetches it, a worker turns it into an index, and the callback on
 * the page stores the index and ranks again. Lists are compared by pointer, which decides both
 * whether to index and whether a finished index still counts. While the page is hidden, rebuild()
 * starts no work, so showing the page is what triggers the first indexing.
 */
#include "app/research/ui/identify_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/ui/detail_widgets.h"
#include "app/core/ui/editor_flow_layout.h"
#include "app/ui/background.h"
#include "app/ui/card.h"
#include "app/ui/chip.h"
#include "app/ui/qt_text.h"

namespace hvl {
namespace {

using ui::qs;

// Plain text format keeps characters such as < or & in plant names from being read as markup.
QLabel* label(const QString& text, QWidget* parent, const char* name, bool wrap = true) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  return l;
}

QString joined(const std::vector<std::string>& names) {
  if (names.empty()) return QStringLiteral("None");
  QStringList parts;
  for (const std::string& name : names) parts << qs(name);
  return parts.join(QStringLiteral(", "));
}

}  // namespace

// The closing rebuild() runs while the page is still hidden, so it neither checks chips nor ranks;
// showEvent() does that later.
IdentifyPage::IdentifyPage(IdentifyPageHooks hooks, QWidget* parent)
    : QWidget(parent), _hooks(std::move(hooks)), _ownSelection(Traits::empty()) {
  setObjectName(QStringLiteral("identifyTab"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("identifyScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(12);
  scroll->setWidget(content);
  outer->addWidget(scroll);

  QLabel* heading = label(QStringLiteral("Identify a plant"), content, "identifyHeading");
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
  heading->setFont(headingFont);
  column->addWidget(heading);
  column->addWidget(label(QStringLiteral("Choose only what you can observe. Unselected traits are unknown. Results are "
                                         "ranked locally without AI calls."),
                          content, "identifyIntro"));

  for (const TraitGroup& group : Traits::vocabulary()) {
    auto* card = new ui::Card(content);
    card->setObjectName(qs("identifyGroup-" + group.name));
    auto* top = new QHBoxLayout;
    QLabel* name = label(qs(group.name), card, "identifyGroupName", false);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    top->addWidget(name, 1);
    auto* unknown = new QPushButton(QStringLiteral("Unknown"), card);
    unknown->setObjectName(qs("identifyUnknown-" + group.name));
    unknown->setAccessibleName(qs(group.name + ": Unknown"));
    unknown->setFlat(true);
    unknown->setAutoDefault(false);
    // The group name is captured as a copy, so the handler does not depend on the loop's
    // reference.
    connect(unknown, &QPushButton::clicked, this, [this, name = group.name] { setUnknown(name); });
    top->addWidget(unknown);
    card->contentLayout()->addLayout(top);

    auto* chips = new QWidget(card);
    chips->setObjectName(qs("identifyChips-" + group.name));
    auto* flow = new EditorFlowLayout(chips);
    for (const std::string& value : group.values) {
      auto* chip = new ui::Chip(qs(value), chips);
      chip->setObjectName(qs("identifyChip-" + group.name + "-" + value));
      chip->setAccessibleName(qs(group.name + ": " + value));
      connect(chip, &ui::Chip::toggled, this, [this, name = group.name, value](bool on) { toggle(name, value, on); });
      flow->addWidget(chip);
      // Chips are stored in the order of group.values, and syncChips() relies on that to pair chip
      // i with value i.
      _chips[group.name].push_back(chip);
    }
    card->contentLayout()->addWidget(chips);
    column->addWidget(card);
  }

  auto* resultsRow = new QHBoxLayout;
  QLabel* top4 = label(QStringLiteral("Top 4 matches"), content, "identifyTopHeading", false);
  QFont topFont = top4->font();
  topFont.setBold(true);
  topFont.setPointSizeF(topFont.pointSizeF() * 1.2);
  top4->setFont(topFont);
  resultsRow->addWidget(top4, 1);
  auto* clear = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), QStringLiteral("Clear all"), content);
  clear->setObjectName(QStringLiteral("identifyClearAll"));
  clear->setAutoDefault(false);
  connect(clear, &QPushButton::clicked, this, [this] { clearAll(); });
  resultsRow->addWidget(clear);
  column->addLayout(resultsRow);

  // This label also serves as the anchor for the result cards: resultCard() takes its parent
  // widget as theirs.
  _empty =
      label(QStringLiteral("Select plant characteristics to see your four closest matches."), content, "identifyEmpty");
  column->addWidget(_empty);
  _resultList = new QVBoxLayout;
  _resultList->setSpacing(8);
  column->addLayout(_resultList);

  QLabel* note =
      label(QStringLiteral(
                "Percent = observed-trait agreement and record coverage, not scientific identification confidence."),
            content, "identifyNote");
  QFont small = note->font();
  small.setPixelSize(12);
  note->setFont(small);
  column->addWidget(note);
  column->addStretch(1);

  rebuild();
}

IdentifyPage::~IdentifyPage() = default;

// Returns a reference, so callers change the home screen's own map when the hook is set and the
// page's map otherwise.
TraitMap& IdentifyPage::selection() { return _hooks.selection ? _hooks.selection() : _ownSelection; }

// A widget already counts as visible when its show event arrives, so this rebuild() gets past the
// visibility check.
void IdentifyPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rebuild();
}

void IdentifyPage::rebuild() {
  std::shared_ptr<const std::vector<Plant>> entries = _hooks.entries ? _hooks.entries() : nullptr;
  // One static empty list stands in for a missing one. A fresh list on each call would have a new
  // pointer and would be indexed again every time.
  static const auto none = std::make_shared<const std::vector<Plant>>();
  if (!entries) entries = none;
  if (!isVisible()) {
    // Hidden, the page holds no index and no replaced list; showing it
    // indexes the list of that moment.
    if (entries != _indexed) {
      _indexed.reset();
      _index.reset();
    }
    return;
  }
  // The selection may belong to the home screen, so the chips are brought in line with it before
  // ranking.
  syncChips();
  // The second test keeps a repeated rebuild() from starting another job for a list that is
  // already being indexed.
  if (entries != _indexed && entries != _indexing) {
    // A new list: index it on a worker; the newest list wins.
    _indexing = entries;
    ui::Background::run(
        this, [entries] { return std::make_shared<const TraitIndex>(*entries); },
        [this, entries](std::shared_ptr<const TraitIndex> index) {
          // If list B replaces list A while A is being indexed, _indexing points to B, and A's
          // late result is dropped here.
          if (entries != _indexing) return;
          _indexing.reset();
          _indexed = entries;
          _index = std::move(index);
          rank();
        },
        [this, entries](std::exception_ptr) {
          // Indexing reads only memory; should it fail, the plain pass ranks.
          if (entries != _indexing) return;
          _indexing.reset();
          // The list is marked as indexed even though it failed, which makes rank() use the plain
          // pass and keeps the next rebuild() from trying the same list again.
          _indexed = entries;
          _index.reset();
          rank();
        });
  }
  // Ranks at once with whatever index is held; the worker's callback ranks again when the new one
  // arrives.
  rank();
}

// Adds or removes one value of a group. A value already present is not added twice, and unchecking
// the last one leaves an empty list in place. The clicked chip already shows its new state, so no
// syncChips() is needed.
void IdentifyPage::toggle(const std::string& group, const std::string& value, bool on) {
  TraitMap& selected = selection();
  std::vector<std::string>* values = selected.find(group);
  if (on) {
    if (!values) {
      selected.set(group, {value});
    } else if (std::find(values->begin(), values->end(), value) == values->end()) {
      values->push_back(value);
    }
  } else if (values) {
    values->erase(std::remove(values->begin(), values->end(), value), values->end());
  }
  rank();
}

// Here the chips were not clicked themselves, so syncChips() has to uncheck them.
void IdentifyPage::setUnknown(const std::string& group) {
  selection().set(group, {});
  syncChips();
  rank();
}

void IdentifyPage::clearAll() {
  // Assigns through the reference, which empties the home screen's selection too when the page
  // shares it.
  selection() = Traits::empty();
  syncChips();
  rank();
}

void IdentifyPage::syncChips() {
  const TraitMap& selected = selection();
  for (const TraitGroup& group : Traits::vocabulary()) {
    const std::vector<std::string>* values = selected.find(group.name);
    const auto& chips = _chips[group.name];
    for (size_t i = 0; i < chips.size(); ++i) {
      const bool on = values && std::find(values->begin(), values->end(), group.values[i]) != values->end();
      if (chips[i]->isChecked() == on) continue;
      // Without the blocker, setChecked() would call back into toggle() and redraw the results
      // once per changed chip.
      QSignalBlocker quiet(chips[i]);
      chips[i]->setChecked(on);
    }
  }
}

// Uses the index if there is one, the plain pass over the list if indexing failed, and no results
// before a first list is ready.
void IdentifyPage::rank() {
  if (_index) {
    _results = _index->identify(selection());
  } else if (_indexed) {
    _results = identify(*_indexed, selection());
  } else {
    _results.clear();
  }
  showResults();
}

void IdentifyPage::showResults() {
  while (QLayoutItem* item = _resultList->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Out of the tree now, deleted later: a card's own click may be what
      // asked for this redraw.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // Deleting the layout item does not delete its card, which is why the card is released
    // separately above.
    delete item;
  }
  _empty->setVisible(_results.empty());
  for (size_t i = 0; i < _results.size(); ++i) {
    QWidget* card = resultCard(_results[i], int(i) + 1);
    _resultList->addWidget(card);
    // A child added to a visible parent starts hidden, so it is shown here, before ranked() goes
    // out.
    card->show();
  }
  emit ranked();
}

// Builds one card; rank counts from 1 and is only displayed.
QWidget* IdentifyPage::resultCard(const MatchResult& result, int rank) {
  auto* card = new TapCard(_empty->parentWidget());
  card->setObjectName(QStringLiteral("identifyResult"));
  const QString score = QString::number(roundedScore(result.score)) + QStringLiteral("%");
  card->setAccessibleName(qs(result.plant.latin) + QStringLiteral(", ") + score);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);

  const QPalette& p = palette();
  auto* badge = new QLabel(QString::number(rank), card);
  badge->setObjectName(QStringLiteral("identifyRank"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(32, 32);
  // A radius of 16 on a 32 by 32 label gives a circle. The colours are written into the style as
  // fixed values, so a palette change reaches the badge at the next redraw.
  badge->setStyleSheet(QStringLiteral("QLabel { border-radius: 16px; background: %1; color: %2; font-weight: bold; }")
                           .arg(p.color(QPalette::Highlight).name(), p.color(QPalette::HighlightedText).name()));
  row->addWidget(badge, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QLabel* latin = label(qs(result.plant.latin), card, "identifyLatin");
  QFont italic = latin->font();
  italic.setItalic(true);
  italic.setBold(true);
  latin->setFont(italic);
  texts->addWidget(latin);
  texts->addWidget(label(qs(result.plant.common), card, "identifyCommon"));
  texts->addWidget(label(QStringLiteral("Matches: ") + joined(result.matchedGroups), card, "identifyMatches"));
  texts->addWidget(label(QStringLiteral("Conflicts: ") + joined(result.conflictGroups), card, "identifyConflicts"));
  row->addLayout(texts, 1);

  QLabel* percent = label(score, card, "identifyScore", false);
  QFont big = percent->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.3);
  percent->setFont(big);
  row->addWidget(percent, 0, Qt::AlignVCenter);
  card->contentLayout()->addLayout(row);

  // The plant is copied because _results, which holds the original, is replaced by the next
  // ranking. The queued call takes its own copy, since the card and this handler may be gone by
  // then, and it is dropped if the page is destroyed first.
  connect(card, &TapCard::clicked, this, [this, plant = result.plant] {
    if (!_hooks.openDetail) return;
    // After the click has returned: opening the detail may redraw this page.
    QMetaObject::invokeMethod(
        this, [this, plant] { _hooks.openDetail(plant); }, Qt::QueuedConnection);
  });
  return card;
}

}  // namespace hvl
