#pragma once

// A persistent library that downloaded the server once, changed locally and
// published those changes through a real outbox to the NAS stand-in until
// every request had its receipt: what the end of a publication starts from.
// Shared by the activation tests and its crash rows.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/sql_row.h"
#include "app/core/storage.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/archived_publication.h"
#include "app/publication/change_feed.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_activation.h"
#include "app/publication/publication_dispatcher.h"
#include "app/publication/publication_identity.h"
#include "app/sync/canonical_rows.h"
#include "app/sync/https_transport.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "app/sync/stage_reconciliation.h"
#include "edition_constants.h"
#include "tests/publication/download_fixture.h"

namespace hvl::test {

// A fresh server snapshot staged after the receipts, with everything the
// activation is given.
struct AcknowledgedStage {
  std::filesystem::path root;
  std::filesystem::path ready;
  std::string manifestSha256;
  Json manifest;
  Json snapshot;
  std::vector<Json> feed;
  int64_t watermark = 0;
};

class AcknowledgedSite : public DownloadSite {
 public:
  // The server's first state: two entries of another device, one with a
  // credited photograph; the library downloads and applies it.
  AcknowledgedSite() {
    standin.addSyncWrite();
    serverPlant("ack-rose", "Rosa canina", "Dog rose");
    serverPlant("ack-iris", "Iris sibirica", "Siberian iris");
    serverPhoto("ack-rose-leaf", "ack-rose", "leaf", image(1));
    prepare();
    apply();
  }

  // Local work to publish: one entry renamed, one new entry with a new,
  // credited photograph.
  void editLocally(const std::string& newCredit = "Local Grower") {
    Plant rose = *store().byId("ack-rose");
    rose.common = "Wild dog rose";
    store().save(rose, "update");
    Plant tansy = Plant::empty("ack-tansy", store().deviceId());
    tansy.latin = "Tanacetum vulgare";
    tansy.common = "Tansy";
    store().save(tansy, "create");
    newPhotoId = store().addPhoto(tansy, "flower", image(5), "png", newCredit, "own garden").id();
  }

  // An entry made and deleted here, with a photograph, never published.
  void addUnpublishedTombstone() {
    Plant gone = Plant::empty("ack-gone", store().deviceId());
    gone.latin = "Ambrosia artemisiifolia";
    gone.common = "Ragweed";
    store().save(gone, "create");
    store().addPhoto(gone, "leaf", image(7), "png", "Local Grower");
    store().erase(gone);
  }

  // What the library holds now, as the publication's target: each entry at
  // its accepted revision, or the next one when it changed. A tombstone the
  // server never had, and the new photographs of deleted entries, are left
  // out.
  Json target() const {
    const Json accepted = StageReconciliation::_indexById(lib->nas->acceptedSnapshot, "plants");
    const Json acceptedPhotos = StageReconciliation::_indexById(lib->nas->acceptedSnapshot, "photos");
    const std::filesystem::path database = library() / "plants.sqlite";
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    Json out = {{"plants", Json::array()}, {"photos", Json::array()}};
    std::set<std::string> deleted;
    SQLite::Statement plants(db, "SELECT * FROM plants ORDER BY id");
    while (plants.executeStep()) {
      const Json row = rowJson(SqlRow::read(plants));
      const std::string id = row["id"].get<std::string>();
      if (row["deleted"] == 1) deleted.insert(id);
      if (row["deleted"] == 1 && !accepted.contains(id)) continue;
      int64_t revision = 1;
      if (accepted.contains(id)) {
        revision = accepted[id]["revision"].get<int64_t>();
        const Json same = StageReconciliation::_plantDocumentOf(row, revision);
        if (canonicalText(same, CanonicalForm::storage) != canonicalText(accepted[id], CanonicalForm::storage))
          ++revision;
      }
      out["plants"].push_back(StageReconciliation::_plantDocumentOf(row, revision));
    }
    SQLite::Statement photos(db, "SELECT * FROM photos ORDER BY id");
    while (photos.executeStep()) {
      const Json row = rowJson(SqlRow::read(photos));
      if (deleted.count(row["plant_id"].get<std::string>()) && !acceptedPhotos.contains(row["id"].get<std::string>()))
        continue;
      const std::filesystem::path file = library() / "photos" / row["file_name"].get<std::string>();
      out["photos"].push_back(Json{
          {"id", row["id"]},
          {"plant_id", row["plant_id"]},
          {"category", row["category"]},
          {"sha256", sha256File(file)},
          {"bytes", int64_t(std::filesystem::file_size(file))},
          {"metadata_available", true},
          {"attribution_review_required", false},
          {"metadata", {{"credit", row["credit"]}, {"source", row["source"]}, {"updated_at", row["updated_at"]}}}});
    }
    return out;
  }

