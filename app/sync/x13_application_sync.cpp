/*
 * Keeps two tables in the plant database: a single row with the server cursor, and one row per
 * plant with its server revision and the hash its stored row had when that revision was recorded.
 * A caller fingerprints a cursor with its revisions, then passes all three in to be recorded; the
 * digest is recomputed and must match before storage is touched. Both tables must exist by then,
 * as recording does not create them.
 */
#include "app/sync/x13_application_sync.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/core/storage.h"

namespace hvl {
namespace {

// A plants row as a map from column name to value, as stored.
Json plantRow(SQLite::Statement& query) {
  Json row = Json::object();
  for (int i = 0; i < query.getColumnCount(); ++i) {
    SQLite::Column column = query.getColumn(i);
    const std::string name = query.getColumnName(i);
    if (column.isNull())
      row[name] = nullptr;
    else if (column.isInteger())
      row[name] = column.getInt64();
    else if (column.isFloat())
      row[name] = column.getDouble();
    else
      row[name] = column.getString();
  }
  return row;
}

// Called inside _operation and ahead of storage.db(), so a check that throws leaves the database
// untouched.
void guard(PlantStorage& storage) {
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();
}

}  // namespace

void X13ApplicationSync::initializeDisposableSyncMetadata(PlantStorage& storage) {
  storage._operation([&] {
    guard(storage);
    SQLite::Database& db = storage.db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(revisionsTable);
    db.exec(stateTable);
    tx.commit();
  });
}

std::string X13ApplicationSync::revisionEvidenceFingerprint(int64_t cursor, const Revisions& revisions) {
  Json map = Json::object();
  // A repeated id keeps only its last revision here, while recording walks the whole list: a plant
  // given as 3 and then 2 is fingerprinted as 2 but refused as a regression.
  for (const auto& [id, revision] : revisions) map[id] = revision;
  Json evidence = Json::object();
  evidence["cursor"] = cursor;
  evidence["revisions"] = std::move(map);
  return fingerprint(evidence, CanonicalForm::storage);
}

std::string X13ApplicationSync::rowHash(const Json& row) { return fingerprint(row, CanonicalForm::storage); }

void X13ApplicationSync::recordDisposableServerRevisions(PlantStorage& storage, const std::string& evidence,
                                                         int64_t cursor, const Revisions& revisions) {
  needFormat(cursor >= 0, "Invalid server cursor");
  const Revisions copy = revisions;
  needFormat(isDigest(evidence) && evidence == revisionEvidenceFingerprint(cursor, copy),
             "Approved revision evidence differs");
  storage._operation([&] {
    guard(storage);
    SQLite::Database& db = storage.db();
    // IMMEDIATE takes the write lock before the first read, so no other connection can change rows
    // between the checks and the inserts. A throw before commit rolls everything back.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    {
      SQLite::Statement state(db, "SELECT cursor FROM x13_sync_state WHERE id=1");
      // With no row yet, any cursor from 0 up passes; with 7 recorded, 7 passes again and 6 is
      // refused.
      if (state.executeStep()) needFormat(cursor >= state.getColumn(0).getInt64(), "Server cursor regression");
    }
    std::map<std::string, Json> plants;
    {
      SQLite::Statement all(db, "SELECT * FROM plants");
      while (all.executeStep()) {
        Json row = plantRow(all);
        plants.emplace(row["id"].get<std::string>(), std::move(row));
      }
    }
    // Plants left out of the list keep their recorded rows, and an empty list still updates the
    // cursor.
    for (const auto& [id, revision] : copy) {
      auto plant = plants.find(id);
      needFormat(plant != plants.end() && revision >= 1, "Unknown plant or invalid server revision");
      const std::string hash = rowHash(plant->second);
      SQLite::Statement existing(db,
                                 "SELECT server_revision, record_sha256 FROM x13_server_revisions WHERE plant_id=?");
      existing.bind(1, id);
      if (existing.executeStep()) {
        const int64_t recorded = existing.getColumn(0).getInt64();
        needFormat(revision >= recorded, "Plant revision regression");
        // With 4 recorded, 5 is accepted whatever the row holds, but a second 4 needs the row to
        // hash as before.
        if (revision == recorded)
          needFormat(existing.getColumn(1).getString() == hash, "Changed plant cannot reuse same revision evidence");
      }
      SQLite::Statement insert(db,
                               "INSERT OR REPLACE INTO x13_server_revisions(plant_id,server_revision,record_sha256,"
                               "evidence_sha256) VALUES(?,?,?,?)");
      insert.bind(1, id);
      insert.bind(2, revision);
      insert.bind(3, hash);
      insert.bind(4, evidence);
      insert.exec();
    }
    SQLite::Statement state(db, "INSERT OR REPLACE INTO x13_sync_state(id,cursor,evidence_sha256) VALUES(1,?,?)");
    state.bind(1, cursor);
    state.bind(2, evidence);
    state.exec();
    tx.commit();
  });
}

}  // namespace hvl
