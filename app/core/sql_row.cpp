#include "app/core/sql_row.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace hvl {

const SqlValue* SqlRow::find(std::string_view column) const {
  for (const auto& c : _columns)
    if (c.first == column) return &c.second;
  return nullptr;
}

SqlRow SqlRow::read(const SQLite::Statement& statement) {
  SqlRow row;
  const int count = statement.getColumnCount();
  row._columns.reserve(count);
  for (int i = 0; i < count; ++i) {
    SQLite::Column column = statement.getColumn(i);
    SqlValue value;
    switch (column.getType()) {
      case SQLITE_INTEGER:
        value = int64_t(column.getInt64());
        break;
      case SQLITE_FLOAT:
        value = column.getDouble();
        break;
      case SQLITE_TEXT:
        value = std::string(column.getText(), size_t(column.getBytes()));
        break;
      case SQLITE_BLOB:
        value = SqlBlob{std::string(static_cast<const char*>(column.getBlob()), size_t(column.getBytes()))};
        break;
      default:
        break;
    }
    row._columns.emplace_back(statement.getColumnName(i), std::move(value));
  }
  return row;
}

void bindValue(SQLite::Statement& statement, int index, const SqlValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          statement.bind(index);
        else if constexpr (std::is_same_v<T, int64_t>)
          statement.bind(index, static_cast<int64_t>(v));
        else if constexpr (std::is_same_v<T, double>)
          statement.bind(index, v);
        else if constexpr (std::is_same_v<T, std::string>)
          statement.bind(index, v);
        else
          statement.bind(index, v.bytes.data(), int(v.bytes.size()));
      },
      value);
}

std::string insertStatementFor(std::string_view verb, std::string_view table, const SqlRow& row) {
  std::string sql(verb);
  sql += " INTO ";
  sql += table;
  sql += "(";
  std::string marks;
  bool first = true;
  for (const auto& c : row.columns()) {
    if (!first) {
      sql += ",";
      marks += ",";
    }
    first = false;
    sql += c.first;
    marks += "?";
  }
  sql += ") VALUES(" + marks + ")";
  return sql;
}

void bindRow(SQLite::Statement& statement, const SqlRow& row) {
  int index = 1;
  for (const auto& c : row.columns()) bindValue(statement, index++, c.second);
}

}  // namespace hvl
