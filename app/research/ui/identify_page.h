#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/core/traits.h"
#include "app/research/matcher.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace hvl {

namespace ui {
class Chip;
}

// What the Identify tab needs of the home screen. All run on the UI thread.
struct IdentifyPageHooks {
  // The loaded live entries as one shared list: the same pointer until a
  // reload replaces the list (each new pointer is indexed once). None, or
  // null: no entries.
  std::function<std::shared_ptr<const std::vector<Plant>>()> entries;
  // The selection the home screen keeps for its whole life; none: the page
  // keeps its own, which lives as long as the page.
  std::function<TraitMap&()> selection;
  // Opens the detail view of an entry.
  std::function<void(const Plant& entry)> openDetail;
};

// The Identify tab: one card per trait group with its chips and "Unknown",
// then the four library entries that agree best with the chosen traits.
// Ranking is local; each change re-ranks at once. A new entry list is first
// reduced to a trait index off the UI thread; until that is done the
// previous list's ranking stays shown.
class IdentifyPage : public QWidget {
  Q_OBJECT

 public:
  explicit IdentifyPage(IdentifyPageHooks hooks, QWidget* parent = nullptr);
  ~IdentifyPage() override;

  // Re-reads the entries and the selection, shows the selection on the chips
  // and re-ranks (the home screen calls it after each refresh; showing the
  // page does it too).
  void rebuild();
  // What the result cards show.
  const std::vector<MatchResult>& results() const { return _results; }

 signals:
  // The result cards were redrawn.
  void ranked();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TraitMap& selection();
  void toggle(const std::string& group, const std::string& value, bool on);
  void setUnknown(const std::string& group);
  void clearAll();
  void syncChips();
  void rank();
  void showResults();
  QWidget* resultCard(const MatchResult& result, int rank);

  IdentifyPageHooks _hooks;
  TraitMap _ownSelection;
  // The list the index was made from (held, so its entries stay valid), and
  // the list an index is being made for.
  std::shared_ptr<const std::vector<Plant>> _indexed;
  std::shared_ptr<const TraitIndex> _index;
  std::shared_ptr<const std::vector<Plant>> _indexing;
  std::vector<MatchResult> _results;

  std::map<std::string, std::vector<ui::Chip*>> _chips;
  QVBoxLayout* _resultList = nullptr;
  QLabel* _empty = nullptr;
};

}  // namespace hvl
