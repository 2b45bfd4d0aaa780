#include "app/research/matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/base/text.h"
#include "app/core/entry_types.h"

namespace hvl {
namespace {

struct Weight {
  const char* group;
  int weight;
};

// In vocabulary order.
constexpr Weight kWeights[] = {
    {"Growth habit", 2},  {"Foliage habit", 2}, {"Leaf arrangement", 5}, {"Leaf complexity", 5},
    {"Leaf margin", 4},   {"Leaf shape", 3},    {"Leaf surface", 2},     {"Flower color", 3},
    {"Flower season", 1}, {"Fruit type", 4},    {"Fruit color", 2},      {"Stem features", 3},
    {"Light", 1},         {"Soil moisture", 1},
};

// A selected group: its place in the vocabulary, weight and chosen values.
struct Selected {
  size_t group;
  int weight;
  const std::vector<std::string>* values;
};

// One candidate's outcome; group sets are bit masks over the vocabulary.
struct Scored {
  const Plant* plant;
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

int groupWeight(std::string_view group) {
  for (const Weight& w : kWeights)
    if (group == w.group) return w.weight;
  return 0;
}

std::vector<MatchResult> identify(const std::vector<Plant>& plants, const TraitMap& selected) {
  const TraitMap cleaned = Traits::clean(selected);
  std::vector<Selected> groups;
  size_t index = 0;
  for (const auto& [name, values] : cleaned) {
    if (!values.empty()) groups.push_back({index, groupWeight(name), &values});
    ++index;
  }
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
      total += g.weight;
      const std::vector<std::string>* recorded = plant.traits.find(vocabulary[g.group].name);
      if (!recorded || recorded->empty()) continue;
      compared += g.weight;
      if (agrees(*g.values, *recorded)) {
        matched += g.weight;
        matches |= 1u << g.group;
      } else {
        conflicts |= 1u << g.group;
      }
    }
    // Agreement within the compared groups times the share of the selection
    // the record covers, in this order: equal scores are equal doubles.
    double score = (compared == 0 ? 0.0 : double(matched) / double(compared)) * 100.0 * (double(compared) / total);
    scored.push_back({&plant, i, score, matched, matches, conflicts});
  }

  const size_t kept = std::min<size_t>(4, scored.size());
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

long roundedScore(double score) { return std::lround(score); }

}  // namespace hvl
