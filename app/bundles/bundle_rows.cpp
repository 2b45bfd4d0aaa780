/*
 * Builds and runs the SQL for writing bundle rows and checks a database's soundness. Table and
 * column names go into the statement text, while values are bound. None of these functions begins
 * a transaction, so the caller decides what is committed together.
 */
#include "app/bundles/bundle_rows.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

#include "app/base/errors.h"

namespace hvl::bundle {

// The row needs at least one column, or the SET list is empty and the SQL invalid.
std::string updateStatementFor(std::string_view table, const SqlRow& row, std::string_view where) {
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) sql += ",";
    sql += row.name(i) + "=?";
  }
  return sql + " WHERE " + std::string(where);
}

int upsertById(SQLite::Database& db, std::string_view table, const SqlRow& row, const std::string& id) {
  SQLite::Statement update(db, updateStatementFor(table, row, "id=?"));
  bindRow(update, row);
  // Parameters count from 1 and the row's columns come first: with three columns the id is
  // parameter 4.
  update.bind(int(row.size()) + 1, id);
  const int changed = update.exec();
  // SQLite counts a matched row as changed even when its values stay the same, so 0 means that no
  // such id exists. The insert uses the row alone, which must therefore carry the id itself.
  if (changed == 0) {
    SQLite::Statement insert(db, insertStatementFor("INSERT", table, row));
    bindRow(insert, row);
    insert.exec();
  }
  return changed;
}

void insertAudit(SQLite::Database& db, const std::string& plantId, const std::string& event, int64_t at,
                 const std::string& details) {
  SQLite::Statement insert(db, "INSERT INTO audit(plant_id,event,at,details) VALUES(?,?,?,?)");
  insert.bind(1, plantId);
  insert.bind(2, event);
  insert.bind(3, static_cast<int64_t>(at));
  insert.bind(4, details);
  insert.exec();
}

bool databaseSound(SQLite::Database& db) {
  std::vector<std::string> integrity;
  SQLite::Statement check(db, "PRAGMA integrity_check");
  while (check.executeStep()) integrity.push_back(check.getColumn(0).getString());
  SQLite::Statement keys(db, "PRAGMA foreign_key_check");
  // Both checks are needed, since integrity_check does not look for foreign key violations.
  return integrity == std::vector<std::string>{"ok"} && !keys.executeStep();
}

}  // namespace hvl::bundle
