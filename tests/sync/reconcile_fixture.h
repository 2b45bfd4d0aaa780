/*
 * Builds the input of a reconciliation run in three parts that start out in agreement: a library
 * on disk, a baseline held in memory, and a server stage held in memory until it is written.
 * ReconcileScene::seed makes them, a test changes them, writeFolders puts the stage on disk, and
 * run hands everything to StageReconciliation. That order matters, because run reads the manifest
 * back from the ready folder and takes its fingerprints at that moment. The free functions supply
 * media bytes, staged records and direct SQL access to a database file.
 */
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/file_hash.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/stage_reconciliation.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/verified_stage_fixture.h"

namespace hvl::test {

// Image bytes of a kind the candidate copy recognises, distinct per seed.
inline std::string pngBytes(unsigned seed, size_t size = 4000) {
  // The length 8 is given explicitly for the signature, and the seeded bytes follow it. With the
  // default size the file is 8 + 4000 = 4008 bytes, a figure the outcome table checks.
  return std::string("\x89PNG\r\n\x1a\n", 8) + StageContent::bytesOf(size, seed);
}
inline std::string jpegBytes(unsigned seed, size_t size = 4000) {
  return std::string("\xFF\xD8\xFF\xE0", 4) + StageContent::bytesOf(size, seed);
}

// The message a step fails with (without its kind), or "(passed)".
inline std::string refusalOf(const std::function<void()>& step) {
  // A step that passes yields a text no refusal uses, so comparing the result with an expected
  // message fails visibly when the step should have been refused.
  try {
    step();
  } catch (...) {
    return failureMessage(std::current_exception());
  }
  return "(passed)";
}

// The staged record of a photograph with other media.
inline Json withMedia(Json record, const std::string& bytes) {
  // The hash and the size have to change together to describe the same bytes. The record came in
  // by value, so the caller's copy keeps its old media.
  record["sha256"] = sha256Hex(bytes);
  record["bytes"] = int64_t(bytes.size());
  return record;
}
inline Json newRemotePhoto(const std::string& id, const std::string& plant, const std::string& bytes) {
  // The empty hash and zero size are placeholders that withMedia overwrites from the bytes. The
  // fixed updated_at lets a test compare the candidate row with a known number.
  return withMedia({{"id", id},
                    {"plant_id", plant},
                    {"category", "flower"},
                    {"sha256", ""},
                    {"bytes", 0},
                    {"metadata_available", true},
                    {"attribution_review_required", false},
                    {"metadata", {{"credit", "N. Obs"}, {"source", "field"}, {"updated_at", 1766000000000000}}}},
                   bytes);
}
inline void appendFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

// Runs statements on a library database beside the store's own connection,
// as another program editing the file would.
inline void sqlOn(const std::filesystem::path& database, const std::string& sql,
                  const std::vector<std::string>& values = {}) {
  // The connection lasts for this one call and bypasses the store. SQLite numbers placeholders
  // from 1, hence i + 1, and the values are bound as text, so a number that must stay a number
  // goes into the SQL itself.
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  SQLite::Statement statement(db, sql);
  for (size_t i = 0; i < values.size(); ++i) statement.bind(int(i + 1), values[i]);
  statement.exec();
}

inline std::vector<SqlRow> rowsOf(const std::filesystem::path& database, const std::string& sql) {
  // Opening read-only makes a missing database an error instead of creating an empty file, and
  // keeps a look at the library from changing it.
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, sql);
  std::vector<SqlRow> rows;
  while (query.executeStep()) rows.push_back(SqlRow::read(query));
  return rows;
}

// A library that last agreed with the server at cursor 5, that baseline, and a
// stage of the server at cursor 7 holding the same records: two entries with
// one credited photograph each. Tests change any of the three before a run.
struct ReconcileScene {
  std::filesystem::path workspace;
  std::filesystem::path library;
  Json baseline;
  StageContent stage;
  std::vector<std::string> plants;  // entry ids
  std::vector<std::string> photos;  // photograph ids, one per entry

  // Photograph events count as news when their sequence lies above 5 and not above 7. Sequence 6
  // is therefore usable evidence, 5 is already known to the library, and 8 is out of range.
  static constexpr int64_t kLocalCursor = 5;
  static constexpr int64_t kRemoteCursor = 7;

