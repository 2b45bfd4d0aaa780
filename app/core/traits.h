#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/core/insertion_map.h"

namespace hvl {

// Trait group name to the chosen values of that group.
using TraitMap = InsertionMap<std::vector<std::string>>;

struct TraitGroup {
  std::string name;
  std::vector<std::string> values;
};

// The fixed trait vocabulary: 14 groups with their allowed values, in order.
// Values compare exactly, letter case included.
class Traits {
 public:
  static const std::vector<TraitGroup>& vocabulary();
  static const TraitGroup* group(std::string_view name);
  static bool allowed(std::string_view group, std::string_view value);

  // All 14 groups in vocabulary order, each holding only its allowed values
  // (texts only, first occurrence kept, input order); anything that is not a
  // list gives an empty group; unknown groups are dropped.
  static TraitMap clean(const Json& map);
  static TraitMap clean(const TraitMap& map);
  static TraitMap empty();
  static Json toJson(const TraitMap& traits);
};

}  // namespace hvl
