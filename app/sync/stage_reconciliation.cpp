/*
 * Merges a remote stage with the local library inside a separate candidate directory. Control
 * first checks the baseline and the stage against the fingerprints the caller approved, then
 * materialises the candidate and reads its database. From there three generations of records are
 * built, baseline, local and remote, and every photograph or plant that differs must be backed by
 * revision or event evidence before the merge sees it. Results gather in one CandidateWriteInputs,
 * which is written only after the merge, the media choice, the capacity check and a second stage
 * inspection have passed. A failed check throws, so no result is returned for a partly reconciled
 * candidate.
 */
#include "app/sync/stage_reconciliation.h"
#include "app/sync/generation_digests.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/sync/candidate_write.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/disk_budget.h"
#include "app/sync/disk_verified_stage.h"
#include "app/sync/generation_record.h"
#include "app/sync/guarded_reconciliation.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/revision_photo_provenance.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

using R = StageReconciliation;

// Compares the canonical storage text, the form snapshotFingerprint also uses, so records that are
// equal here contribute equally to a fingerprint.
bool sameRecord(const Json& a, const Json& b) {
  return canonicalText(a, CanonicalForm::storage) == canonicalText(b, CanonicalForm::storage);
}

// Null means absent, while a member holding JSON null gives a valid pointer. The pointer leads
// into the map and lasts only as long as the map does.
const Json* member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

bool isText(const Json* value) { return value && value->is_string(); }
bool isInteger(const Json* value) { return value && value->is_number_integer(); }
bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
bool isFalse(const Json* value) { return value && value->is_boolean() && !value->get<bool>(); }
// A member missing from either side, or from both, counts as different, so absent evidence never
// passes as agreement.
bool equalMembers(const Json& a, const Json& b, const char* key) {
  const Json* x = member(a, key);
  const Json* y = member(b, key);
  return x && y && *x == *y;
}

// Returns a reference into the row, which must outlive it. A missing column, NULL or a number is
// refused.
const std::string& textOf(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  needFormat(value && std::holds_alternative<std::string>(*value), "Expected record object");
  return std::get<std::string>(*value);
}

// Unlike textOf this does not throw: a missing column or another type gives an empty optional and
// the caller picks the fallback.
std::optional<int64_t> integerOf(const SqlRow& row, std::string_view column) {
  const SqlValue* value = row.find(column);
  if (!value || !std::holds_alternative<int64_t>(*value)) return std::nullopt;
  return std::get<int64_t>(*value);
}

// Anything that is not text, an integer or a real, such as NULL, becomes JSON null.
Json sqlToJson(const SqlValue& value) {
  if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
  if (std::holds_alternative<int64_t>(value)) return std::get<int64_t>(value);
  if (std::holds_alternative<double>(value)) return std::get<double>(value);
  return nullptr;
}

// Collects all rows before returning, so the statement is finished and holds no open read when the
// same connection is written to later.
std::vector<SqlRow> readRows(SQLite::Database& db, const char* sql) {
  SQLite::Statement query(db, sql);
  std::vector<SqlRow> rows;
  while (query.executeStep()) rows.push_back(SqlRow::read(query));
  return rows;
}

// The last photo event of the change feed for one photograph.
struct PhotoEvent {
  int64_t seq = 0;
  int64_t revision = 0;
  std::string operation;
};

