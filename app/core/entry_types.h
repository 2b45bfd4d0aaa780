#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/core/insertion_map.h"

namespace hvl {

struct Plant;

// The six photo categories, in the order they are always listed.
inline const std::vector<std::string>& photoCategories() {
  static const std::vector<std::string> categories = {"whole", "leaf", "bark_stem", "flower", "fruit", "propagation"};
  return categories;
}
bool isPhotoCategory(std::string_view category);

// The four entry kinds and what sets the three non-plant kinds apart.
class EntryTypes {
 public:
  static constexpr const char* kKindKey = "_entry_kind";
  static const std::vector<std::string>& kinds();

  // The value of `_entry_kind` when it is one of the four kinds, else "Plant".
  static std::string kind(const Plant& plant);
  static bool isPlant(const Plant& plant);
  // ArgumentError naming `kind` for any other text; "Plant" removes the key.
  static void setKind(Plant& plant, const std::string& kind);
  // Category to caption for Disease, Insect and Weed; the Plant captions otherwise.
  static InsertionMap<std::string> photoLabels(std::string_view kind);
  // The labelled fields of a non-plant kind; empty for Plant and unknown texts.
  static const std::vector<std::string>& otherFields(std::string_view kind);
  // "_other_" + the label's slug.
  static std::string otherKey(std::string_view label);
};

}  // namespace hvl
