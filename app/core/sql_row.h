#pragma once

#include <cstdint>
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

// One row: column names and values, in column order.
class SqlRow {
 public:
  SqlRow() = default;
  void add(std::string column, SqlValue value) { _columns.emplace_back(std::move(column), std::move(value)); }
  // The value of a column; none when the row has no such column.
  const SqlValue* find(std::string_view column) const;
  const std::vector<std::pair<std::string, SqlValue>>& columns() const { return _columns; }
  size_t size() const { return _columns.size(); }

  // The current row of a stepped statement.
  static SqlRow read(const SQLite::Statement& statement);

 private:
  std::vector<std::pair<std::string, SqlValue>> _columns;
};

// Binds a value to parameter `index` (1-based).
void bindValue(SQLite::Statement& statement, int index, const SqlValue& value);
// "INSERT OR REPLACE INTO <table>(c1,...) VALUES(?,...)" for a row's columns.
// The table name is always one of ours, never outside input.
std::string insertStatementFor(std::string_view verb, std::string_view table, const SqlRow& row);
// Binds each column in order.
void bindRow(SQLite::Statement& statement, const SqlRow& row);

}  // namespace hvl
