/*
 * Holds the trait vocabulary and brings trait maps into line with it. Both clean overloads walk
 * the vocabulary rather than the input, which fixes the group order, creates missing groups and
 * leaves unknown ones behind. They share keep, which decides on each single value. toJson writes a
 * map out as it stands, so a caller wanting only allowed values cleans first.
 */
#include "app/core/traits.h"

#include <algorithm>

namespace hvl {

const std::vector<TraitGroup>& Traits::vocabulary() {
  // A single static list, so the pointers that group() hands out stay valid after the call
  // returns.
  static const std::vector<TraitGroup> groups = {
      {"Growth habit", {"Tree", "Shrub", "Vine", "Groundcover", "Perennial", "Annual", "Grass", "Fern", "Other"}},
      {"Foliage habit", {"Evergreen", "Deciduous", "Semi-evergreen"}},
      {"Leaf arrangement", {"Alternate", "Opposite", "Whorled", "Basal"}},
      {"Leaf complexity", {"Simple", "Pinnately compound", "Palmately compound", "Bipinnate"}},
      {"Leaf margin", {"Entire", "Serrated", "Crenate", "Lobed", "Spiny", "Undulate"}},
      {"Leaf shape", {"Ovate", "Elliptic", "Lanceolate", "Linear", "Cordate", "Obovate", "Needle", "Scale"}},
      {"Leaf surface", {"Glossy", "Matte", "Hairy", "Leathery", "Waxy", "Variegated"}},
      {"Flower color", {"White", "Pink", "Red", "Yellow", "Orange", "Purple", "Blue", "Green", "Other"}},
      {"Flower season", {"Spring", "Summer", "Fall", "Winter"}},
      {"Fruit type", {"Berry", "Drupe", "Capsule", "Cone", "Nut", "Achene", "Pod", "Pome", "Other"}},
      {"Fruit color", {"Red", "Orange", "Yellow", "Black", "Blue", "Purple", "Green", "Brown", "White"}},
      {"Stem features", {"Thorns", "Spines", "Smooth", "Peeling", "Furrowed", "Woody", "Herbaceous"}},
      {"Light", {"Full sun", "Partial shade", "Full shade"}},
      {"Soil moisture", {"Dry", "Medium", "Wet"}},
  };
  return groups;
}

// Gives null for an unknown name, and the match is exact: "leaf shape" does not find "Leaf shape".
const TraitGroup* Traits::group(std::string_view name) {
  for (const TraitGroup& g : vocabulary())
    if (g.name == name) return &g;
  return nullptr;
}

bool Traits::allowed(std::string_view groupName, std::string_view value) {
  const TraitGroup* g = group(groupName);
  // The null test comes first, so an unknown group answers false instead of being dereferenced.
  return g && std::find(g->values.begin(), g->values.end(), value) != g->values.end();
}

namespace {

// Drops a value silently if the group does not allow it or the list already has it, so the first
// occurrence sets the position.
void keep(std::vector<std::string>& out, const TraitGroup& g, const std::string& value) {
  if (std::find(g.values.begin(), g.values.end(), value) == g.values.end()) return;
  if (std::find(out.begin(), out.end(), value) != out.end()) return;
  out.push_back(value);
}

}  // namespace

// Input that is not an object still yields the full set of groups, all empty. For "Leaf margin"
// given as ["Lobed", 3, "lobed", "Entire", "Lobed"], the result is Lobed, Entire: the number, the
// wrong case and the repeat fall out.
TraitMap Traits::clean(const Json& map) {
  TraitMap result;
  result.reserve(vocabulary().size());
  for (const TraitGroup& g : vocabulary()) {
    std::vector<std::string> values;
    if (map.is_object()) {
      auto it = map.find(g.name);
      if (it != map.end() && it->is_array())
        for (const Json& member : *it)
          if (member.is_string()) keep(values, g, member.get_ref<const std::string&>());
    }
    result.set(g.name, std::move(values));
  }
  return result;
}

// A group absent from the input is found as null and ends up as an empty list, just as in the Json
// overload.
TraitMap Traits::clean(const TraitMap& map) {
  TraitMap result;
  result.reserve(vocabulary().size());
  for (const TraitGroup& g : vocabulary()) {
    std::vector<std::string> values;
    if (const auto* given = map.find(g.name))
      for (const std::string& member : *given) keep(values, g, member);
    result.set(g.name, std::move(values));
  }
  return result;
}

TraitMap Traits::empty() {
  TraitMap result;
  for (const TraitGroup& g : vocabulary()) result.set(g.name, {});
  return result;
}

Json Traits::toJson(const TraitMap& traits) {
  Json object = Json::object();
  for (const auto& [name, values] : traits) {
    // Starting from an explicit array makes a group without values come out as an empty list.
    Json list = Json::array();
    for (const std::string& v : values) list.push_back(v);
    object[name] = std::move(list);
  }
  return object;
}

}  // namespace hvl
