#pragma once

#include "app/core/plant.h"

namespace hvl {

// A cleaned copy of `traits` with the values the catalog texts of `fields`
// name added after the chosen ones, in rule order. Neither argument changes.
TraitMap inferTraits(const FieldMap& fields, const TraitMap& traits);

// True when `phrase` occurs in `text` with no letter a-z directly before or
// after it (digits, blanks and punctuation are boundaries).
bool containsWholePhrase(std::string_view text, std::string_view phrase);

}  // namespace hvl
