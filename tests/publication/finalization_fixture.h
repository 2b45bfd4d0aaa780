#pragma once

// A publication that the server acknowledged, with everything its activation
// starts from: a real library at cursor 3 (entries A, B, C, a photograph on
// A) whose local edits (A renamed, new entry D with a photograph) were queued
// in a file-backed outbox and sent to the NAS stand-in over HTTPS; the
// server's change feed since the outbox cursor; and a candidate materialised
// from the library whose revision rows and sync state were moved to the
// server's answer, as reconciliation would. `snapshot` is what the candidate
// holds, read from disk.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/r19_k3_x10b_database_outbox.h"
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x11_change_feed.h"
#include "app/publication/x18_application_receipt_validation.h"
#include "app/publication/x18_file_backed_outbox.h"
#include "app/publication/x18b6_outbox_finalization.h"
#include "app/publication/x18b_streaming_media.h"
#include "app/publication/x21b_publication_dispatcher.h"
#include "app/sync/r19_k3_x10a_publication.h"
#include "app/sync/r19_x21b4_https_transport.h"
#include "app/sync/x13_application_sync.h"
#include "app/sync/x14_application_candidate.h"
#include "app/sync/x17d_application_activation.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

struct FinalizationScene {
  static constexpr int64_t kCursor = 3;
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long finalization password";
  static constexpr const char* kAccessId = "access-client.finalization";
  static constexpr const char* kAccessSecret = "access-secret-finalization-0123";

  LibraryFixture lib;
  platform::TemporaryFolderScope scope{lib.workspace()};
  StandinFixture nas;
  std::string token;

  std::vector<Plant> plants;  // A, B, C, D
  Json baseline;              // the library before its local edits
  Json snapshot;              // what the candidate holds
  X10BPersistentPublication outbox{lib.workspace() / "TVN_X10B_X21B12_fin"};
  std::string batch;
  std::vector<Json> pages;
  int64_t watermark = 0;
  X14ApplicationCandidate candidate;  // candidateFingerprint updated after the edits
  std::string receipt;                // receipt-validation digest

