/*
 * Builds the library generation that a finished publication leads to, then swaps it in. The live
 * library is first copied into a candidate folder; its rows must still match the enqueued target
 * before the server's plants, photo metadata and cursor are written into the copy. comparedRows
 * and photoRecord serve both the check before the write and the reread after it, so both passes
 * judge records by one rule. The receipt digest links the parts: it is stored as evidence in the
 * candidate, in the accepted baseline and in the record handed to the swap. Binding and baseline
 * come before the swap, finalization after it.
 */
#include "app/publication/publication_activation.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/outbox_finalization.h"
#include "app/publication/receipt_validation.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/disk_verified_stage.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_swap.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_photo_provenance.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

using R = StageReconciliation;

// The primary key allows one review for each photograph, and the cascade removes the review with
// its photograph where foreign keys are enforced.
constexpr const char* kReviewTable =
    "CREATE TABLE IF NOT EXISTS x21b15_local_photo_review(photo_id TEXT PRIMARY KEY, record_json TEXT NOT NULL, "
    "original_json TEXT NOT NULL, FOREIGN KEY(photo_id) REFERENCES photos(id) ON DELETE CASCADE)";

// Whole records are compared as text in this one form, so both sides of a comparison are
// serialized alike.
std::string canonical(const Json& value) { return canonicalText(value, CanonicalForm::storage); }

// Gives null both for a missing key and for a value that is no object, so callers need a single
// test. The pointer refers into the map and lasts only as long as it does.
const Json* member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

// A key that is missing counts as a difference, even when both sides lack it.
bool sameMembers(const Json& a, const Json& b, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* x = member(a, key);
    const Json* y = member(b, key);
    if (!x || !y || *x != *y) return false;
  }
  return true;
}

std::vector<SqlRow> readRows(SQLite::Database& db, const char* sql) {
  SQLite::Statement query(db, sql);
  std::vector<SqlRow> rows;
  while (query.executeStep()) rows.push_back(SqlRow::read(query));
  return rows;
}

// A missing column, a NULL and a number are all refused with a FormatError. The reference points
// into the row, so it must not be used once the row has been moved away.
const std::string& textOf(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  needFormat(value && std::holds_alternative<std::string>(*value), "Expected record object");
  return std::get<std::string>(*value);
}

bool tableExists(SQLite::Database& db, const char* name) {
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  query.bind(1, name);
  return query.executeStep();
}