// Events for one photograph must rise in both seq and revision, and the last one wins. Seq 3
// revision 1 followed by seq 7 revision 2 keeps the second; seq 7 with revision 1 again would be
// refused.
std::map<std::string, PhotoEvent> photoEvents(const Json& manifest, int64_t remoteCursor) {
  const Json* changes = member(manifest, "changes");
  needFormat(changes && changes->is_array(), "Expected record object");
  std::map<std::string, PhotoEvent> events;
  for (const Json& change : *changes) {
    R::_objectOf(change);
    const Json* kind = member(change, "kind");
    if (!(isText(kind) && kind->get<std::string>() == "photo")) continue;
    const Json* id = member(change, "id");
    const Json* seq = member(change, "seq");
    const Json* revision = member(change, "revision");
    // An event beyond the manifest's own cursor is refused, since the cursor is meant to cover the
    // whole feed.
    needFormat(isText(id) && isInteger(seq) && seq->get<int64_t>() >= 1 && seq->get<int64_t>() <= remoteCursor &&
                   isInteger(revision) && revision->get<int64_t>() >= 1,
               "Invalid photograph event evidence");
    PhotoEvent event{seq->get<int64_t>(), revision->get<int64_t>(), ""};
    // A missing operation leaves the text empty, which later counts as neither a delete nor an
    // update and so proves nothing.
    if (const Json* operation = member(change, "operation"); isText(operation))
      event.operation = operation->get<std::string>();
    auto [it, added] = events.try_emplace(id->get<std::string>(), event);
    if (!added) {
      needFormat(event.seq > it->second.seq && event.revision > it->second.revision,
                 "Regressing photograph event history");
      it->second = event;
    }
  }
  return events;
}

// The length is in UTF-16 units, so a character outside the basic plane counts as two. Empty text
// is accepted, null is not.
bool attributionText(const Json* value) {
  return isText(value) && text::utf16Length(value->get<std::string>()) <= RevisionPhotoProvenance::maxReviewFieldLength;
}

// A baseline document binds its revision row when the row hash covers it, or
// covers it with the local row's own encoding of the same fields and traits.
bool boundToRevision(const Json& document, const Json& row, const SqlRow& local, const std::string& recorded) {
  if (LibrarySyncRecord::rowHash(row) == recorded) return true;
  const Json& plant = document["plant"];
  const Json fields = parseJson(textOf(local, "fields_json"), "Expected record object");
  const Json traits = parseJson(textOf(local, "traits_json"), "Expected record object");
  if (!sameRecord(plant["fields"], fields) || !sameRecord(plant["traits"], traits)) return false;
  // Only the two encoded texts are swapped for the local encoding. Any other difference between
  // the document and the recorded row still changes the hash and fails the last comparison.
  Json encoded = row;
  encoded["fields_json"] = jsonText(fields);
  encoded["traits_json"] = jsonText(traits);
  return LibrarySyncRecord::rowHash(encoded) == recorded;
}

Json generation(Json plants, Json photos) {
  Json out = Json::object();
  out["plants"] = std::move(plants);
  out["photos"] = std::move(photos);
  return out;
}

}  // namespace

std::string StageReconciliation::snapshotFingerprint(const Json& snapshot) {
  return fingerprint(snapshot, CanonicalForm::storage);
}