  std::filesystem::path stageRoot() const { return workspace / "TVN_X17_STAGE_r1"; }
  std::filesystem::path ready() const { return stageRoot() / "ready_1766113200000000_0123456789abcdef"; }
  std::string candidateName = "TVN_X14_r1";
  std::filesystem::path candidateRoot() const { return workspace / candidateName; }
  std::filesystem::path candidate() const { return candidateRoot() / "candidate"; }
  std::filesystem::path candidateDatabase() const { return candidate() / "plants.sqlite"; }

  // A plant document as the library's row gives it.
  Json plantDocument(const std::string& id, int64_t revision) const {
    // The at(0) throws when the id has no row. The revision is a parameter because it is not read
    // from this row.
    const SqlRow row = rowsOf(library / "plants.sqlite", "SELECT * FROM plants WHERE id='" + id + "'").at(0);
    const Json r = rowJson(row);
    // The database holds the flag as an integer and the document as a boolean. It appears both in
    // the envelope and in the inner plant, and the two are set from the same value.
    const bool deleted = r["deleted"].get<int64_t>() == 1;
    Json plant = Json::object();
    plant["id"] = r["id"];
    plant["latin"] = r["latin"];
    plant["common"] = r["common"];
    plant["fields"] = parseJson(r["fields_json"].get<std::string>());
    plant["traits"] = parseJson(r["traits_json"].get<std::string>());
    plant["created_at"] = r["created_at"];
    plant["updated_at"] = r["updated_at"];
    plant["updated_by"] = r["updated_by"];
    plant["deleted"] = deleted;
    return Json{{"id", id}, {"revision", revision}, {"deleted", deleted}, {"plant", plant}};
  }

  // The record reconciliation makes of a library photograph.
  Json photoRecord(const std::string& id) const {
    const Json r = rowJson(rowsOf(library / "plants.sqlite", "SELECT * FROM photos WHERE id='" + id + "'").at(0));
    // Hash and size are taken from the file on disk and not from the row, so a test that swaps the
    // file gets a record of the new media. Such a swap must come before this call.
    const std::filesystem::path file = library / "photos" / r["file_name"].get<std::string>();
    Json record = Json::object();
    record["id"] = id;
    record["plant_id"] = r["plant_id"];
    record["category"] = r["category"];
    record["sha256"] = sha256File(file);
    record["bytes"] = int64_t(std::filesystem::file_size(file));
    record["metadata_available"] = true;
    record["attribution_review_required"] = false;
    record["metadata"] = {{"credit", r["credit"]}, {"source", r["source"]}, {"updated_at", r["updated_at"]}};
    return record;
  }

  // A staged entry for a photo record, with its asset.
  void stagePhoto(const Json& record, const std::string& bytes) {
    // Copying the record first lets it be changed here without touching the caller's. An entry
    // already staged under the id is replaced and the new one goes to the end of the list, while
    // the old asset stays in the map until writeFolders drops it.
    Json entry = record;
    entry["provenance_status"] = isAttributed(record) ? "credit_recorded" : "metadata_unavailable";
    stage.assets[record["sha256"].get<std::string>()] = bytes;
    removeStagedPhoto(record["id"].get<std::string>());
    stage.manifest["photos"].push_back(entry);
  }
  static bool isAttributed(const Json& record) {
    return record["metadata_available"] == true && record["attribution_review_required"] == false;
  }
  // The reference points into the manifest's array. stagePhoto and removeStagedPhoto rebuild that
  // array, so get a new reference after calling either.
  Json& stagedPhoto(const std::string& id) {
    for (Json& photo : stage.manifest["photos"])
      if (photo["id"] == id) return photo;
    throw std::runtime_error("no staged photograph " + id);
  }
  void removeStagedPhoto(const std::string& id) {
    // An id that is not staged leaves the list as it was. No deletion event is added: a test that
    // wants evidence for the removal calls photoEvent as well.
    Json kept = Json::array();
    for (const Json& photo : stage.manifest["photos"])
      if (photo["id"] != id) kept.push_back(photo);
    stage.manifest["photos"] = kept;
  }
  // Returns the envelope: the revision sits at its top level, and the entry's own values, such as
  // updated_at, sit under its "plant" key.
  Json& stagedPlant(const std::string& id) {
    for (Json& plant : stage.manifest["plants"])
      if (plant["id"] == id) return plant;
    throw std::runtime_error("no staged entry " + id);
  }
  void photoEvent(const std::string& id, int64_t seq, int64_t revision, const std::string& operation) {
    // Events are appended in call order without checking sequence or revision, which lets tests
    // write histories that reconciliation must refuse.
    stage.manifest["changes"].push_back(
        {{"seq", seq}, {"kind", "photo"}, {"id", id}, {"revision", revision}, {"operation", operation}});
  }
  std::string photoBytes(const std::string& id) const {
    const Json r = rowJson(rowsOf(library / "plants.sqlite", "SELECT * FROM photos WHERE id='" + id + "'").at(0));
    return readFile(library / "photos" / r["file_name"].get<std::string>());
  }

