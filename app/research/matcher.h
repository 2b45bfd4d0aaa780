#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/core/traits.h"

namespace hvl {

// One ranked entry of an identification.
struct MatchResult {
  Plant plant;
  // 100 x matched weight / total selected weight, computed as the ranking
  // compares it (see identify).
  double score = 0;
  int matchedWeight = 0;
  // Selected groups the entry agrees with / has values in but none selected;
  // both in vocabulary order.
  std::vector<std::string> matchedGroups;
  std::vector<std::string> conflictGroups;

  bool operator==(const MatchResult&) const = default;
};

// Each trait group's weight in the ranking, in vocabulary order.
const InsertionMap<int>& groupWeights();

// The (at most) four live Plant entries that agree best with the selected
// trait values, best first; empty when nothing is selected. A group the entry
// records nothing for counts in the total but is neither a match nor a
// conflict. Ties: higher matched weight, then Latin name in UTF-16 order.
std::vector<MatchResult> identify(const std::vector<Plant>& plants, const TraitMap& selected);

// The live Plant entries of one list reduced to what the ranking reads: each
// trait group's recorded values as a bit set. Built once per list; each
// re-rank is then a pass over small records instead of over whole entries.
// Holds pointers into `plants`, which must outlive it unchanged.
class TraitIndex {
 public:
  TraitIndex() = default;
  explicit TraitIndex(const std::vector<Plant>& plants);

  // The same results as identify(plants, selected) over the indexed list.
  std::vector<MatchResult> identify(const TraitMap& selected) const;
  size_t size() const { return _records.size(); }

 private:
  struct Record {
    const Plant* plant;
    uint32_t recorded;                // groups with at least one value (any text)
    std::array<uint16_t, 14> values;  // per group, the vocabulary values held
  };
  std::vector<Record> _records;
};

// The score as shown: rounded to the nearest whole number, halves away from zero.
long roundedScore(double score);

}  // namespace hvl