// The order of phases matters. Nothing is materialised until the stage and the baseline match
// their fingerprints, the database is opened only on the materialised copy, and the result is read
// back after that database is closed. With prepareLegacyPhotosForLocalReview off, a remote
// photograph that needs attribution review stops the run, and so does a review record already kept
// for a local photograph.
ReconciledCandidate StageReconciliation::reconcileDisposableStage(
    PlantStorage& storage, const std::string& approvedBaselineFingerprint, const std::string& inspectionFingerprint,
    const std::string& stageManifestSha256, const Json& approvedBaseline, const fs::path& candidateRoot,
    const fs::path& stageDirectory, const fs::path& stageRoot, bool prepareLegacyPhotosForLocalReview) {
  const bool prepareReview = prepareLegacyPhotosForLocalReview;
  // Each unchanged file is read once however often the steps check it.
  const GenerationDigests::Scope digests;

  // Guards and stage contract.
  storage._requireDisposableMaintenanceRoot();
  storage._checkRecovery();

  // The round trip through text gives number types as the parser makes them, and this copy, not
  // the argument, is what gets fingerprinted and used.
  const Json baseline = parseJson(jsonText(approvedBaseline));
  needFormat(baseline.is_object(), "Expected record object");
  needFormat(snapshotFingerprint(baseline) == approvedBaselineFingerprint, "Approved baseline fingerprint differs");

  guardTempDirectory(stageRoot, kVerifiedStageFolder);
  const fs::path stage = platform::absoluteNormal(stageDirectory);
  // The stage must be a direct child of the root: root/ready_7 passes, root/old/ready_7 and
  // root/tmp_7 do not.
  needFormat(
      stage.parent_path() == platform::absoluteNormal(stageRoot) && stage.filename().string().rfind("ready_", 0) == 0,
      "Stage is outside its disposable fixture");
  requirePlainDirectory(stage);

  const DiskVerifiedStage verified = DiskVerifiedStage::inspectLargeDisposable(stage);
  needFormat(verified.manifestSha256 == stageManifestSha256 && verified.decision.permitted, "Stage approval differs");

  const fs::path manifestFile = stage / "snapshot.json";
  requirePlainFile(manifestFile);
  const std::string manifestBytes = platform::readFile(manifestFile, DiskVerifiedStage::largeManifestLimit);
  // The inspection above read the file itself, so the bytes read here are hashed again and then
  // parsed from this same buffer.
  needFormat(sha256Hex(manifestBytes) == stageManifestSha256, "Verified stage changed");
  const Json manifest = parseJson(manifestBytes, "Invalid JSON.", uniqueJsonKeys());
  _objectOf(manifest);

  const Json* format = member(manifest, "format");
  const Json* kind = member(manifest, "kind");
  const Json* cursor = member(manifest, "latest_event_id");
  needFormat(isText(format) && format->get<std::string>() == "tvn-v046-nas-stage-4e1" && isText(kind) &&
                 kind->get<std::string>() == "read-only-test-snapshot" && isFalse(member(manifest, "apply_enabled")) &&
                 isFalse(member(manifest, "publish_enabled")) && isInteger(cursor) && cursor->get<int64_t>() >= 0,
             "Invalid disposable stage contract");
  // Serves as the upper bound for every photograph event and remote plant revision checked below.
  const int64_t remoteCursor = cursor->get<int64_t>();

  const Json remote = snapshotFromVerifiedManifest(manifest, prepareReview);
  // Indexed from the manifest as staged, not from the snapshot derived from it; it is passed on to
  // the write.
  const Json stagePhotos = _indexById(manifest, "photos");

  int64_t reviewCount = 0;
  // Counted before the candidate is materialised, so a stage that cannot be accepted leaves no
  // copy behind.
  for (const Json& photo : remote["photos"]) reviewCount += needsAttributionReview(photo) ? 1 : 0;
  needFormat(reviewCount == 0 || prepareReview, "Remote photograph requires review");

  // Candidate and local state.
  const LibraryCandidate materialized = CandidateMaterialization::materializeDisposableApplicationCandidate(
      storage, inspectionFingerprint, candidateRoot);
  const fs::path candidate = materialized.directory;
  // Reads the copy back, so that the work below starts from exactly what the materialisation
  // reported.
  needFormat(readGeneration(candidate).fingerprint == materialized.candidateFingerprint,
             "Application candidate changed before reconciliation");

  CandidateWriteInputs write;
  write.candidate = candidate;
  write.remoteCursor = remoteCursor;
  write.manifestSha256 = stageManifestSha256;
  write.reviewCount = reviewCount;
  write.stagePhotos = stagePhotos;
  {
    // Closed on every path, before a failure is passed on.
    auto db =
        std::make_unique<SQLite::Database>((candidate / "plants.sqlite").string(),
                                           SQLite::OPEN_READWRITE | SQLite::OPEN_PRIVATECACHE | SQLite::OPEN_NOFOLLOW);
    PlantStorage::_configure(*db);

    // Ordering by id makes the generated record lists independent of the order in which rows were
    // stored.
    const std::vector<SqlRow> plantRows = readRows(*db, "SELECT * FROM plants ORDER BY id");
    const std::vector<SqlRow> photoRows = readRows(*db, "SELECT * FROM photos ORDER BY id");
    std::map<std::string, Json> keptReview;
    {
      // The review table is optional, and selecting from it when absent would throw. Whether it
      // existed is also passed to the write.
      SQLite::Statement query(*db,
                              "SELECT name FROM sqlite_master WHERE type='table' AND name='x21b15_local_photo_review'");
      write.reviewTableExisted = query.executeStep();
    }
    if (write.reviewTableExisted) {
      for (const SqlRow& row : readRows(*db, "SELECT photo_id,record_json FROM x21b15_local_photo_review")) {
        Json record = parseJson(textOf(row, "record_json"), "Expected record object");
        _objectOf(record);
        keptReview[textOf(row, "photo_id")] = std::move(record);
      }
    }
    std::map<std::string, SqlRow> revisions;
    // The key is a reference into the row that is being moved. This holds because a pair
    // initialises its first member, the copied key, before its second.
    for (SqlRow& row : readRows(*db, "SELECT * FROM x13_server_revisions"))
      revisions.emplace(textOf(row, "plant_id"), std::move(row));
    // Without a sync state row the cursor stays 0, so any remote cursor is accepted.
    int64_t localCursor = 0;
    for (const SqlRow& row : readRows(*db, "SELECT cursor FROM x13_sync_state WHERE id=1"))
      localCursor = integerOf(row, "cursor").value_or(0);

    // An equal cursor is allowed. With a local cursor of 40, a stage at 40 passes and one at 39 is
    // refused.
    needFormat(remoteCursor >= localCursor, "Remote cursor regressed");

    const Json baselinePlants = _indexById(baseline, "plants");
    const Json baselinePhotos = _indexById(baseline, "photos");
    const Json remotePlants = _indexById(remote, "plants");
    const Json remotePhotos = _indexById(remote, "photos");

    for (const SqlRow& row : plantRows) write.localPlantRows.emplace(textOf(row, "id"), row);

    // The baseline must be exactly what the library last recorded.
    for (const auto& [id, document] : baselinePlants.items()) {
      // The recorded server revision must equal the document's exactly; a newer or older baseline
      // is refused even if its content is the same.
      const auto revision = revisions.find(id);
      needFormat(revision != revisions.end() && member(document, "revision") &&
                     sqlToJson(*revision->second.find("server_revision")) == document["revision"],
                 "Baseline revision is not recorded in the application");
      const Json row = _plantRowOf(document);
      const auto local = write.localPlantRows.find(id);
      needFormat(local != write.localPlantRows.end(), "Baseline plant is missing locally");
      needFormat(boundToRevision(document, row, local->second, textOf(revision->second, "record_sha256")),
                 "Baseline plant record is not bound to revision evidence");
    }
    // The loop above proved that each baseline plant has a revision row. This proves the reverse,
    // so both sets of ids are equal and no recorded plant can drop out of the merge unnoticed.
    for (const auto& [id, row] : revisions)
      needFormat(baselinePlants.contains(id), "Recorded server revision omitted from baseline");

    // Local generation.
    Json localPlants = Json::array();
    for (const SqlRow& row : plantRows) {
      const std::string& id = textOf(row, "id");
      const auto revision = revisions.find(id);
      // Revision 0 stands for a plant without a recorded server revision, such as one created
      // locally.
      const int64_t serverRevision =
          revision == revisions.end() ? 0 : integerOf(revision->second, "server_revision").value_or(0);
      localPlants.push_back(_plantDocumentOf(rowJson(row), serverRevision));
    }

    std::map<std::string, fs::path> available;
    for (const SqlRow& row : photoRows) {
      const std::string& id = textOf(row, "id");
      const std::string& name = textOf(row, "file_name");
      // The name comes from a database row and is about to be joined to a path, so it is checked
      // first.
      needFormat(isSafeFileName(name), "Unsafe existing photograph filename");
      const fs::path file = candidate / "photos" / name;
      requirePlainFile(file);
      // A size that cannot be read becomes 0 and is then refused as empty.
      const int64_t length = int64_t(platform::regularFileSize(file).value_or(0));
      const std::string sha256 = sha256File(file);
      needFormat(length >= 1, "Empty local photograph");
      // Keyed by content, so photographs with identical bytes share one entry and the last file
      // seen is kept.
      available[sha256] = file;
      write.localPhotoRows.emplace(id, row);

      Json metadata = Json::object();
      metadata["credit"] = sqlToJson(*row.find("credit"));
      metadata["source"] = sqlToJson(*row.find("source"));
      metadata["updated_at"] = sqlToJson(*row.find("updated_at"));
      // Built with the same members as a remote photograph record, so that the two can be compared
      // and merged directly.
      Json record = Json::object();
      record["id"] = id;
      record["plant_id"] = textOf(row, "plant_id");
      record["category"] = textOf(row, "category");
      record["sha256"] = sha256;
      record["bytes"] = length;
      record["metadata_available"] = true;
      record["attribution_review_required"] = false;
      record["metadata"] = metadata;

      // A kept review record replaces the fresh one only while it still describes the row: same
      // content, length, plant and category, and the same credit, source and update time. An edit
      // made since then is refused rather than overwritten by the older record.
      if (const auto kept = keptReview.find(id); kept != keptReview.end()) {
        const Json& preserved = kept->second;
        needFormat(prepareReview && equalMembers(preserved, record, "sha256") &&
                       equalMembers(preserved, record, "bytes") && equalMembers(preserved, record, "plant_id") &&
                       equalMembers(preserved, record, "category") &&
                       sameRecord(RevisionPhotoProvenance::localReviewFields(preserved), metadata),
                   "Legacy photograph was changed; attribution review required");
        record = preserved;
      }
      write.localPhotoRecords[id] = std::move(record);
    }

    const std::map<std::string, PhotoEvent> events = photoEvents(manifest, remoteCursor);

    // Baseline photographs against the remote and local states.
    std::set<std::string> remoteDeleted;
    // Ids in remoteDeleted leave both the baseline and the local generation. Ids in remoteAgreeing
    // stay, but the local side uses the remote record.
    std::set<std::string> remoteAgreeing;
    for (const auto& [id, base] : baselinePhotos.items()) {
      const auto found = events.find(id);
      const PhotoEvent* event = found == events.end() ? nullptr : &found->second;
      const Json* local = write.localPhotoRecords.contains(id) ? &write.localPhotoRecords[id] : nullptr;
      if (!remotePhotos.contains(id)) {
        // Absence alone does not prove a deletion. With a local cursor of 40, a delete at seq 45
        // with revision 2 is accepted, while one at seq 38 is not, as it lies in the part of the
        // feed already consumed.
        needFormat(event && event->operation == "delete" && event->seq > localCursor && event->revision >= 2,
                   "Remote photograph missing without deletion evidence");
        // A photograph already gone locally is fine, and so is an unchanged one. A local edit
        // would be lost, so it is refused.
        needFormat(!local || sameRecord(*local, base), "Local photograph conflicts with remote deletion");
        remoteDeleted.insert(id);
        write.remoteDeleted.push_back(id);
        continue;
      }
      needFormat(!(event && event->operation == "delete"), "Deleted remote photograph reappeared");
      const Json& theirs = remotePhotos[id];
      needFormat(equalMembers(theirs, base, "plant_id") && equalMembers(theirs, base, "category"),
                 "Remote photograph ownership or category changed");
      const bool updated = event && event->operation == "update" && event->seq > localCursor;
      // New bytes under an existing id need an update event later than the local cursor; an
      // attribution change alone passes this test without one.
      if (!equalMembers(theirs, base, "sha256") || !equalMembers(theirs, base, "bytes"))
        needFormat(updated && event->revision >= 2, "Replacement lacks verified revision evidence");
      // Only a deletion on both sides is accepted, and that case was handled above.
      needFormat(local != nullptr, "Local deletion conflicts with surviving remote photograph");
      // Unchanged locally, so there is no conflict and the merge can take the remote state.
      if (sameRecord(*local, base)) continue;
      const Json* ours = member(*local, "metadata");
      const Json* their = member(theirs, "metadata");
      // Both sides moved away from the baseline, which is accepted only when they ended at the
      // same content, credit and source. The update time is not compared, since it may differ for
      // the same edit.
      needFormat(updated && equalMembers(*local, theirs, "plant_id") && equalMembers(*local, theirs, "category") &&
                     equalMembers(*local, theirs, "sha256") && equalMembers(*local, theirs, "bytes") &&
                     isTrue(member(*local, "metadata_available")) && isTrue(member(theirs, "metadata_available")) &&
                     isFalse(member(*local, "attribution_review_required")) &&
                     isFalse(member(theirs, "attribution_review_required")) && ours && ours->is_object() && their &&
                     their->is_object() && equalMembers(*ours, *their, "credit") &&
                     equalMembers(*ours, *their, "source"),
                 "Local photograph conflicts with verified remote record");
      remoteAgreeing.insert(id);
    }

    // Remotely deleted photographs are dropped here and from the local list below, so the merge
    // meets them in none of the three generations; the write gets them through remoteDeleted
    // instead.
    Json baselineKept = Json::array();
    for (const auto& [id, base] : baselinePhotos.items())
      if (!remoteDeleted.count(id)) baselineKept.push_back(base);
    const Json baselineGeneration = generation(baseline["plants"], baselineKept);

    // Remote plants and photographs.
    for (const auto& [id, document] : remotePlants.items()) {
      int64_t baseRevision = 0;
      if (baselinePlants.contains(id) && isInteger(member(baselinePlants[id], "revision")))
        baseRevision = baselinePlants[id]["revision"].get<int64_t>();
      const Json* revision = member(document, "revision");
      // With a baseline revision of 4 and a cursor of 40, revision 3 is refused, 4 must carry an
      // identical document and 5 to 40 may differ.
      needFormat(isInteger(revision) && revision->get<int64_t>() >= 1 && revision->get<int64_t>() >= baseRevision &&
                     revision->get<int64_t>() <= remoteCursor,
                 "Invalid or regressing remote plant revision");
      _plantRowOf(document);
      // A plant new to the baseline has baseRevision 0, which cannot equal a revision of at least
      // 1, so the baseline lookup below is reached only for ids that exist there.
      if (revision->get<int64_t>() == baseRevision)
        needFormat(sameRecord(document, baselinePlants[id]), "Remote record changed without revision advance");
    }

    const fs::path assets = stage / "assets";
    requirePlainDirectory(assets);
    for (const auto& [id, photo] : remotePhotos.items()) {
      const Json* sha = member(photo, "sha256");
      const Json* bytes = member(photo, "bytes");
      // A missing digest is passed on as JSON null and must fail the digest test before the value
      // is used as a file name.
      needFormat(isDigest(sha ? *sha : Json()) && isInteger(bytes) && bytes->get<int64_t>() >= 1 &&
                     bytes->get<int64_t>() <= kMaxMediaBytes,
                 "Invalid remote photograph identity or length");
      // A photograph needing review takes its attribution from the local review fields, any other
      // from its own metadata; both must then meet the same limits.
      const bool review = needsAttributionReview(photo);
      needFormat(!review || prepareReview, "Remote photograph requires review");
      Json attribution;
      if (review) {
        attribution = RevisionPhotoProvenance::localReviewFields(photo);
      } else {
        const Json* metadata = member(photo, "metadata");
        needFormat(metadata && metadata->is_object(), "Expected record object");
        attribution = *metadata;
      }
      needFormat(attributionText(member(attribution, "credit")) && attributionText(member(attribution, "source")) &&
                     isInteger(member(attribution, "updated_at")),
                 "Unsupported photograph attribution contract");
      const std::string digest = sha->get<std::string>();
      const fs::path asset = assets / digest;
      requirePlainFile(asset);
      // The length is compared first, so a file of the wrong size is refused without being hashed.
      needFormat(int64_t(platform::regularFileSize(asset).value_or(0)) == bytes->get<int64_t>(), "Photo size changed");
      needFormat(sha256File(asset) == digest, "Staged photograph changed");
      // May replace a candidate file with the same digest, which changes only where the bytes are
      // read from.
      available[digest] = asset;
    }

    Json localKept = Json::array();
    for (const auto& [id, record] : write.localPhotoRecords.items()) {
      if (remoteDeleted.count(id)) continue;
      // Using the remote record for agreeing photographs removes the leftover difference, such as
      // the update time, which the merge would otherwise see as a change on both sides.
      localKept.push_back(remoteAgreeing.count(id) ? remotePhotos[id] : record);
    }
    const Json localGeneration = generation(localPlants, localKept);
    const Json remoteGeneration = generation(remote["plants"], remote["photos"]);

    // Merge, media and budget.
    const Json merged = GuardedReconciliation::reconcileRecords(baselineGeneration, localGeneration, remoteGeneration);
    write.mergedPlants = _indexById(merged, "plants");
    write.mergedPhotos = _indexById(merged, "photos");
    for (const SelectedMediaFile& selected : GuardedReconciliation::selectRequiredMediaFiles(
             available, baselineGeneration, localGeneration, remoteGeneration))
      write.media[selected.sha256] = selected.file;

    int64_t incoming = 0;
    for (const auto& [id, photo] : write.mergedPhotos.items()) {
      // Only records that differ from the local ones are counted, per record and not per digest.
      // Two new photographs sharing one file of 3000000 bytes add 6000000, so the sum can exceed
      // what is really stored.
      if (write.localPhotoRecords.contains(id) && sameRecord(photo, write.localPhotoRecords[id])) continue;
      const Json* bytes = member(photo, "bytes");
      needFormat(isInteger(bytes) && bytes->get<int64_t>() >= 1 && bytes->get<int64_t>() <= kMaxMediaBytes,
                 "Invalid incoming media storage budget");
      incoming += bytes->get<int64_t>();
    }
    // Runs before the write, so a shortage of space is found while the candidate's rows are still
    // as they were materialised.
    requireAvailableCapacity(candidateRoot, measureGenerationBytes(candidate), incoming);

    write.remotePlants = remotePlants;
    write.remotePhotos = remotePhotos;

    // Materialisation and write.
    const std::vector<SqlRow> rows = candidatePhotographRows(write);
    // The assets were hashed some time ago, so the stage is inspected once more as the last check
    // before rows are written.
    needFormat(DiskVerifiedStage::inspectLargeDisposable(stage).manifestSha256 == stageManifestSha256,
               "Stage changed during reconciliation");
    writeReconciledCandidate(*db, write, rows, systemClock().now());
    // Validated on the same connection that wrote, before the block ends and closes it.
    validateCandidate(*db);
  }

  // Read after the database has been closed, so the fingerprint describes the files as they are
  // left on disk.
  const GenerationRecord record = readGeneration(candidate);
  ReconciledCandidate result;
  result.directory = candidate;
  result.sourceFingerprint = materialized.sourceFingerprint;
  // This is the fingerprint after the write, not the one compared at the start, while
  // sourceFingerprint still comes from the materialisation.
  result.candidateFingerprint = record.fingerprint;
  result.manifestSha256 = stageManifestSha256;
  result.cursor = remoteCursor;
  result.legacyPhotoReviewCount = reviewCount;
  return result;
}

}  // namespace hvl
