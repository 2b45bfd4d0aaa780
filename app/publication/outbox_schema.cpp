/*
 * Creates the tables of a file-backed store and looks tables up by name.
 */
#include "app/publication/outbox_schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace hvl::outbox_sql {

void createFileBackedSchema(SQLite::Database& db) {
  // Plain CREATE TABLE throws when the table exists, so a second call fails.
  for (const char* table :
       {kStateTable, kPendingTable, kAcknowledgmentsTable, kChunksTable, kChunkBindingTable, kFileBackedTable})
    db.exec(table);
}

bool hasTable(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

}  // namespace hvl::outbox_sql
