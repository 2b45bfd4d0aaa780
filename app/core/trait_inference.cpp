/*
 * Reads plant traits out of free catalog text. A fixed table ties each listed trait group to one
 * numbered field and to phrases that stand for the group's values. inferTraits cleans the traits
 * already chosen, then walks the table, lower-cases each field's text and appends the values whose
 * phrases containsWholePhrase finds. Added values do not pass through Traits::clean again, so the
 * table must spell groups and values exactly as Traits::vocabulary() does.
 */
#include "app/core/trait_inference.h"

#include <algorithm>

#include "app/base/text.h"

namespace hvl {

namespace {

// One hit among the phrases is enough to add the value. Phrases must be lower-case, since they are
// searched in lower-cased text.
struct ValueRule {
  std::string value;
  std::vector<std::string> phrases;
};

// The field number becomes a decimal text key for the lookup. Two groups may read the same field:
// "Simple, ovate" in field 21 gives Leaf complexity "Simple" and Leaf shape "Ovate".
struct GroupRule {
  std::string group;
  int field;
  std::vector<ValueRule> values;
};

// Every allowed value of a group with its own lower-case form as its phrase.
std::vector<ValueRule> ownNames(const char* group) {
  std::vector<ValueRule> rules;
  // The group name must exist in the vocabulary, because the pointer from Traits::group is used
  // without a null test.
  for (const std::string& v : Traits::group(group)->values) rules.push_back({v, {text::asciiLower(v)}});
  return rules;
}

const std::vector<GroupRule>& rules() {
  // Built on the first call and then reused; ownNames reads the vocabulary during that build.
  static const std::vector<GroupRule> all = {
      {"Growth habit",
       5,
       {{"Groundcover", {"groundcover", "ground cover"}},
        {"Perennial", {"perennial", "herbaceous perennial"}},
        {"Annual", {"annual"}},
        {"Shrub", {"shrub"}},
        {"Tree", {"tree"}},
        {"Vine", {"vine", "climber"}},
        {"Grass", {"grass"}},
        {"Fern", {"fern"}}}},
      {"Foliage habit",
       6,
       {{"Evergreen", {"evergreen"}},
        {"Deciduous", {"deciduous"}},
        {"Semi-evergreen", {"semi evergreen", "semi-evergreen", "semi deciduous"}}}},
      {"Leaf arrangement",
       22,
       {{"Alternate", {"alternate", "alternately"}},
        {"Opposite", {"opposite"}},
        {"Whorled", {"whorled"}},
        {"Basal", {"basal"}}}},
      {"Leaf complexity",
       21,
       {{"Simple", {"simple"}},
        {"Pinnately compound", {"pinnately compound", "pinnate compound"}},
        {"Palmately compound", {"palmately compound", "palmate compound"}},
        {"Bipinnate", {"bipinnate", "bipinnately compound"}}}},
      {"Leaf shape",
       21,
       {{"Ovate", {"ovate"}},
        {"Elliptic", {"elliptic"}},
        {"Lanceolate", {"lanceolate"}},
        {"Linear", {"linear"}},
        {"Cordate", {"cordate"}},
        {"Obovate", {"obovate"}},
        {"Needle", {"needlelike", "needle-like", "needles"}},
        {"Scale", {"scalelike", "scale-like"}}}},
      {"Leaf margin",
       23,
       {{"Entire", {"entire", "smooth margin"}},
        {"Serrated", {"serrate", "serrated", "serrulate"}},
        {"Crenate", {"crenate"}},
        {"Lobed", {"lobed"}},
        {"Spiny", {"spiny", "spinose"}},
        {"Undulate", {"undulate", "wavy"}}}},
      {"Leaf surface",
       25,
       {{"Glossy", {"glossy"}},
        {"Matte", {"matte", "dull"}},
        {"Hairy", {"hairy", "pubescent"}},
        {"Leathery", {"leathery"}},
        {"Waxy", {"waxy"}},
        {"Variegated", {"variegated"}}}},
      {"Flower color", 36, ownNames("Flower color")},
      {"Flower season", 35, ownNames("Flower season")},
      {"Fruit type",
       47,
       {{"Berry", {"berry", "berries"}},
        {"Drupe", {"drupe", "drupes"}},
        {"Capsule", {"capsule"}},
        {"Cone", {"cone"}},
        {"Nut", {"nut", "nuts"}},
        {"Achene", {"achene"}},
        {"Pod", {"pod"}},
        {"Pome", {"pome"}}}},
      {"Fruit color", 45, ownNames("Fruit color")},
      {"Stem features",
       31,
       {{"Smooth", {"smooth"}},
        {"Peeling", {"peeling", "exfoliating"}},
        {"Furrowed", {"furrowed"}},
        {"Woody", {"woody"}},
        {"Herbaceous", {"herbaceous"}},
        {"Thorns", {"thorns", "thorny"}},
        {"Spines", {"spines", "spiny"}}}},
      {"Light",
       12,
       {{"Full sun", {"full sun"}},
        {"Partial shade", {"partial sun", "part sun", "partial shade", "part shade"}},
        {"Full shade", {"full shade", "deep shade"}}}},
  };
  return all;
}

// Knows lower-case letters only, so a capital counts as a boundary; text has to be lower-cased
// before it is searched.
bool isLetter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// Same as the expression (^|[^a-z])phrase([^a-z]|$) searched anywhere: bytes of
// non-ASCII characters are never a-z, so byte tests match character tests.
bool containsWholePhrase(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  // A rejected hit moves the search on by one byte instead of ending it. In "walnut, nut" the hit
  // at 3 fails because "l" precedes it, and the one at 8 succeeds. Likewise "obovate" does not
  // count as "ovate".
  for (size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    const bool before = at == 0 || !isLetter(text[at - 1]);
    const size_t end = at + phrase.size();
    const bool after = end == text.size() || !isLetter(text[end]);
    if (before && after) return true;
  }
  return false;
}

TraitMap inferTraits(const FieldMap& fields, const TraitMap& traits) {
  TraitMap result = Traits::clean(traits);
  for (const GroupRule& rule : rules()) {
    const auto source = fields.find(std::to_string(rule.field));
    if (!source) continue;
    const std::string lowered = text::lower(*source);
    // Only a text that is exactly one of these words is skipped; a longer text containing
    // "unknown" is still searched.
    if (lowered.empty() || lowered == "n/a" || lowered == "unknown") continue;
    // The dereference relies on Traits::clean having created every vocabulary group, even those
    // without values.
    std::vector<std::string>& values = *result.find(rule.group);
    for (const ValueRule& value : rule.values) {
      const bool matches = std::any_of(value.phrases.begin(), value.phrases.end(),
                                       [&](const std::string& p) { return containsWholePhrase(lowered, p); });
      // Keeps chosen values first and avoids duplicates. With "Shrub" chosen and "shrub or small
      // tree" in field 5, the list becomes Shrub, Tree.
      if (matches && std::find(values.begin(), values.end(), value.value) == values.end())
        values.push_back(value.value);
    }
  }
  return result;
}

}  // namespace hvl