// An absent column, a NULL and any value that is neither text nor number all become JSON null.
Json sqlToJson(const SqlValue* value) {
  if (!value) return nullptr;
  if (std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  if (std::holds_alternative<int64_t>(*value)) return std::get<int64_t>(*value);
  if (std::holds_alternative<double>(*value)) return std::get<double>(*value);
  return nullptr;
}

// Text, numbers and null are accepted; a boolean, array or object throws instead of being stored
// in some converted form.
void bindJson(SQLite::Statement& statement, int index, const Json& value) {
  if (value.is_string())
    statement.bind(index, value.get<std::string>());
  else if (value.is_number_integer())
    statement.bind(index, value.get<int64_t>());
  else if (value.is_number_float())
    statement.bind(index, value.get<double>());
  else if (value.is_null())
    statement.bind(index);
  else
    throw FormatError("Expected record object");
}

int64_t fileLength(const fs::path& file) {
  const std::optional<uint64_t> length = platform::regularFileSize(file);
  if (!length) throw FileSystemError("Cannot retrieve length of file", file.string(), ENOENT);
  return int64_t(*length);
}

// The record of a library photograph as a file-backed snapshot holds it; a
// photograph kept under attribution review keeps its stored record while its
// file and fields are unchanged.
Json photoRecord(const SqlRow& row, const fs::path& file, const std::map<std::string, Json>& reviews) {
  const std::string& id = textOf(row, "id");
  Json metadata = Json::object();
  metadata["credit"] = sqlToJson(row.find("credit"));
  metadata["source"] = sqlToJson(row.find("source"));
  metadata["updated_at"] = sqlToJson(row.find("updated_at"));
  Json record = Json::object();
  record["id"] = id;
  record["plant_id"] = textOf(row, "plant_id");
  record["category"] = textOf(row, "category");
  // Digest and length are taken from the file on disk, not from the row, so a replaced photo file
  // shows up as a changed record even when its row is untouched.
  record["sha256"] = sha256File(file);
  record["bytes"] = fileLength(file);
  record["metadata_available"] = true;
  record["attribution_review_required"] = false;
  record["metadata"] = std::move(metadata);
  if (const auto kept = reviews.find(id); kept != reviews.end())
    return RevisionPhotoProvenance::preservedLocalReviewRecord(kept->second, record);
  return record;
}

std::map<std::string, Json> reviewRecords(SQLite::Database& db) {
  std::map<std::string, Json> reviews;
  // The table is created only when a photograph first needs it, so its absence means that there
  // are no reviews.
  if (!tableExists(db, "x21b15_local_photo_review")) return reviews;
  for (const SqlRow& row : readRows(db, "SELECT photo_id,record_json FROM x21b15_local_photo_review")) {
    Json record = parseJson(textOf(row, "record_json"), "Expected record object");
    R::_objectOf(record);
    reviews[textOf(row, "photo_id")] = std::move(record);
  }
  return reviews;
}

// Rows of a deleted entry the server never accepted stay in the library but
// take no part in the comparisons: the tombstone itself, and the photographs
// of a deleted entry that the accepted snapshot does not hold.
struct LocalRows {
  std::vector<SqlRow> plants;
  std::vector<SqlRow> photos;
};
// A row left out here is neither checked against the target nor counted. For example, a deleted
// plant without a row in x13_server_revisions is dropped, and so is its photograph unless
// acceptedPhotos holds that photograph's id.
LocalRows comparedRows(SQLite::Database& db, const Json& acceptedPhotos) {
  std::map<std::string, bool> recorded;
  for (const SqlRow& row : readRows(db, "SELECT plant_id FROM x13_server_revisions"))
    recorded[textOf(row, "plant_id")] = true;
  std::map<std::string, bool> deleted;
  LocalRows rows;
  for (SqlRow& row : readRows(db, "SELECT * FROM plants ORDER BY id")) {
    const std::string& id = textOf(row, "id");
    // Only the number 1 marks a tombstone; NULL, 0 or the text "1" leaves the entry live.
    const bool tombstone = sqlToJson(row.find("deleted")) == Json(1);
    // Noted before the skip below, because the photo loop must also know about the tombstones that
    // are left out.
    deleted[id] = tombstone;
    if (tombstone && !recorded.count(id)) continue;
    // The id refers into this row, so it must not be read after the move.
    rows.plants.push_back(std::move(row));
  }
  for (SqlRow& row : readRows(db, "SELECT * FROM photos ORDER BY id")) {
    const auto entry = deleted.find(textOf(row, "plant_id"));
    // A photograph whose plant row does not exist is kept, so the later checks still see it.
    if (entry != deleted.end() && entry->second && !acceptedPhotos.contains(textOf(row, "id"))) continue;
    rows.photos.push_back(std::move(row));
  }
  return rows;
}

// What step 8 keeps of an approved photograph.
struct ApprovedPhoto {
  Json server;
  // The same photograph as the stage manifest states it, stored as original_json when it is under
  // review.
  Json manifest;
  Json metadata;  // credit, source, updated_at
};

// Verifies the stage from the outside in and writes nothing: the folder must carry its marker, the
// manifest bytes must have the expected digest, the snapshot made from them the expected
// fingerprint, and each approved asset the length and digest in the server's record.
std::map<std::string, ApprovedPhoto> approvedPhotos(const std::set<std::string>& ids, const fs::path& stageFolder,
                                                    const fs::path& stageRoot, const std::string& manifestSha256,
                                                    const std::string& snapshotFingerprint, const Json& serverPhotos,
                                                    const Json& targetPhotos) {
  std::map<std::string, ApprovedPhoto> approved;
  // Returning before the stage is looked at is what allows an empty stage root when nothing is
  // approved.
  if (ids.empty()) return approved;
  needFormat(!stageRoot.empty(), "Verified photo stage required");
  guardTempDirectory(stageRoot, "TVN_X17_STAGE_", kVerifiedStageFolder.markerName, kVerifiedStageFolder.markerText);
  const fs::path stage = platform::absoluteNormal(stageFolder);
  // Only a direct child of the root passes: with root /t/a, the stage /t/a/b is accepted and
  // /t/a/b/c is refused.
  needFormat(stage.parent_path() == platform::absoluteNormal(stageRoot), "Photo stage fixture differs");

  const fs::path manifestFile = stage / "snapshot.json";
  requirePlainFile(manifestFile);
  // The file is read once, and the same bytes are hashed and then parsed, so a change on disk
  // between the two steps cannot matter.
  const std::string bytes = platform::readFile(manifestFile, DiskVerifiedStage::largeManifestLimit);
  needFormat(sha256Hex(bytes) == manifestSha256, "Photo manifest changed");
  const Json manifest = parseJson(bytes, "Expected record object");
  R::_objectOf(manifest);
  needFormat(PublicationSnapshot::fileBackedSnapshotFingerprint(R::snapshotFromVerifiedManifest(manifest, true)) ==
                 snapshotFingerprint,
             "Photo snapshot differs from verified stage");
  const Json manifestPhotos = R::_indexById(manifest, "photos");

  for (const std::string& id : ids) {
    // The contains tests run first so that the subscripts after them find their key. Metadata is
    // not among the compared fields, because the server's values may differ from the enqueued ones
    // and replace them.
    needFormat(manifestPhotos.contains(id) && serverPhotos.contains(id) && targetPhotos.contains(id) &&
                   sameMembers(serverPhotos[id], targetPhotos[id], {"id", "plant_id", "category", "sha256", "bytes"}),
               "Acknowledged photograph identity differs");
    const Json& server = serverPhotos[id];
    // The digest names the asset file, so it must be one before it is a path.
    const Json* digest = member(server, "sha256");
    const Json* size = member(server, "bytes");
    needFormat(digest && isDigest(*digest) && size && size->is_number_integer(), "Downloaded photograph bytes differ");
    const fs::path asset = stage / "assets" / digest->get<std::string>();
    requirePlainFile(asset);
    // The length is compared first, so a file of the wrong size is refused without being hashed.
    needFormat(fileLength(asset) == size->get<int64_t>() && sha256File(asset) == digest->get<std::string>(),
               "Downloaded photograph bytes differ");

    Json metadata;
    // A photograph under attribution review takes its fields from its review record; for the
    // others the server must supply complete metadata.
    if (member(server, "attribution_review_required") && server["attribution_review_required"] == true) {
      metadata = RevisionPhotoProvenance::localReviewFields(server);
    } else {
      const Json* remote = member(server, "metadata");
      needFormat(remote && R::_completePhotoMetadata(*remote), "Remote photo metadata incomplete");
      metadata = Json::object();
      for (const char* key : {"credit", "source", "updated_at"}) metadata[key] = (*remote)[key];
    }
    approved[id] = ApprovedPhoto{server, manifestPhotos[id], std::move(metadata)};
  }
  return approved;
}

// What the candidate write of steps 6 to 14 gives the rest of the run.
struct WrittenCandidate {
  int64_t reviewCount = 0;
};

// Works on the candidate's database and reads its photo files. It checks that the copy still
// equals the enqueued target, writes the server's state in one transaction, then rereads the
// result and compares its fingerprint with the server snapshot's. A refusal at any point throws,
// and the candidate is not used further.
WrittenCandidate writeCandidate(const fs::path& candidate, const Json& target, const Json& server,
                                const Json& acceptedPhotos, const std::string& receipt, int64_t watermark,
                                const std::string& snapshotFingerprint,
                                const std::map<std::string, ApprovedPhoto>& approved) {
  // Closed on every way out, before a failure is passed on.
  auto db =
      std::make_unique<SQLite::Database>((candidate / "plants.sqlite").string(),
                                         SQLite::OPEN_READWRITE | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
  PlantStorage::_configure(*db);

  const Json targetPlants = R::_indexById(target, "plants");
  const Json targetPhotos = R::_indexById(target, "photos");
  const Json serverPlants = R::_indexById(server, "plants");
  const Json serverPhotos = R::_indexById(server, "photos");
  // Loaded before the write and extended during it, so the reread at the end sees old and new
  // reviews alike.
  std::map<std::string, Json> reviews = reviewRecords(*db);
  WrittenCandidate written;
  written.reviewCount = int64_t(reviews.size());

  const LocalRows local = comparedRows(*db, acceptedPhotos);
  // With equal counts, the loops below need only find each local row in the target; a record added
  // or removed since the enqueue shows up here or there.
  needFormat(local.plants.size() == targetPlants.size() && local.photos.size() == targetPhotos.size(),
             "Local records changed after publication enqueue");
  for (const SqlRow& row : local.plants) {
    const std::string& id = textOf(row, "id");
    const Json* wanted = member(targetPlants, id.c_str());
    const Json* revision = wanted ? member(*wanted, "revision") : nullptr;
    // The target's own revision is put into the local document, so a mismatch can come only from
    // the plant's content.
    needFormat(revision && revision->is_number_integer() &&
                   canonical(R::_plantDocumentOf(rowJson(row), revision->get<int64_t>())) == canonical(*wanted),
               "Local plant changed after enqueue; preserve pending publication");
  }
  std::map<std::string, bool> localPhotoIds;
  for (const SqlRow& row : local.photos) {
    const std::string& id = textOf(row, "id");
    const std::string& name = textOf(row, "file_name");
    // The name becomes part of a path on the next step, so it is checked first.
    needFormat(isSafeFileName(name), "Unsafe local photo filename");
    const Json record = photoRecord(row, candidate / "photos" / name, reviews);
    const Json* wanted = member(targetPhotos, id.c_str());
    needFormat(wanted && canonical(*wanted) == canonical(record), "Local photograph changed after enqueue");
    // A photograph that was not uploaded by this publication must already equal the server's
    // record too, since nothing below would bring the two together.
    if (!approved.count(id)) {
      const Json* theirs = member(serverPhotos, id.c_str());
      needFormat(theirs && canonical(*theirs) == canonical(record),
                 "Server photograph requires separate reconciliation");
    }
    localPhotoIds[id] = true;
  }
  // The opposite direction of the loop above: a server photograph with no local row is refused, as
  // this run does not add photographs.
  for (const auto& [id, record] : serverPhotos.items())
    needFormat(localPhotoIds.count(id) == 1, "New server photos require a separate Download/Apply review");

  {
    // Photo metadata, plants, revisions and cursor are committed together. An exception before the
    // commit destroys the transaction object, which rolls everything back.
    SQLite::Transaction transaction(*db);
    for (const auto& [id, photo] : approved) {
      SQLite::Statement update(*db, "UPDATE photos SET credit=?,source=?,updated_at=? WHERE id=?");
      bindJson(update, 1, photo.metadata["credit"]);
      bindJson(update, 2, photo.metadata["source"]);
      bindJson(update, 3, photo.metadata["updated_at"]);
      update.bind(4, id);
      // The update reports the rows it changed; 0 means that the photograph has no local row.
      needFormat(update.exec() == 1, "Acknowledged photograph missing locally");
      if (!(member(photo.server, "attribution_review_required") && photo.server["attribution_review_required"] == true))
        continue;
      // Created inside the transaction, so a rollback also removes a table that was new.
      db->exec(kReviewTable);
      needFormat(!reviews.count(id), "New photograph reused an existing review ID");
      SQLite::Statement insert(
          *db, "INSERT INTO x21b15_local_photo_review(photo_id,record_json,original_json) VALUES(?,?,?)");
      insert.bind(1, id);
      // record_json is the form reviewRecords reads back in later runs; original_json keeps the
      // manifest's form beside it.
      insert.bind(2, jsonText(photo.server));
      insert.bind(3, jsonText(photo.manifest));
      insert.exec();
      // Without this entry photoRecord would report attribution_review_required as false in the
      // reread, while the server's record says true.
      reviews[id] = photo.server;
      ++written.reviewCount;
    }
    // Covers every plant of the server snapshot, changed or not, so each one's revision row names
    // the current receipt as its evidence.
    for (const auto& [id, document] : serverPlants.items()) {
      const Json row = R::_plantRowOf(document);
      SqlRow values;
      for (const auto& [column, value] : row.items()) {
        if (value.is_string())
          values.add(column, value.get<std::string>());
        else if (value.is_number_integer())
          values.add(column, value.get<int64_t>());
        else if (value.is_number_float())
          values.add(column, value.get<double>());
        else
          values.add(column, std::monostate{});
      }
      // An existing row is updated, not replaced: REPLACE would delete it first and reset any
      // column that the server's row does not carry.
      SQLite::Statement exists(*db, "SELECT 1 FROM plants WHERE id=?");
      exists.bind(1, id);
      if (exists.executeStep()) {
        std::string sql = "UPDATE plants SET ";
        bool first = true;
        // Columns id, name and deleted would give "SET name=?,deleted=? WHERE id=?". The binding
        // loop below must skip id and keep the same order, so that the values take places 1 and 2
        // and the id place 3.
        for (size_t i = 0; i < values.size(); ++i) {
          if (values.name(i) == "id") continue;
          sql += (first ? "" : ",") + values.name(i) + "=?";
          first = false;
        }
        SQLite::Statement update(*db, sql + " WHERE id=?");
        int index = 1;
        for (size_t i = 0; i < values.size(); ++i)
          if (values.name(i) != "id") bindValue(update, index++, values.value(i));
        update.bind(index, id);
        update.exec();
      } else {
        SQLite::Statement insert(*db, insertStatementFor("INSERT", "plants", values));
        bindRow(insert, values);
        insert.exec();
      }
      SQLite::Statement revision(*db,
                                 "INSERT OR REPLACE INTO x13_server_revisions(plant_id,server_revision,record_sha256,"
                                 "evidence_sha256) VALUES(?,?,?,?)");
      revision.bind(1, id);
      revision.bind(2, document["revision"].get<int64_t>());
      revision.bind(3, LibrarySyncRecord::rowHash(row));
      revision.bind(4, receipt);
      revision.exec();
    }
    // The fixed id 1 keeps this table to one current state, which requireCandidateSyncState later
    // insists on.
    SQLite::Statement state(*db, "INSERT OR REPLACE INTO x13_sync_state(id,cursor,evidence_sha256) VALUES(1,?,?)");
    state.bind(1, watermark);
    state.bind(2, receipt);
    state.exec();
    faultPoint("publication_activation.candidate_before_commit");
    transaction.commit();
  }

  {
    // A sound database answers integrity_check with the single row "ok", while foreign_key_check
    // returns one row for each violation and so must return none.
    SQLite::Statement check(*db, "PRAGMA integrity_check");
    std::vector<std::string> results;
    while (check.executeStep()) results.push_back(check.getColumn(0).getString());
    SQLite::Statement keys(*db, "PRAGMA foreign_key_check");
    needFormat(results.size() == 1 && results.front() == "ok" && !keys.executeStep(),
               "Reconciled application candidate integrity differs");
  }
  // Read back from the committed tables, not from the values in memory, so the comparison covers
  // what was really stored.
  const LocalRows reread = comparedRows(*db, acceptedPhotos);
  Json snapshot = Json::object();
  snapshot["plants"] = Json::array();
  snapshot["photos"] = Json::array();
  for (const SqlRow& row : reread.plants) {
    // A local plant that the server snapshot lacks has no document here and stops the run.
    const Json* document = member(serverPlants, textOf(row, "id").c_str());
    needFormat(document != nullptr, "Unexpected candidate plant record");
    snapshot["plants"].push_back(R::_plantDocumentOf(rowJson(row), (*document)["revision"].get<int64_t>()));
  }
  for (const SqlRow& row : reread.photos) {
    const std::string& name = textOf(row, "file_name");
    needFormat(isSafeFileName(name), "Unsafe reconciled photograph filename");
    const fs::path file = candidate / "photos" / name;
    requirePlainFile(file);
    snapshot["photos"].push_back(photoRecord(row, file, reviews));
  }
  // Rows and photo files together must now give the fingerprint of the server's snapshot.
  needFormat(PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot) == snapshotFingerprint,
             "Materialized candidate records differ");
  return written;
}

// The candidate's committed sync state must be what the activation will
// check after the swap, so the baseline written for it is found there.
void requireCandidateSyncState(const fs::path& candidate, int64_t watermark, const std::string& receipt) {
  // A separate read-only connection, opened after the writing one has closed, sees only what was
  // committed.
  SQLite::Database db((candidate / "plants.sqlite").string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOFOLLOW);
  SQLite::Statement row(db, "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
  int rows = 0;
  bool matches = false;
  // The match reflects the last row read, so it counts only together with the test for exactly one
  // row; an empty table is refused as well.
  while (row.executeStep()) {
    ++rows;
    matches = row.getColumn(0).isInteger() && row.getColumn(0).getInt64() == watermark && row.getColumn(1).isText() &&
              row.getColumn(1).getString() == receipt;
  }
  needFormat(rows == 1 && matches && watermark >= 1, "Reconciled candidate synchronization state differs");
}

}  // namespace

// Events keep the manifest's order. With cursor 10 and 250 events numbered 11 to 260, the pages
// hold 100, 100 and 50 events, their next_after is 110, 210 and 260, and has_more is true, true
// and false.
std::vector<Json> PublicationActivation::stagedChangeFeed(const Json& manifest, int64_t cursor, int64_t watermark) {
  const Json* changes = member(manifest, "changes");
  needFormat(changes && changes->is_array(), "Expected record object");
  std::vector<Json> events;
  for (const Json& change : *changes) {
    // Malformed entries go into the feed, whose parser refuses them.
    const Json* seq = member(change, "seq");
    if (seq && seq->is_number_integer() && seq->get<int64_t>() <= cursor) continue;
    events.push_back(change);
  }
  std::vector<Json> pages;
  size_t next = 0;
  // The body runs at least once, so a feed without events still yields one empty page that carries
  // the watermark.
  do {
    Json page = Json::object();
    page["changes"] = Json::array();
    int64_t last = cursor;
    for (size_t n = 0; n < 100 && next < events.size(); ++n, ++next) {
      page["changes"].push_back(events[next]);
      const Json* seq = member(events[next], "seq");
      // An event without a whole-number seq leaves next_after at the last good value.
      if (seq && seq->is_number_integer()) last = seq->get<int64_t>();
    }
    page["watermark"] = watermark;
    page["next_after"] = last;
    page["has_more"] = next < events.size();
    pages.push_back(std::move(page));
  } while (next < events.size());
  return pages;
}

// Results pass from step to step, which fixes the order: the receipt goes into the candidate, the
// finished candidate gives the fingerprint for the binding and the swap, and the binding is needed
// to finalize the outbox.
std::optional<int64_t> PublicationActivation::activateDisposablePublication(
    PlantStorage& storage, const std::string& feedFingerprint, const std::string& manifestSha256,
    const std::string& snapshotFingerprint, const fs::path& candidateOutput, const std::vector<Json>& feedPages,
    const OutboxStore& outbox, const Json& verifiedSnapshot, const fs::path& stageFolder, const fs::path& stageRoot,
    int64_t watermark, const PublicationActivationOptions& options) {
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();

  // The round trip through text gives this run its own copy, with the types that parsing yields.
  const Json server = parseJson(jsonText(verifiedSnapshot), "Expected record object");
  R::_objectOf(server);
  const Json target = OutboxFinalization::pendingApplicationSnapshot(outbox);
  Json acceptedPhotos;
  {
    // The block releases this database handle before the steps below use the outbox again.
    const auto db = outbox._open();
    acceptedPhotos = R::_indexById(OutboxStore::_state(*db).snapshot, "photos");
  }

  // Validated before the candidate is materialized, so a bad receipt is refused before any
  // candidate folder is written.
  const std::string receipt = ReceiptValidation::validateFileBackedApplicationReceipts(
      outbox, feedFingerprint, snapshotFingerprint, feedPages, server, watermark);

  const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(storage).inspectionFingerprint();
  const LibraryCandidate materialized =
      CandidateMaterialization::materializeDisposableApplicationCandidate(storage, inspection, candidateOutput);
  const fs::path candidate = materialized.directory;

  const std::map<std::string, ApprovedPhoto> approved =
      approvedPhotos(options.approvedTestPhotoIds, stageFolder, stageRoot, manifestSha256, snapshotFingerprint,
                     R::_indexById(server, "photos"), R::_indexById(target, "photos"));
  const WrittenCandidate written =
      writeCandidate(candidate, target, server, acceptedPhotos, receipt, watermark, snapshotFingerprint, approved);
  faultPoint("publication_activation.candidate_written");

  const fs::path library = storage.root();
  // Taken once the candidate is complete and its database closed; any later write to the folder
  // would make this fingerprint stale.
  const std::string candidateFingerprint = GenerationActivation::generationFingerprint(candidate);
  const std::string binding =
      OutboxFinalization::bindApplicationActivation(outbox, library, feedFingerprint, candidateFingerprint, candidate,
                                                    feedPages, server, materialized.sourceFingerprint, watermark);
  faultPoint("publication_activation.bound");
  outbox.clientFingerprint();

  // The swap's completion looks for the baseline of the committed cursor, so
  // it is written first; a second agreeing file later is allowed.
  requireCandidateSyncState(candidate, watermark, receipt);
  writeAcceptedBaseline(library, watermark, receipt, server);
  faultPoint("publication_activation.baseline_written");

  ReconciledCandidate reconciled;
  reconciled.directory = candidate;
  reconciled.sourceFingerprint = materialized.sourceFingerprint;
  reconciled.candidateFingerprint = candidateFingerprint;
  // Despite the field's name this is the receipt digest, the same value the candidate stores in
  // x13_sync_state, and not the stage manifest digest passed to this method.
  reconciled.manifestSha256 = receipt;
  reconciled.cursor = watermark;
  // Counts the reviews found in the copied library plus those added for approved photographs.
  reconciled.legacyPhotoReviewCount = written.reviewCount;
  ActivationOptions activation;
  activation.approveLegacyPhotosForLocalViewing = options.completePlantOnlyTestPublication;
  // The outbox is finalized between the swap and the archive.
  activation.stopBeforeArchive = true;
  GenerationActivation::activateDisposableApplication(storage, candidateFingerprint, receipt,
                                                      materialized.sourceFingerprint, reconciled, activation);

  const fs::path transaction = GenerationSwap::applicationTransactionRoot(library);
  // Finalizing is allowed only when the swap reports the candidate in place; otherwise the method
  // returns before it touches the outbox's pending batch.
  if (GenerationSwap(transaction, library).inspectReadOnly() != SwapRecoveryResult::candidate) return std::nullopt;
  const int64_t accepted = OutboxFinalization::finalizeActivatedApplication(outbox, binding);
  faultPoint("publication_activation.finalized");
  // Archiving follows finalization, because until then the transaction root is the record that
  // shows which generation stands.
  if (options.completePlantOnlyTestPublication) {
    GenerationActivation::archiveCompletedDisposableActivation(storage, reconciled);
    faultPoint("publication_activation.archived");
  }
  GenerationActivation::reopenAfterCompletion(storage);
  return accepted;
}

}  // namespace hvl