  // A marked folder of the workspace.
  std::filesystem::path markedFolder(const std::string& prefix, const std::string& marker,
                                     const std::string& text) const {
    const std::filesystem::path folder = workspace() / (prefix + newToken());
    std::filesystem::create_directory(folder);
    writeFile(folder / marker, text);
    return folder;
  }

  // Enqueues the target against the accepted snapshot, binds it to this
  // library and sends every request to the stand-in.
  OutboxStore publish() {
    const Json accepted = lib->nas->acceptedSnapshot;
    const Json result = target();
    OutboxStore outbox(markedFolder("TVN_X10B_X21B12_", "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1"));
    FileBackedOutbox::initializeFileBacked(outbox, PublicationSnapshot::fileBackedSnapshotFingerprint(accepted),
                                           accepted, nas().cursor);
    const std::filesystem::path ledger =
        markedFolder("TVN_X18B_X21B12_", "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
    Json media = Json::object();
    {
      auto staged = MediaLedger::open(ledger);
      for (const Photo& photo : store().everyPhoto()) {
        if (photo.id() != newPhotoId) continue;
        const std::string bytes = readFile(store().photoFile(photo));
        const std::string name = store().photoFile(photo).filename().string();
        staged->stage(sha256Hex(bytes), name, photo.id(), library());
        media[photo.id()] = {{"sha256", sha256Hex(bytes)}, {"bytes", int64_t(bytes.size())}, {"file_name", name}};
      }
      staged->close();
    }
    const std::string batch = FileBackedOutbox::enqueueFileBacked(
        outbox, PublicationSnapshot::fileBackedSnapshotFingerprint(result), result, media, ledger);
    PublicationIdentity::bindPending(outbox, library(), batch, store().deviceId(),
                                     LibrarySyncRecord::inspectDisposableSyncLibrary(store()).inspectionFingerprint());
    ArchivedPublication::resumeFileBackedPublication(outbox);
    auto dispatcher = PublicationDispatcher::authenticatedTest(outbox, transport());
    while (dispatcher.runOne()) {
    }
    return outbox;
  }

  HttpsTransport transport() const {
    const net::Headers headers = {{"Authorization", "Bearer " + token},
                                  {"CF-Access-Client-Id", kAccessId},
                                  {"CF-Access-Client-Secret", kAccessSecret}};
    return HttpsTransport::https("https://" + std::string(edition::syncHost) + "/", headers, [] { return true; }, {});
  }
  RevisionSyncReadOnly client() const {
    return RevisionSyncReadOnly(token, kAccessId, kAccessSecret, "https://" + std::string(edition::syncHost) + "/");
  }

  // Stages the server as the end of a publication does.
  AcknowledgedStage stage() {
    AcknowledgedStage out;
    RevisionSyncReadOnly reader = client();
    out.root = RevisionSyncStage::createStageRoot();
    const RevisionStageResult staged = RevisionSyncStage(
                                           reader, out.root, [] { return true; }, [](const std::string&) {})
                                           .stage();
    out.ready = staged.path;
    const std::string bytes = readFile(out.ready / "snapshot.json");
    out.manifestSha256 = sha256Hex(bytes);
    out.manifest = parseJson(bytes);
    out.snapshot = StageReconciliation::snapshotFromVerifiedManifest(out.manifest, true);
    out.watermark = staged.latestEventId;
    out.feed = PublicationActivation::stagedChangeFeed(out.manifest, nas().cursor, out.watermark);
    return out;
  }

  // The activation as the receipt check calls it, with a fresh candidate
  // folder.
  std::optional<int64_t> activate(const AcknowledgedStage& stage, const OutboxStore& outbox) {
    const std::vector<Json>& feed = stage.feed;
    PublicationActivationOptions options;
    options.completePlantOnlyTestPublication = true;
    options.approvedTestPhotoIds = {newPhotoId};
    return PublicationActivation::activateDisposablePublication(
        store(), ChangeFeed::fingerprint(feed), stage.manifestSha256,
        PublicationSnapshot::fileBackedSnapshotFingerprint(stage.snapshot),
        markedFolder("TVN_X14_X21B12_", "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1"), feed,
        outbox, stage.snapshot, stage.ready, stage.root, stage.watermark, options);
  }

  std::string newPhotoId;
};

}  // namespace hvl::test
