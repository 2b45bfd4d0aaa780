#pragma once

#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/core/sql_row.h"

namespace hvl {

// Storage-form canonical text of database rows, written straight from the
// rows: the same bytes canonicalText gives for each row read as a map from
// column name to value, without building the maps (a whole library is read
// this way on every inspection). A blob is written as the list of its bytes.
void appendCanonicalValue(std::string& out, const SqlValue& value);
void appendCanonicalRow(std::string& out, const SqlRow& row);
// Writes many rows of one statement, sorting their shared column names once.
class CanonicalRowWriter {
 public:
  void append(std::string& out, const SqlRow& row);

 private:
  const std::string* _names = nullptr;  // identifies the rows' shared name list
  std::vector<size_t> _order;
};
std::string canonicalRowText(const SqlRow& row);
// The row as a map, for callers that build larger documents.
Json rowJson(const SqlRow& row);

}  // namespace hvl
