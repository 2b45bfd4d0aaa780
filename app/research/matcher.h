#pragma once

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
};

// The weight of a trait group in the ranking; 0 for a name outside the vocabulary.
int groupWeight(std::string_view group);

// The (at most) four live Plant entries that agree best with the selected
// trait values, best first; empty when nothing is selected. A group the entry
// records nothing for counts in the total but is neither a match nor a
// conflict. Ties: higher matched weight, then Latin name in UTF-16 order.
std::vector<MatchResult> identify(const std::vector<Plant>& plants, const TraitMap& selected);

// The score as shown: rounded to the nearest whole number, halves away from zero.
long roundedScore(double score);

}  // namespace hvl
