/*
 * Derives an entry's kind from one reserved field of the plant and maps that kind to its photo
 * captions and extra field labels. A missing or unknown kind falls back to Plant throughout, so
 * callers can pass kind()'s result straight to photoLabels() or otherFields(). otherKey() then
 * turns a field label into a storage key. The tables are function-local statics built on first
 * use, and the functions keep no other state.
 */
#include "app/core/entry_types.h"

#include <algorithm>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/plant.h"

namespace hvl {

bool isPhotoCategory(std::string_view category) {
  const auto& all = photoCategories();
  return std::find(all.begin(), all.end(), category) != all.end();
}

const std::vector<std::string>& EntryTypes::kinds() {
  static const std::vector<std::string> all = {"Plant", "Disease", "Insect", "Weed"};
  return all;
}

// Compares the stored text exactly, so "weed" in lower case reads as "Plant". Reading never
// corrects the stored value. The result is a copy because find() gives a view that lasts only
// until the fields next change.
std::string EntryTypes::kind(const Plant& plant) {
  if (const auto value = plant.fields.find(kKindKey)) {
    const auto& all = kinds();
    if (std::find(all.begin(), all.end(), *value) != all.end()) return std::string(*value);
  }
  return "Plant";
}

bool EntryTypes::isPlant(const Plant& plant) { return kind(plant) == "Plant"; }

// Checks the kind before touching the fields, so a rejected call leaves the plant as it was. Plant
// is stored as the absence of the key, which kind() reads back as "Plant"; extra fields belonging
// to the former kind are not removed here.
void EntryTypes::setKind(Plant& plant, const std::string& kind) {
  const auto& all = kinds();
  if (std::find(all.begin(), all.end(), kind) == all.end())
    throw ArgumentError("kind: Unsupported entry kind: " + kind);
  if (kind == "Plant")
    plant.fields.erase(kKindKey);
  else
    plant.fields.set(kKindKey, kind);
}

// Pairs captions with categories by position: each list must hold one caption per
// photoCategories() item, in the same order. The category names stay the same for every kind, so
// "bark_stem" is captioned "Eggs" for an insect and "Stems / roots" for a weed.
InsertionMap<std::string> EntryTypes::photoLabels(std::string_view kind) {
  static const std::vector<std::string> plant = {"Whole plant", "Leaves", "Bark / stems",
                                                 "Flowers",     "Fruit",  "Propagation"};
  static const std::vector<std::string> disease = {"Affected plant", "Leaf symptoms",  "Stem / root symptoms",
                                                   "Pathogen signs", "Fruit symptoms", "Disease progression"};
  static const std::vector<std::string> insect = {"Adult insect",   "Larva / nymph",      "Eggs",
                                                  "Feeding damage", "Host / infestation", "Life cycle"};
  static const std::vector<std::string> weed = {"Whole weed", "Leaves",        "Stems / roots",
                                                "Flowers",    "Seeds / fruit", "Spread / growth stage"};
  const std::vector<std::string>& captions = kind == "Disease"  ? disease
                                             : kind == "Insect" ? insect
                                             : kind == "Weed"   ? weed
                                                                : plant;
  InsertionMap<std::string> labels;
  // The bound comes from the categories, not the captions, so a new category needs a caption in
  // all four lists or this reads past their end.
  for (size_t i = 0; i < photoCategories().size(); ++i) labels.set(photoCategories()[i], captions[i]);
  return labels;
}

// Returns references to static lists, which stay valid after the call. Labels are also the input
// of otherKey(), so rewording one changes its key. "Reference sources" stands in all three lists
// and therefore gives the same key for each kind.
const std::vector<std::string>& EntryTypes::otherFields(std::string_view kind) {
  static const std::vector<std::string> none;
  static const std::vector<std::string> disease = {"Causal organism / pathogen",
                                                   "Affected host plants",
                                                   "Diagnostic symptoms",
                                                   "Signs of pathogen",
                                                   "Conditions favoring disease",
                                                   "Transmission / spread",
                                                   "Life cycle / development",
                                                   "Look-alike disorders",
                                                   "Prevention / cultural management",
                                                   "Biological / chemical management",
                                                   "Local monitoring / notes",
                                                   "Reference sources"};
  static const std::vector<std::string> insect = {"Scientific name / taxonomic group",
                                                  "Host plants",
                                                  "Identification / appearance",
                                                  "Egg description",
                                                  "Larva / nymph description",
                                                  "Adult description",
                                                  "Life cycle / generations",
                                                  "Seasonal activity",
                                                  "Plant damage / symptoms",
                                                  "Beneficial / look-alike insects",
                                                  "Monitoring / thresholds",
                                                  "Prevention / management",
                                                  "Reference sources"};
  static const std::vector<std::string> weed = {"Scientific name / synonyms",
                                                "Plant family",
                                                "Growth habit / life cycle",
                                                "Identification features",
                                                "Leaves / stems",
                                                "Flowers / seeds",
                                                "Roots / rhizomes / spread",
                                                "Germination / growing season",
                                                "Habitat / conditions",
                                                "Similar species",
                                                "Prevention / cultural management",
                                                "Control options / precautions",
                                                "Reference sources"};
  if (kind == "Disease") return disease;
  if (kind == "Insect") return insect;
  if (kind == "Weed") return weed;
  return none;
}

// Lowercases the label and turns each run of other characters into one underscore: "Causal
// organism / pathogen" becomes "_other_causal_organism_pathogen". Labels that differ only in case
// or punctuation get the same key.
std::string EntryTypes::otherKey(std::string_view label) {
  std::string slug;
  bool inRun = false;
  for (char lowerC : text::lower(label)) {
    // Tests bytes, not characters, so any byte above ASCII left after lowercasing counts as a
    // separator.
    const bool word = (lowerC >= 'a' && lowerC <= 'z') || (lowerC >= '0' && lowerC <= '9');
    if (word) {
      slug += lowerC;
      inRun = false;
    } else if (!inRun) {
      // Writes the underscore at the start of a run only; inRun swallows the rest, so the three
      // characters of " / " give one.
      slug += '_';
      inRun = true;
    }
  }
  // Runs were already collapsed, so at most one underscore stands at either end. A label made only
  // of separators is emptied here, which is why the next line checks for empty again.
  if (!slug.empty() && slug.front() == '_') slug.erase(0, 1);
  if (!slug.empty() && slug.back() == '_') slug.pop_back();
  return "_other_" + slug;
}

}  // namespace hvl
