#pragma once

#include <string_view>

#include "app/core/field_map.h"
#include "app/core/insertion_map.h"
#include "app/core/traits.h"

namespace hvl::fastjson {

// Readers for the two shapes the library stores in every row: an object of
// texts and an object of lists of texts. They accept only those shapes in
// strict JSON and answer false for anything else (the caller then takes the
// general parser), so results always equal the general parser's. They never
// recurse: anything nested deeper than these shapes is declined at once.
bool readTextObject(std::string_view json, FieldMap& out);
// The same, the map pending on `texts` (FieldMap::pending).
bool readTextObject(std::string_view json, FieldMap& out, std::string& texts);
bool readTextListObject(std::string_view json, TraitMap& out);
// The object of lists read straight into its cleaned form: what
// Traits::clean makes of readTextListObject's result.
bool readCleanTraits(std::string_view json, TraitMap& out);

}  // namespace hvl::fastjson
