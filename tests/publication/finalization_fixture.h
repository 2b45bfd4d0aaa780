#pragma once

// A publication that the server acknowledged, with everything its activation
// starts from: a real library at cursor 3 (entries A, B, C, a photograph on
// A) whose local edits (A renamed, new entry D with a photograph) were queued
// in a file-backed outbox and sent to the NAS stand-in over HTTPS; the
// server's change feed since the outbox cursor; and a candidate materialised
// from the library whose revision rows and sync state were moved to the
// server's answer, as reconciliation would. `snapshot` is what the candidate
// holds, read from disk.
//
// The scene lives in a home of its own, or (crash rows) in the current home,
// where it stays on disk after the object is gone; the inputs of the binding
// can then be saved and loaded again by the next start.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/production_guards.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/archived_publication.h"
#include "app/publication/change_feed.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_finalization.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_dispatcher.h"
#include "app/publication/receipt_validation.h"
#include "app/sync/generation_activation.h"
#include "app/sync/https_transport.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

// What the binding of the scene's activation is made from, and where.
struct FinalizationInputs {
  fs::path workspace;
  std::string batch;
  std::vector<Json> pages;
  Json snapshot;
  int64_t watermark = 0;
  fs::path candidateDir;
  std::string sourceSha256;
  std::string candidateSha256;
  std::string receipt;  // receipt-validation digest

  OutboxStore outbox() const { return OutboxStore(workspace / "TVN_X10B_X21B12_fin"); }
  fs::path store() const { return outbox().folder() / "client.sqlite"; }
  fs::path library() const { return workspace / "TVN_X12_X21B11_persistent"; }
  fs::path transactionRoot() const { return workspace / "StepR19_X17D_TVN_X12_X21B11_persistent"; }
  std::string feed() const { return ChangeFeed::fingerprint(pages); }

  std::string bind() const {
    return OutboxFinalization::bindApplicationActivation(outbox(), library(), feed(), candidateSha256, candidateDir,
                                                         pages, snapshot, sourceSha256, watermark);
  }

  void save(const fs::path& file) const {
    Json record{{"workspace", workspace.string()},
                {"batch", batch},
                {"pages", pages},
                {"snapshot", snapshot},
                {"watermark", watermark},
                {"candidate", candidateDir.string()},
                {"source", sourceSha256},
                {"candidate_sha256", candidateSha256},
                {"receipt", receipt}};
    writeFile(file, jsonText(record));
  }
  static FinalizationInputs load(const fs::path& file) {
    const Json record = parseJson(readFile(file));
    FinalizationInputs in;
    in.workspace = record["workspace"].get<std::string>();
    in.batch = record["batch"];
    for (const Json& page : record["pages"]) in.pages.push_back(page);
    in.snapshot = record["snapshot"];
    in.watermark = record["watermark"];
    in.candidateDir = record["candidate"].get<std::string>();
    in.sourceSha256 = record["source"];
    in.candidateSha256 = record["candidate_sha256"];
    in.receipt = record["receipt"];
    return in;
  }

