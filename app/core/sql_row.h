#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace SQLite {
class Statement;
}

namespace hvl {

struct SqlBlob {
  std::string bytes;
  bool operator==(const SqlBlob&) const = default;
};

// One SQLite value as the database holds it.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, SqlBlob>;

// One row: column names and values, in column order. Rows read from one
// statement share one list of names.
class SqlRow {
 public:
  using Names = std::vector<std::string>;

  SqlRow() = default;
  void add(std::string column, SqlValue value);
  // The value of a column; none when the row has no such column.
  const SqlValue* find(std::string_view column) const;
  size_t size() const { return _values.size(); }
  const std::string& name(size_t i) const { return (*_names)[i]; }
  const SqlValue& value(size_t i) const { return _values[i]; }
  // Column names and values as pairs (a copy).
  std::vector<std::pair<std::string, SqlValue>> columns() const;

  // The current row of a stepped statement.
  static SqlRow read(const SQLite::Statement& statement);
  // The same, reusing the statement's column names from `names` (filled on first use).
  static SqlRow read(const SQLite::Statement& statement, std::shared_ptr<const Names>& names);
  // The same into `row`, reusing the room its values already have: a reader
  // that decodes each row at once allocates nothing per row.
  static void readInto(const SQLite::Statement& statement, std::shared_ptr<const Names>& names, SqlRow& row);

 private:
  std::shared_ptr<const Names> _names;
  std::vector<SqlValue> _values;
};

// Binds a value to parameter `index` (1-based).
void bindValue(SQLite::Statement& statement, int index, const SqlValue& value);
// "INSERT OR REPLACE INTO <table>(c1,...) VALUES(?,...)" for a row's columns.
// The table name is always one of ours, never outside input.
std::string insertStatementFor(std::string_view verb, std::string_view table, const SqlRow& row);
// Binds each column in order.
void bindRow(SQLite::Statement& statement, const SqlRow& row);

}  // namespace hvl
