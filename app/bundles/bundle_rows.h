#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/sql_row.h"

namespace SQLite {
class Database;
}

namespace hvl::bundle {

// "UPDATE <table> SET c1=?,... WHERE <where>"; the table and the where clause
// are always ours, never outside input.
std::string updateStatementFor(std::string_view table, const SqlRow& row, std::string_view where);

// Updates the row of `table` whose id is `id` to `row`, or inserts `row` when
// there is none. Returns the number of rows the update changed (0 or 1).
int upsertById(SQLite::Database& db, std::string_view table, const SqlRow& row, const std::string& id);

void insertAudit(SQLite::Database& db, const std::string& plantId, const std::string& event, int64_t at,
                 const std::string& details);

// A copy's database as its own connection sees it: integrity_check answers
// "ok" alone and foreign_key_check nothing.
bool databaseSound(SQLite::Database& db);

}  // namespace hvl::bundle
