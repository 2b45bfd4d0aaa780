/*
 * Builds the scene for queueing tests: a library on disk, the baseline the server accepted for it,
 * and the outbox and ledger a publication needs. The constructor seeds rows and a photograph,
 * records the server revisions and derives the baseline from what was stored. A test then adds
 * local changes or alters the baseline, calls prepareFolders and finally queue. That order
 * matters, because prepareFolders fixes the baseline in the outbox and creates the two objects
 * queue works on.
 */
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_enqueue.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/stage_reconciliation.h"
#include "tests/publication/publication_fixture.h"

namespace hvl::test {

// A real library the server last accepted at kCursor: entries "aster" (server
// revision 4, photo "aster-leaf") and "zinnia" (revision 2); the baseline is
// built from those rows. Local changes come on top through `sql` and
// `addPhoto`, written straight into plants.sqlite and photos/.
struct QueueScene {
  static constexpr int64_t kCursor = 7;

  // The sync metadata comes first, then the rows, then the revisions recorded for them. The
  // baseline is read back from the finished rows, so it agrees with the library until a test
  // changes one of them.
  explicit QueueScene(PlantStorage& store) : store(store), library(store.root()) {
    LibrarySyncRecord::initializeDisposableSyncMetadata(store);
    addPlant("aster", false);
    addPlant("zinnia", false);
    addPhoto("aster-leaf", "aster", "leaf", "aster-leaf.png", png(1, 3000), "A. Gray", "herbarium");
    const LibrarySyncRecord::Revisions revisions = {{"aster", 4}, {"zinnia", 2}};
    LibrarySyncRecord::recordDisposableServerRevisions(
        store, LibrarySyncRecord::revisionEvidenceFingerprint(kCursor, revisions), kCursor, revisions);
    // Tests address these by position: plants[0] is "aster", plants[1] is "zinnia", and photos[0]
    // is "aster-leaf".
    baseline = Json{{"plants", Json::array({plantDocument("aster", 4), plantDocument("zinnia", 2)})},
                    {"photos", Json::array({photoDocument("aster-leaf")})}};
  }

  // A library seeded before, with the baseline it was seeded for.
  QueueScene(PlantStorage& store, Json baseline) : store(store), library(store.root()), baseline(std::move(baseline)) {}

  // Only the signature is real, the rest is a pattern chosen by the seed, so different seeds give
  // different digests. The size counts the pattern alone: png(1, 3000) is 3008 bytes long.
  static std::string png(unsigned seed, size_t size) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + PublicationFixture::patterned(int64_t(size), seed);
  }
  // Four leading bytes and the pattern, so jpeg(2, 70000) is 70004 bytes long.
  static std::string jpeg(unsigned seed, size_t size) {
    return std::string("\xFF\xD8\xFF\xE0", 4) + PublicationFixture::patterned(int64_t(size), seed);
  }

  // Uses a connection of its own that closes on return, so the change reaches the database without
  // passing through the store.
  void sql(const std::string& statement) {
    SQLite::Database db((library / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec(statement);
  }
  // The latin name is repeated in fields_json under "2", so both places have to agree when a row
  // is written another way. No server revision is recorded, which makes the entry new to the
  // server.
  void addPlant(const std::string& id, bool deleted) {
    sql("INSERT INTO plants(id,latin,common,fields_json,traits_json,created_at,updated_at,updated_by,deleted) "
        "VALUES('" +
        id + "','Genus " + id + "','" + id + "','{\"2\":\"Genus " + id +
        "\"}','{}',1700000000000000,1700000000000000,'device-a'," + (deleted ? "1" : "0") + ")");
  }
  void addPhoto(const std::string& id, const std::string& plant, const std::string& category,
                const std::string& fileName, const std::string& bytes, const std::string& credit,
                const std::string& source) {
    writeFile(library / "photos" / fileName, bytes);
    sql("INSERT INTO photos(id,plant_id,category,file_name,updated_at,credit,source) VALUES('" + id + "','" + plant +
        "','" + category + "','" + fileName + "',1700000000000000,'" + credit + "','" + source + "')");
  }

  // The row must exist, as the result of the step is not checked. A table name cannot be bound as
  // a parameter, so it is part of the statement while the id is bound.
  SqlRow row(const std::string& table, const std::string& id) {
    SQLite::Database db((library / "plants.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT * FROM " + table + " WHERE id=?");
    query.bind(1, id);
    query.executeStep();
    return SqlRow::read(query);
  }
  // Uses the application's own conversion from row to document. The revision is passed in because
  // it belongs to the server's state and not to the inserted row.
  Json plantDocument(const std::string& id, int64_t revision) {
    return StageReconciliation::_plantDocumentOf(rowJson(row("plants", id)), revision);
  }
  // Digest and size come from the file as it is at the time of the call, so a photograph rewritten
  // later gives a different document.
  Json photoDocument(const std::string& id) {
    const Json r = rowJson(row("photos", id));
    const std::string bytes = readFile(library / "photos" / r["file_name"].get<std::string>());
    return Json{{"id", id},
                {"plant_id", r["plant_id"]},
                {"category", r["category"]},
                {"sha256", sha256Hex(bytes)},
                {"bytes", int64_t(bytes.size())},
                {"metadata_available", true},
                {"attribution_review_required", false},
                {"metadata", {{"credit", r["credit"]}, {"source", r["source"]}, {"updated_at", r["updated_at"]}}}};
  }

  // Computed from the baseline on each call, so a baseline altered by a test still arrives with a
  // matching approved fingerprint.
  std::string fingerprint() const { return PublicationSnapshot::fileBackedSnapshotFingerprint(baseline); }

  // The outbox for the baseline and an open ledger, both in the workspace.
  void prepareFolders(const PublicationFixture& fx, const std::string& suffix = "queue") {
    outbox = std::make_unique<OutboxStore>(fx.newOutbox(suffix));
    FileBackedOutbox::initializeFileBacked(*outbox, fingerprint(), baseline, kCursor);
    ledger = MediaLedger::open(fx.newLedgerFolder(suffix));
  }
  // Needs prepareFolders to have run, since both pointers are dereferenced.
  QueuedPublication queue(bool allowReview = false, const std::vector<std::string>& approved = {}) {
    return PublicationEnqueue::queueDisposableStreamingPublication(store, fingerprint(), baseline, kCursor, *ledger,
                                                                   *outbox, allowReview, approved);
  }
  // The target snapshot of the pending batch.
  Json pendingTarget() const {
    // Reads the stored batch back from the outbox's database instead of trusting the returned
    // value; a batch must be pending.
    SQLite::Database db((outbox->folder() / "client.sqlite").string(), SQLite::OPEN_READONLY);
    return parseJson(db.execAndGet("SELECT target_snapshot FROM pending WHERE id=1").getString());
  }

  // Held by reference, so the storage must outlive the scene.
  PlantStorage& store;
  std::filesystem::path library;
  Json baseline;
  std::unique_ptr<OutboxStore> outbox;
  std::unique_ptr<MediaLedger> ledger;
};

}  // namespace hvl::test
