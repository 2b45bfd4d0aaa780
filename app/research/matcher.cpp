/*
 * Ranks plant entries by how well their recorded traits agree with a set of selected values, and
 * keeps the best four. The free identify compares strings on each call, while TraitIndex packs the
 * recorded values into bit masks once and then answers by mask tests. Both reduce the selection
 * with selectedGroups, score with scoreOf and rank with bestFour. A change to how one scan counts
 * agreement has to be made in the other too, or their results drift apart.
 */
#include "app/research/matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/entry_types.h"

namespace hvl {
namespace {

// A selected group: its place in the vocabulary, weight and chosen values.
struct Selected {
  size_t group;
  int weight;
  std::vector<std::string> values;
};

// One candidate's outcome; group sets are bit masks over the vocabulary.
struct Scored {
  const Plant* plant;
  // Index in the scanned list, used only to break the last ties. TraitIndex counts live records
  // instead of plants, which keeps the same relative order.
  size_t position;
  double score;
  int matched;
  uint32_t matchedGroups;
  uint32_t conflictGroups;
};

bool agrees(const std::vector<std::string>& chosen, const std::vector<std::string>& recorded) {
  for (const std::string& value : chosen)
    if (std::find(recorded.begin(), recorded.end(), value) != recorded.end()) return true;
  return false;
}

std::vector<std::string> groupNames(uint32_t mask) {
  std::vector<std::string> names;
  const auto& vocabulary = Traits::vocabulary();
  for (size_t g = 0; g < vocabulary.size(); ++g)
    if (mask & (1u << g)) names.push_back(vocabulary[g].name);
  return names;
}

}  // namespace

// Built once, on first use. The names must be spelled as in the vocabulary, because selectedGroups
// looks each one up and dereferences the result without a test.
const InsertionMap<int>& groupWeights() {
  static const InsertionMap<int> weights = [] {
    InsertionMap<int> w;
    for (const auto& [group, weight] : std::initializer_list<std::pair<const char*, int>>{{"Growth habit", 2},
                                                                                          {"Foliage habit", 2},
                                                                                          {"Leaf arrangement", 5},
                                                                                          {"Leaf complexity", 5},
                                                                                          {"Leaf margin", 4},
                                                                                          {"Leaf shape", 3},
                                                                                          {"Leaf surface", 2},
                                                                                          {"Flower color", 3},
                                                                                          {"Flower season", 1},
                                                                                          {"Fruit type", 4},
                                                                                          {"Fruit color", 2},
                                                                                          {"Stem features", 3},
                                                                                          {"Light", 1},
                                                                                          {"Soil moisture", 1}})
      w.set(group, weight);
    return w;
  }();
  return weights;
}

namespace {

std::vector<Selected> selectedGroups(const TraitMap& selected) {
  const TraitMap cleaned = Traits::clean(selected);
  std::vector<Selected> groups;
  size_t index = 0;
  for (const auto& [name, values] : cleaned) {
    if (!values.empty()) groups.push_back({index, *groupWeights().find(name), values});
    // Advances for empty groups too: the count serves as a vocabulary index, so it relies on the
    // cleaned map listing every group in vocabulary order.
    ++index;
  }
  return groups;
}

// Agreement within the compared groups times the share of the selection the
// record covers, in this order: equal scores are then equal doubles.
double scoreOf(int matched, int compared, int total) {
  // Selected weights 5, 3 and 2, with only the first two recorded and only the first agreeing,
  // give 5 / 8 * 100 * 0.8 = 50. The zero test avoids 0 / 0 for a record that covers none of the
  // selection.
  return (compared == 0 ? 0.0 : double(matched) / double(compared)) * 100.0 * (double(compared) / total);
}

std::vector<MatchResult> bestFour(std::vector<Scored>& scored) {
  const size_t kept = std::min<size_t>(4, scored.size());
  // Sorts only the kept front and leaves the rest of the caller's vector in no useful order. The
  // sort is not stable, so position is compared last to make the result repeatable.
  std::partial_sort(scored.begin(), scored.begin() + kept, scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.matched != b.matched) return a.matched > b.matched;
    if (int c = text::compareUtf16(a.plant->latin, b.plant->latin); c != 0) return c < 0;
    return a.position < b.position;
  });
  std::vector<MatchResult> results;
  results.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const Scored& s = scored[i];
    results.push_back({*s.plant, s.score, s.matched, groupNames(s.matchedGroups), groupNames(s.conflictGroups)});
  }
  return results;
}

