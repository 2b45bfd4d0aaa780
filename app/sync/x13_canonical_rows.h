#pragma once

#include <string>

#include "app/base/json.h"
#include "app/core/sql_row.h"

namespace hvl {

// Storage-form canonical text of database rows, written straight from the
// rows: the same bytes canonicalText gives for each row read as a map from
// column name to value, without building the maps (a whole library is read
// this way on every inspection). A blob is written as the list of its bytes.
void appendCanonicalValue(std::string& out, const SqlValue& value);
void appendCanonicalRow(std::string& out, const SqlRow& row);
std::string canonicalRowText(const SqlRow& row);
// The row as a map, for callers that build larger documents.
Json rowJson(const SqlRow& row);

}  // namespace hvl
