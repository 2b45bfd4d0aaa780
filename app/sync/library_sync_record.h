#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/base/json.h"
#include "app/base/thread_scope.h"
#include "app/core/sql_row.h"
#include "app/platform/file_identity.h"

namespace SQLite {
class Database;
}

namespace hvl {

class PlantStorage;

// One photograph row with its file.
struct PhotoMapping {
  std::string id;
  std::string plantId;
  std::string category;
  std::string originalFilename;  // the row's file_name
  std::string sha256;
  int64_t bytes = 0;
  // Exactly the six members id, plant_id, category, original_filename, sha256, bytes.
  Json toJson() const;
  bool operator==(const PhotoMapping&) const = default;
};

// What a sync step must find unchanged in a library, and what differs from the
// revisions the NAS approved.
// A value that never changes once made, so copies share it: a run hands
// the same inspection to every request that finds the library unchanged.
class LibraryInspection {
 public:
  LibraryInspection(std::string inspectionFingerprint, std::vector<PhotoMapping> photoMappings,
                    std::vector<std::string> changedPlantIds)
      : _found(std::make_shared<const Found>(
            Found{std::move(inspectionFingerprint), std::move(photoMappings), std::move(changedPlantIds)})) {}
  const std::string& inspectionFingerprint() const { return _found->fingerprint; }
  // In photograph id order.
  const std::vector<PhotoMapping>& photoMappings() const { return _found->mappings; }
  // In entry id order: no revision row, or a row hash that differs from it.
  const std::vector<std::string>& changedPlantIds() const { return _found->changed; }

 private:
  struct Found {
    std::string fingerprint;
    std::vector<PhotoMapping> mappings;
    std::vector<std::string> changed;
  };
  std::shared_ptr<const Found> _found;
};

// Digests of the files one run's inspections hashed, so a run that inspects
// the library before every request re-hashes only the files that changed.
// A file's digest is reused while its (device, inode, size, modification and
// change times) equal those it was first hashed with in the run. Likewise the
// database is read in full again only when its DatabaseState differs from
// that of the run's last full comparison (the files are still checked each
// time). Inspections use the cache of the Scope active on their calling
// thread, and none without.
struct InspectionCache : ThreadScoped<InspectionCache> {
  using FileIdentity = platform::FileIdentity;
  struct Known {
    FileIdentity identity;
    std::string sha256;
  };

  // The digest recorded for the file under this identity, or empty.
  std::string lookup(const std::string& file, const FileIdentity& identity);
  // The file's SHA-256 under the run's rule: the digest remembered for it
  // while its identity is the one it was hashed with, else read again (and
  // remembered when the file held still meanwhile). Without a cache the
  // file is always read. Other steps of the run share the inspections'
  // digests through this.
  static std::string digestInRun(InspectionCache* cache, const std::string& file);
  void remember(const std::string& file, const FileIdentity& identity, const std::string& sha256);

  // The library database as its last full comparison in the run found it:
  // the file's identity and SQLite's file change counter. The library keeps
  // a rollback journal, so every commit moves the counter.
  struct DatabaseState {
    std::string file;
    FileIdentity identity;
    uint32_t changeCounter = 0;
    bool operator==(const DatabaseState&) const = default;
  };
  struct ComparedDatabase;
  // The database's state now, when a comparison of its rows may stand for a
  // later one that finds the same state: the file's time is settled, the
  // journal mode moves the counter on every commit and the connection is
  // outside a transaction of its own. None otherwise.
  static std::optional<DatabaseState> comparableState(SQLite::Database& db);
  // The state alone; none when unreadable.
  static std::optional<DatabaseState> stateOf(SQLite::Database& db);

  std::mutex lock;
  std::unordered_map<std::string, Known> files;
  std::shared_ptr<const ComparedDatabase> database;
  // Bytes of files actually hashed, and full comparisons of the database,
  // while the cache was active.
  int64_t hashedBytes = 0;
  int64_t fullComparisons = 0;
};

// The record of what the NAS last approved, kept beside the entries: the
// server cursor and, per entry, its server revision and row hash.
class LibrarySyncRecord {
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
  // One fingerprint over every row and photograph file a sync step relies on;
  // reads only, and hashes every photograph and retained file once.
  static LibraryInspection inspectDisposableSyncLibrary(PlantStorage& storage);

  // The storage-form fingerprint of an entry's whole plants row.
  static std::string rowHash(const Json& row);
  static std::string rowHash(const SqlRow& row);

  // Largest photograph or retained file the inspection reads.
  static constexpr int64_t kMaxInspectedFileBytes = 52428800;
};

}  // namespace hvl
