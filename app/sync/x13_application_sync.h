#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/base/json.h"

namespace hvl {

class PlantStorage;

// The record of what the NAS last approved, kept beside the entries: the
// server cursor and, per entry, its server revision and row hash.
class X13ApplicationSync {
 public:
  // Entry id -> server revision, in the order given.
  using Revisions = std::vector<std::pair<std::string, int64_t>>;

  static constexpr const char* revisionsTable =
      "CREATE TABLE IF NOT EXISTS x13_server_revisions(plant_id TEXT PRIMARY KEY,server_revision INTEGER NOT NULL "
      "CHECK(server_revision>=1),record_sha256 TEXT NOT NULL,evidence_sha256 TEXT NOT NULL,FOREIGN KEY(plant_id) "
      "REFERENCES plants(id))";
  static constexpr const char* stateTable =
      "CREATE TABLE IF NOT EXISTS x13_sync_state(id INTEGER PRIMARY KEY CHECK(id=1),cursor INTEGER NOT NULL "
      "CHECK(cursor>=0),evidence_sha256 TEXT NOT NULL)";

  // Creates both tables when absent, in one transaction.
  static void initializeDisposableSyncMetadata(PlantStorage& storage);
  // Storage-form fingerprint of {"cursor":N,"revisions":{...}}.
  static std::string revisionEvidenceFingerprint(int64_t cursor, const Revisions& revisions);
  // Records the cursor and revisions under their evidence, in one transaction.
  static void recordDisposableServerRevisions(PlantStorage& storage, const std::string& evidence, int64_t cursor,
                                              const Revisions& revisions);
  // The storage-form fingerprint of an entry's whole plants row.
  static std::string rowHash(const Json& row);
};

}  // namespace hvl