  // Every row of the outbox's tables, as text: "the outbox as it was".
  std::string rows() const {
    SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
    std::string text;
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (tables.executeStep()) {
      const std::string table = tables.getColumn(0).getString();
      text += "[" + table + "]\n";
      SQLite::Statement query(db, "SELECT * FROM " + table + " ORDER BY rowid");
      while (query.executeStep()) {
        for (int i = 0; i < query.getColumnCount(); ++i) text += query.getColumn(i).getString() + "|";
        text += "\n";
      }
    }
    return text;
  }
  int64_t count(const std::string& table) const {
    SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }
  std::string bindingText() const {
    SQLite::Database db(store().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT binding FROM x18b6_activation WHERE id=1").getString();
  }
  void setBindingText(const std::string& text) const {
    SQLite::Database db(store().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE x18b6_activation SET binding=? WHERE id=1");
    update.bind(1, text);
    update.exec();
  }
};

class FinalizationScene {
 public:
  static constexpr int64_t kCursor = 3;
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long finalization password";
  static constexpr const char* kAccessId = "access-client.finalization";
  static constexpr const char* kAccessSecret = "access-secret-finalization-0123";

  struct InCurrentHome {};

  // In a home of its own.
  FinalizationScene() : _home(std::make_unique<TempHome>()) { build(); }
  // In the current home, left on disk.
  explicit FinalizationScene(InCurrentHome) { build(); }
  ~FinalizationScene() {
    try {
      if (_storage && !_storage->isClosed()) _storage->close();
    } catch (...) {
    }
  }

  FinalizationInputs in;
  std::vector<Plant> plants;  // A, B, C, D
  Json baseline;              // the library before its local edits

  PlantStorage& storage() { return *_storage; }
  OutboxStore outbox() const { return in.outbox(); }
  fs::path library() const { return in.library(); }
  fs::path transactionRoot() const { return in.transactionRoot(); }
  std::string bind() const { return in.bind(); }
  std::string rows() const { return in.rows(); }
  static std::string fileBacked(const Json& value) { return PublicationSnapshot::fileBackedSnapshotFingerprint(value); }

  // Swaps the candidate in and completes the activation up to the point where
  // a publication finalizes its outbox: the completed evidence stays in the
  // transaction root and the store stays suspended. `cursor` is the one the
  // candidate's sync state holds when it differs from the watermark.
  void activate(std::optional<int64_t> cursor = std::nullopt) {
    const int64_t at = cursor.value_or(in.watermark);
    const std::string candidateSha256 = GenerationActivation::generationFingerprint(in.candidateDir);
    writeAcceptedBaseline(library(), at, in.receipt, in.snapshot);
    ActivationOptions options;
    options.stopBeforeArchive = true;
    const ReconciledCandidate reconciled{in.candidateDir, in.sourceSha256, candidateSha256, in.receipt, at, 0};
    GenerationActivation::activateDisposableApplication(storage(), candidateSha256, in.receipt, in.sourceSha256,
                                                        reconciled, options);
  }

  // Sets the revision rows of these entries, hashed over their rows as they stand.
  static void setRevisions(const fs::path& generation, const std::vector<std::pair<std::string, int64_t>>& revisions) {
    SQLite::Database db((generation / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    for (const auto& [id, revision] : revisions) {
      SQLite::Statement row(db, "SELECT * FROM plants WHERE id=?");
      row.bind(1, id);
      row.executeStep();
      SQLite::Statement write(db,
                              "INSERT OR REPLACE INTO x13_server_revisions(plant_id,server_revision,record_sha256,"
                              "evidence_sha256) VALUES(?,?,?,?)");
      write.bind(1, id);
      write.bind(2, revision);
      write.bind(3, LibrarySyncRecord::rowHash(SqlRow::read(row)));
      write.bind(4, std::string(64, 'e'));
      write.exec();
    }
  }
  static void setSyncState(const fs::path& generation, int64_t cursor, const std::string& evidence) {
    SQLite::Database db((generation / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement state(db, "UPDATE x13_sync_state SET cursor=?, evidence_sha256=? WHERE id=1");
    state.bind(1, cursor);
    state.bind(2, evidence);
    state.exec();
  }

 private:
  // Photograph bytes unlike the fixture's PNGs, so a mixed-up file shows.
  static std::string publishedBytes() { return tinyPng() + std::string(301, '\x5a'); }

  void build() {
    in.workspace = platform::applicationSupportFolder() / "HVL_ProductionWorkspace";
    fs::create_directories(in.workspace);
    writeFile(in.workspace / "HVL_WORKSPACE.txt", "HVL_PRODUCTION_WORKSPACE_V1");
    HvlProductionStorage::admitWorkspace(in.workspace);
    _scope.set(in.workspace);
    WorkspaceFixture::makeGeneration(library());
    writeFile(library() / "X12_DISPOSABLE_ONLY.txt", "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1");
    _storage = std::make_unique<PlantStorage>(systemClock());
    _storage->open(library());
    PlantStorage& store = *_storage;

    LibrarySyncRecord::initializeDisposableSyncMetadata(store);
    EntryGenerator generator(41);
    for (int i = 0; i < 3; ++i) {
      Plant plant = generator.next(store.deviceId());
      store.save(plant, "create");
      plants.push_back(plant);
    }
    store.addPhoto(plants[0], "leaf", tinyPng(), "png", "E. Keeper");
    LibrarySyncRecord::Revisions revisions;
    for (const Plant& plant : plants) revisions.emplace_back(plant.id, 1);
    LibrarySyncRecord::recordDisposableServerRevisions(
        store, LibrarySyncRecord::revisionEvidenceFingerprint(kCursor, revisions), kCursor, revisions);
    baseline = readActualSnapshot(library());

    StandinFixture nas;
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    nas.addAuth(config).addAccount(kUser, kPassword);
    nas.addSyncWrite();
    for (const Json& record : baseline["plants"]) nas.state->putPlant(record["plant"], kUser);
    nas.start();
    const std::string token = standinLogin(kUser, kPassword, kAccessId, kAccessSecret);

    // The local edits the publication carries.
    plants[0].common = "Renamed before publishing";
    store.save(plants[0], "update");
    Plant added = generator.next(store.deviceId());
    store.save(added, "create");
    plants.push_back(added);
    const std::string bytes = publishedBytes();
    const Photo photo = store.addPhoto(added, "whole", bytes, "png", "A. Grower");

    // The server's answer, as the candidate will hold it: A at revision 2, D
    // at revision 1; the target the outbox publishes is that snapshot.
    const fs::path output = in.workspace / "TVN_X14_fin";
    fs::create_directory(output);
    writeFile(output / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
    const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store).inspectionFingerprint();
    const LibraryCandidate copy =
        CandidateMaterialization::materializeDisposableApplicationCandidate(store, inspection, output);
    in.candidateDir = copy.directory;
    in.sourceSha256 = copy.sourceFingerprint;
    setRevisions(in.candidateDir, {{plants[0].id, 2}, {added.id, 1}});
    in.snapshot = readActualSnapshot(in.candidateDir);

    const OutboxStore box = outbox();
    fs::create_directory(box.folder());
    writeFile(box.folder() / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
    FileBackedOutbox::initializeFileBacked(box, fileBacked(baseline), baseline, kCursor);
    const fs::path ledgerFolder = in.workspace / "TVN_X18B_X21B12_fin";
    fs::create_directory(ledgerFolder);
    writeFile(ledgerFolder / "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
    {
      auto ledger = MediaLedger::open(ledgerFolder);
      ledger->stage(sha256Hex(bytes), photo.file_name(), photo.id(), library());
      ledger->close();
    }
    Json media = Json::object();
    media[photo.id()] = {
        {"sha256", sha256Hex(bytes)}, {"bytes", int64_t(bytes.size())}, {"file_name", photo.file_name()}};
    in.batch = FileBackedOutbox::enqueueFileBacked(box, fileBacked(in.snapshot), in.snapshot, media, ledgerFolder);
    ArchivedPublication::resumeFileBackedPublication(box);
    const net::Headers headers{{"Authorization", "Bearer " + token},
                               {"CF-Access-Client-Id", kAccessId},
                               {"CF-Access-Client-Secret", kAccessSecret}};
    auto dispatcher = PublicationDispatcher::authenticatedTest(
        box,
        HttpsTransport::https("https://" + std::string(edition::syncHost) + "/", headers, [] { return true; }, {}));
    while (dispatcher.runOne()) {
    }

    Json changes = Json::array();
    for (const auto& e : nas.state->eventsAfter(kCursor, 100))
      changes.push_back(Json{{"seq", e.seq},
                             {"kind", e.kind},
                             {"id", e.id},
                             {"revision", e.revision},
                             {"operation", e.operation},
                             {"actor", e.actor}});
    in.watermark = nas.state->latestSeq();
    in.pages = {
        Json{{"changes", changes}, {"watermark", in.watermark}, {"next_after", in.watermark}, {"has_more", false}}};
    in.receipt = ReceiptValidation::validateFileBackedApplicationReceipts(box, in.feed(), fileBacked(in.snapshot),
                                                                          in.pages, in.snapshot, in.watermark);
    setSyncState(in.candidateDir, in.watermark, in.receipt);
    in.candidateSha256 = GenerationActivation::generationFingerprint(in.candidateDir);
  }

  std::unique_ptr<TempHome> _home;
  platform::TemporaryFolderScope _scope{fs::path("/nonexistent")};
  std::unique_ptr<PlantStorage> _storage;
};

}  // namespace hvl::test