  // Lays out the stage folder (after recounting) and an empty candidate root.
  void writeFolders() {
    // Keeps just the assets that staged photographs still name, so replaced or removed media do
    // not end up in the stage. Photographs with equal bytes share one asset, and a digest without
    // an asset throws at this point. Recounting has to follow, since it works on the final
    // contents.
    std::map<std::string, std::string> used;
    for (const Json& photo : stage.manifest["photos"]) {
      const std::string digest = photo["sha256"].get<std::string>();
      used[digest] = stage.assets.at(digest);
    }
    stage.assets = used;
    stage.recount();
    std::filesystem::create_directories(stageRoot());
    writeFile(stageRoot() / "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1");
    stage.write(ready());
    makeCandidateRoot();
  }
  void makeCandidateRoot() const {
    std::filesystem::create_directories(candidateRoot());
    writeFile(candidateRoot() / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  }

  ReconciledCandidate run(PlantStorage& store, bool prepareReview = true) const {
    // The fingerprints are computed from the scene as it is now, after the test's changes. A test
    // that alters the baseline thus still hands in a matching approval, and the refusal it sees
    // comes from a later check. The ready folder must exist already, because the manifest's hash
    // is read from it.
    const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store).inspectionFingerprint();
    return StageReconciliation::reconcileDisposableStage(
        store, StageReconciliation::snapshotFingerprint(baseline), inspection,
        sha256Hex(readFile(ready() / "snapshot.json")), baseline, candidateRoot(), ready(), stageRoot(), prepareReview);
  }

  // Seeds `store` (a production library in `workspace`) and builds the scene.
  static ReconcileScene seed(PlantStorage& store, const std::filesystem::path& workspace) {
    ReconcileScene scene;
    scene.workspace = workspace;
    scene.library = store.root();
    LibrarySyncRecord::initializeDisposableSyncMetadata(store);
    EntryGenerator generator(7);
    for (int i = 0; i < 2; ++i) {
      Plant plant = generator.next(store.deviceId());
      store.save(plant, "create");
      scene.plants.push_back(plant.id);
      // The seeds 100 and 101 give the two photographs different bytes and so different hashes.
      const Photo photo = store.addPhoto(plant, "leaf", pngBytes(100 + i), "png", "A. Gray", "herbarium");
      scene.photos.push_back(photo.id());
    }
    // The second entry stands at revision 3 and the first at 2, both below the local cursor 5. The
    // recorded evidence holds a hash of the entry's row, so any edit to the row after this step
    // makes the entry count as changed locally.
    const LibrarySyncRecord::Revisions revisions = {{scene.plants[0], 2}, {scene.plants[1], 3}};
    LibrarySyncRecord::recordDisposableServerRevisions(
        store, LibrarySyncRecord::revisionEvidenceFingerprint(kLocalCursor, revisions), kLocalCursor, revisions);

    scene.baseline = {{"plants", Json::array()}, {"photos", Json::array()}};
    scene.stage = StageContent::empty();
    scene.stage.manifest["latest_event_id"] = kRemoteCursor;
    // The same document goes into baseline and stage, so a scene nobody touches shows no
    // difference. Tests read the baseline's plants by position as plants[0] and plants[1], and the
    // order of this loop has to match that.
    for (const auto& [id, revision] : revisions) {
      const Json document = scene.plantDocument(id, revision);
      scene.baseline["plants"].push_back(document);
      scene.stage.manifest["plants"].push_back(document);
    }
    for (const std::string& id : scene.photos) {
      const Json record = scene.photoRecord(id);
      scene.baseline["photos"].push_back(record);
      scene.stagePhoto(record, scene.photoBytes(id));
    }
    return scene;
  }
};

}  // namespace hvl::test