  FinalizationScene() {
    PlantStorage& store = lib.storage();
    X13ApplicationSync::initializeDisposableSyncMetadata(store);
    EntryGenerator generator(41);
    for (int i = 0; i < 3; ++i) {
      Plant plant = generator.next(store.deviceId());
      store.save(plant, "create");
      plants.push_back(plant);
    }
    lib.addPhoto(plants[0], "leaf", "E. Keeper");
    X13ApplicationSync::Revisions revisions;
    for (const Plant& plant : plants) revisions.emplace_back(plant.id, 1);
    X13ApplicationSync::recordDisposableServerRevisions(
        store, X13ApplicationSync::revisionEvidenceFingerprint(kCursor, revisions), kCursor, revisions);
    baseline = _x18b6ReadActualSnapshot(lib.library());

    startStandin();

    // The local edits the publication carries.
    plants[0].common = "Renamed before publishing";
    store.save(plants[0], "update");
    Plant added = generator.next(store.deviceId());
    store.save(added, "create");
    plants.push_back(added);
    const std::string bytes = PublicationBytes();
    const Photo photo = store.addPhoto(added, "whole", bytes, "png", "A. Grower");

    // The server's answer, as the candidate will hold it: A at revision 2, D
    // at revision 1; the target the outbox publishes is that snapshot.
    makeCandidate();
    setCandidateRevisions({{plants[0].id, 2}, {added.id, 1}});
    snapshot = _x18b6ReadActualSnapshot(candidate.directory);

    fs::create_directory(outbox.folder());
    writeFile(outbox.folder() / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
    X18FileBackedOutbox::initializeFileBacked(outbox, fileBacked(baseline), baseline, kCursor);
    const fs::path ledgerFolder = lib.workspace() / "TVN_X18B_X21B12_fin";
    fs::create_directory(ledgerFolder);
    writeFile(ledgerFolder / "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
    {
      auto ledger = X18BStreamingMedia::open(ledgerFolder);
      ledger->stage(sha256Hex(bytes), photo.file_name(), photo.id(), lib.library());
      ledger->close();
    }
    Json media = Json::object();
    media[photo.id()] = {{"sha256", sha256Hex(bytes)}, {"bytes", int64_t(bytes.size())}, {"file_name", photo.file_name()}};
    batch = X18FileBackedOutbox::enqueueFileBacked(outbox, fileBacked(snapshot), snapshot, media, ledgerFolder);
    X10DArchivedPublication::resumeFileBackedPublication(outbox);
    auto dispatcher = X21BPublicationDispatcher::authenticatedTest(outbox, transport());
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
    watermark = nas.state->latestSeq();
    pages = {Json{{"changes", changes}, {"watermark", watermark}, {"next_after", watermark}, {"has_more", false}}};
    receipt = X18ApplicationReceiptValidation::validateFileBackedApplicationReceipts(
        outbox, feed(), fileBacked(snapshot), pages, snapshot, watermark);
    setCandidateSyncState(watermark, receipt);
    candidate.candidateFingerprint = X17DApplicationActivation::x17dFingerprint(candidate.directory);
  }

  static std::string fileBacked(const Json& value) { return R19K3X10APublication::fileBackedSnapshotFingerprint(value); }
  std::string feed() const { return X11ChangeFeed::fingerprint(pages); }
  fs::path library() const { return lib.library(); }
  fs::path transactionRoot() const { return lib.transactionRoot(); }
  fs::path store() const { return outbox.folder() / "client.sqlite"; }

  // The binding of this scene's activation.
  std::string bind() const {
    return X18B6OutboxFinalization::bindApplicationActivation(outbox, library(), feed(), candidate.candidateFingerprint,
                                                              candidate.directory, pages, snapshot,
                                                              candidate.sourceFingerprint, watermark);
  }
  // Swaps the candidate in and completes the activation up to the point where
  // a publication finalizes its outbox: the completed evidence stays in the
  // transaction root and the store stays suspended.
  void activate() {
    writeAcceptedBaseline(library(), watermark, receipt, snapshot);
    X17DActivationOptions options;
    options.stopBeforeArchive = true;
    const X17ReconciledCandidate reconciled{candidate.directory, candidate.sourceFingerprint,
                                            candidate.candidateFingerprint, receipt, watermark, 0};
    X17DApplicationActivation::activateDisposableApplication(lib.storage(), candidate.candidateFingerprint, receipt,
                                                             candidate.sourceFingerprint, reconciled, options);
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

 private:
  // Photograph bytes unlike the fixture's PNGs, so a mixed-up file shows.
  static std::string PublicationBytes() { return tinyPng() + std::string(301, '\x5a'); }

  void startStandin() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    nas.addAuth(config).addAccount(kUser, kPassword);
    nas.addSyncWrite();
    for (const Json& record : baseline["plants"]) nas.state->putPlant(record["plant"], kUser);
    nas.start();
    token = standinLogin(kUser, kPassword, kAccessId, kAccessSecret);
  }
  X21B4HttpsTransport transport() const {
    net::Headers headers{{"Authorization", "Bearer " + token},
                         {"CF-Access-Client-Id", kAccessId},
                         {"CF-Access-Client-Secret", kAccessSecret}};
    return X21B4HttpsTransport::https(
        "https://" + std::string(edition::syncHost) + "/", headers, [] { return true; }, {});
  }

  void makeCandidate() {
    PlantStorage& store = lib.storage();
    const fs::path output = lib.workspace() / "TVN_X14_fin";
    fs::create_directory(output);
    writeFile(output / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
    const std::string inspection = X13ApplicationSync::inspectDisposableSyncLibrary(store).inspectionFingerprint();
    candidate = X14ApplicationMaterialization::materializeDisposableApplicationCandidate(store, inspection, output);
  }
  // The revision rows of these entries, hashed over their rows as they stand.
  void setCandidateRevisions(const std::vector<std::pair<std::string, int64_t>>& revisions) {
    SQLite::Database db((candidate.directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    for (const auto& [id, revision] : revisions) {
      SQLite::Statement row(db, "SELECT * FROM plants WHERE id=?");
      row.bind(1, id);
      row.executeStep();
      SQLite::Statement write(db,
                              "INSERT OR REPLACE INTO x13_server_revisions(plant_id,server_revision,record_sha256,"
                              "evidence_sha256) VALUES(?,?,?,?)");
      write.bind(1, id);
      write.bind(2, revision);
      write.bind(3, X13ApplicationSync::rowHash(SqlRow::read(row)));
      write.bind(4, std::string(64, 'e'));
      write.exec();
    }
  }
  void setCandidateSyncState(int64_t cursor, const std::string& evidence) {
    SQLite::Database db((candidate.directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement state(db, "UPDATE x13_sync_state SET cursor=?, evidence_sha256=? WHERE id=1");
    state.bind(1, cursor);
    state.bind(2, evidence);
    state.exec();
  }
};

}  // namespace hvl::test
