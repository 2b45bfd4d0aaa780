/*
 * Moves rows between SQLite statements and memory. Reading maps each column's storage class to one
 * alternative of SqlValue; writing builds an INSERT text from a row's column names and then binds
 * the row's values in the same index order. A list of names is replaced when it has to change, not
 * edited in place, so rows that already share the old list keep their names.
 */
#include "app/core/sql_row.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace hvl {

// Works on a copy of the name list, because rows read from one statement may share it. A repeated
// name is accepted, and find then returns the first.
void SqlRow::add(std::string column, SqlValue value) {
  auto names = _names ? std::make_shared<Names>(*_names) : std::make_shared<Names>();
  names->push_back(std::move(column));
  _names = std::move(names);
  _values.push_back(std::move(value));
}

const SqlValue* SqlRow::find(std::string_view column) const {
  for (size_t i = 0; i < _values.size(); ++i)
    if ((*_names)[i] == column) return &_values[i];
  return nullptr;
}

std::vector<std::pair<std::string, SqlValue>> SqlRow::columns() const {
  std::vector<std::pair<std::string, SqlValue>> out;
  for (size_t i = 0; i < _values.size(); ++i) out.emplace_back((*_names)[i], _values[i]);
  return out;
}

SqlRow SqlRow::read(const SQLite::Statement& statement) {
  std::shared_ptr<const Names> names;
  return read(statement, names);
}

// The list in names is kept while its length equals the column count; the names themselves are not
// compared. Use one pointer per statement: after a query for id and latin, another two-column
// query through the same pointer would label its values id and latin too.
SqlRow SqlRow::read(const SQLite::Statement& statement, std::shared_ptr<const Names>& names) {
  const int count = statement.getColumnCount();
  if (!names || names->size() != size_t(count)) {
    auto fresh = std::make_shared<Names>();
    for (int i = 0; i < count; ++i) fresh->push_back(statement.getColumnName(i));
    names = std::move(fresh);
  }
  SqlRow row;
  row._names = names;
  row._values.reserve(count);
  for (int i = 0; i < count; ++i) {
    SQLite::Column column = statement.getColumn(i);
    switch (column.getType()) {
      case SQLITE_INTEGER:
        row._values.emplace_back(int64_t(column.getInt64()));
        break;
      case SQLITE_FLOAT:
        row._values.emplace_back(column.getDouble());
        break;
      case SQLITE_TEXT:
        row._values.emplace_back(std::string(column.getText(), size_t(column.getBytes())));
        break;
      case SQLITE_BLOB:
        row._values.emplace_back(
            SqlBlob{std::string(static_cast<const char*>(column.getBlob()), size_t(column.getBytes()))});
        break;
      // SQLITE_NULL ends here and becomes std::monostate, the first alternative.
      default:
        row._values.emplace_back();
        break;
    }
  }
  return row;
}

void SqlRow::readInto(const SQLite::Statement& statement, std::shared_ptr<const Names>& names, SqlRow& row) {
  const int count = statement.getColumnCount();
  if (!names || names->size() != size_t(count)) {
    auto fresh = std::make_shared<Names>();
    for (int i = 0; i < count; ++i) fresh->push_back(statement.getColumnName(i));
    names = std::move(fresh);
  }
  row._names = names;
  row._values.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    SQLite::Column column = statement.getColumn(i);
    SqlValue& value = row._values[size_t(i)];
    switch (column.getType()) {
      case SQLITE_INTEGER:
        value = int64_t(column.getInt64());
        break;
      case SQLITE_FLOAT:
        value = column.getDouble();
        break;
      case SQLITE_TEXT:
        // When the same column held text in the previous row, assign writes into that string and
        // can keep its capacity. After another type a new string is needed.
        if (auto* text = std::get_if<std::string>(&value))
          text->assign(column.getText(), size_t(column.getBytes()));
        else
          value = std::string(column.getText(), size_t(column.getBytes()));
        break;
      case SQLITE_BLOB:
        value = SqlBlob{std::string(static_cast<const char*>(column.getBlob()), size_t(column.getBytes()))};
        break;
      default:
        value = std::monostate();
        break;
    }
  }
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

// The verb INSERT with table photos and columns id and category gives INSERT INTO
// photos(id,category) VALUES(?,?). The names enter the text unquoted, exactly as given, while the
// values stay out of it and follow through bindRow.
std::string insertStatementFor(std::string_view verb, std::string_view table, const SqlRow& row) {
  std::string sql(verb);
  sql += " INTO ";
  sql += table;
  sql += "(";
  std::string marks;
  bool first = true;
  for (size_t i = 0; i < row.size(); ++i) {
    if (!first) {
      sql += ",";
      marks += ",";
    }
    first = false;
    sql += row.name(i);
    marks += "?";
  }
  sql += ") VALUES(" + marks + ")";
  return sql;
}

void bindRow(SQLite::Statement& statement, const SqlRow& row) {
  // SQLite counts parameters from 1, so column 0 goes to parameter 1.
  for (size_t i = 0; i < row.size(); ++i) bindValue(statement, int(i + 1), row.value(i));
}

}  // namespace hvl