// The bit is the value's place in its group: the third value gives 4. Text outside the vocabulary
// gives 0, and the mask has room for sixteen values.
uint16_t valueBit(const TraitGroup& group, const std::string& value) {
  auto it = std::find(group.values.begin(), group.values.end(), value);
  return it == group.values.end() ? 0 : uint16_t(1u << (it - group.values.begin()));
}

}  // namespace

std::vector<MatchResult> identify(const std::vector<Plant>& plants, const TraitMap& selected) {
  const std::vector<Selected> groups = selectedGroups(selected);
  if (groups.empty()) return {};

  const auto& vocabulary = Traits::vocabulary();
  std::vector<Scored> scored;
  scored.reserve(plants.size());
  for (size_t i = 0; i < plants.size(); ++i) {
    const Plant& plant = plants[i];
    if (plant.deleted || !EntryTypes::isPlant(plant)) continue;
    int total = 0, compared = 0, matched = 0;
    uint32_t matches = 0, conflicts = 0;
    for (const Selected& g : groups) {
      // Added before the record is looked at, so a group the plant leaves blank still lowers its
      // score.
      total += g.weight;
      const std::vector<std::string>* recorded = plant.traits.find(vocabulary[g.group].name);
      if (!recorded || recorded->empty()) continue;
      compared += g.weight;
      if (agrees(g.values, *recorded)) {
        matched += g.weight;
        matches |= 1u << g.group;
      } else {
        conflicts |= 1u << g.group;
      }
    }
    // Plants that match nothing are kept with score 0 and can fill the places left when fewer than
    // four score higher.
    scored.push_back({&plant, i, scoreOf(matched, compared, total), matched, matches, conflicts});
  }
  return bestFour(scored);
}

TraitIndex::TraitIndex(const std::vector<Plant>& plants) {
  const auto& vocabulary = Traits::vocabulary();
  // Record::values has exactly 14 places, so a longer vocabulary would write past its end.
  need(vocabulary.size() == 14, "Trait vocabulary changed.");
  _records.reserve(plants.size());
  for (const Plant& plant : plants) {
    if (plant.deleted || !EntryTypes::isPlant(plant)) continue;
    Record record{&plant, 0, {}};
    for (size_t g = 0; g < vocabulary.size(); ++g) {
      const std::vector<std::string>* recorded = plant.traits.find(vocabulary[g].name);
      if (!recorded || recorded->empty()) continue;
      // Set even when no value has a vocabulary bit; such a group then counts as compared and as a
      // conflict, not as blank.
      record.recorded |= 1u << g;
      for (const std::string& value : *recorded) record.values[g] |= valueBit(vocabulary[g], value);
    }
    _records.push_back(record);
  }
}

std::vector<MatchResult> TraitIndex::identify(const TraitMap& selected) const {
  const std::vector<Selected> groups = selectedGroups(selected);
  if (groups.empty()) return {};
  const auto& vocabulary = Traits::vocabulary();
  struct Wanted {
    size_t group;
    int weight;
    uint16_t values;
  };
  std::vector<Wanted> wanted;
  int total = 0;
  for (const Selected& g : groups) {
    uint16_t values = 0;
    for (const std::string& value : g.values) values |= valueBit(vocabulary[g.group], value);
    wanted.push_back({g.group, g.weight, values});
    total += g.weight;
  }

  std::vector<Scored> scored;
  scored.reserve(_records.size());
  for (size_t i = 0; i < _records.size(); ++i) {
    const Record& r = _records[i];
    int compared = 0, matched = 0;
    uint32_t matches = 0, conflicts = 0;
    for (const Wanted& w : wanted) {
      if (!(r.recorded & (1u << w.group))) continue;
      compared += w.weight;
      // One common bit is enough, the mask form of agrees: recorded 6 and wanted 4 share the bit
      // worth 4.
      if (r.values[w.group] & w.values) {
        matched += w.weight;
        matches |= 1u << w.group;
      } else {
        conflicts |= 1u << w.group;
      }
    }
    scored.push_back({r.plant, i, scoreOf(matched, compared, total), matched, matches, conflicts});
  }
  return bestFour(scored);
}

// The ranking uses the unrounded score, so 62.4 and 61.6 both become 62 here yet keep their order.
long roundedScore(double score) { return std::lround(score); }

}  // namespace hvl
