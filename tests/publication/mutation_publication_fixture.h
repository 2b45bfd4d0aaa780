#pragma once

// A persistent library that applied the NAS stand-in's first state, with the
// sync write side over real HTTPS: what a photograph mutation publication
// starts from. Shared by the publication tests and its crash rows.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/core/storage.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/publication/photo_mutation_queue.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

// Owns both ends of the exchange. The members are public so that a test can change the server, the
// library or the authorization between steps.
class MutationSite {
 public:
  static constexpr const char* kAccessId = "access-client.mutations";
  static constexpr const char* kAccessSecret = "access-secret-mutations-0123";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long mutation password";

  // The server's first state: aster with a leaf and a flower photograph,
  // salvia with a whole one, each at revision 1; applied when `sync`.
  explicit MutationSite(bool sync = true) {
    // The token from this sign-in is used by every client made later, so it must be set before
    // prepare.
    token = standin.startSignedIn(kAccessId, kAccessSecret, kUser, kPassword);
    // Plants go in before the photographs that name them. "other-device" marks the content as
    // coming from elsewhere than this library.
    server().putPlant(peers::SyncServiceState::samplePlant("aster", "Aster amellus", "Aster"), "other-device");
    server().putPlant(peers::SyncServiceState::samplePlant("salvia", "Salvia officinalis", "Sage"), "other-device");
    serverPhoto("p-leaf", "aster", "leaf", image(1));
    serverPhoto("p-flower", "aster", "flower", image(2));
    serverPhoto("p-whole", "salvia", "whole", image(3));
    if (sync) {
      prepare();
      apply();
    }
  }

  // The references returned here and by store belong to the current library object and dangle
  // after restart.
  NasLibrary& nas() { return *lib->nas; }
  PlantStorage& store() { return lib->nas->storage(); }
  peers::SyncServiceState& server() { return *standin.state; }
  std::filesystem::path library() const { return lib->ws.library(); }
  std::filesystem::path folder() const { return PhotoMutationQueue::folderFor(library()); }

  RevisionSyncReadOnly client(const std::string& endpoint = "https://" + std::string(edition::syncHost) + "/") const {
    return RevisionSyncReadOnly(token, kAccessId, kAccessSecret, endpoint);
  }
  // Fetches the server state for apply to take in; the constructor runs the two in this order.
  std::string prepare() {
    RevisionSyncReadOnly read = client();
    return nas().prepare([](const std::string&) {}, read, [this] { return authorized; });
  }
  std::string apply() {
    return nas().apply(true, [this] { return authorized; });
  }
  void restart() {
    // The old library is destroyed first, then the workspace lock is released, and only then is
    // the library opened again from what is on disk.
    lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
    lib->nas = NasLibrary::openPersistent();
  }

  // The approval of what the library holds now.
  struct Approval {
    // The two fingerprints that publish hands over. They are plain strings, so an approval kept
    // across a later edit still describes the earlier state.
    std::string inspection;
    std::string review;
  };
  Approval approveCurrent() {
    // Both fingerprints come from one inspection and so describe the same state.
    const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store());
    return {inspection.inspectionFingerprint(), nas().photoMutationReviewFingerprint(inspection)};
  }
  Json review() { return nas().reviewPhotoMutations(LibrarySyncRecord::inspectDisposableSyncLibrary(store())); }
  std::string publish(const Approval& approval, const std::string& actor = kUser) {
    RevisionSyncReadOnly read = client();
    // Progress lines add up over several calls, as nothing here clears them. An empty
    // authorizedAlso is skipped, leaving `authorized` alone to decide.
    return nas().publishApprovedPhotoMutations(
        actor, approval.inspection, approval.review, [this](const std::string& line) { progress.push_back(line); },
        read, [this] { return authorized && (!authorizedAlso || authorizedAlso()); });
  }
  std::string publish() { return publish(approveCurrent()); }

  // Local edits the review compares with the accepted snapshot.
  Photo photo(const std::string& id) {
    for (const Photo& photo : store().everyPhoto())
      if (photo.id() == id) return photo;
    throw std::runtime_error("no photograph " + id);
  }
  void replaceLocally(const std::string& id, const std::string& bytes) {
    // Swaps the bytes at the photograph's own path without a storage call that records the change.
    // The old file is removed first because the new one is created exclusively.
    const std::filesystem::path file = store().photoFile(photo(id));
    std::filesystem::remove(file);
    platform::createExclusive(file, bytes);
  }
  void deleteLocally(const std::string& id) {
    // The copy is taken before the delete, which needs the plant id and category from it.
    const Photo found = photo(id);
    store().deletePhoto(found.plant_id(), found.category(), id);
  }
  void execLibrary(const std::string& sql) {
    // Runs raw SQL inside the storage's own operation wrapper, for states its methods do not
    // offer.
    store()._operation([&] { store().db().exec(sql); });
  }

  // Queue rows by request id order, read through a separate connection.
  Json rows() const {
    Json out = Json::array();
    const std::filesystem::path file = folder() / "mutation_queue.sqlite";
    // Before a queue exists the answer is an empty array; a read-only open would throw instead.
    if (platform::isAbsent(file)) return out;
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    // The rows come back sorted by photo_id.
    SQLite::Statement query(db,
                            "SELECT request_id,photo_id,operation,state,upload_id,expected_revision,payload_json "
                            "FROM hvl_photo_mutation_queue ORDER BY photo_id");
    while (query.executeStep()) {
      Json row = Json::object();
      // NULL and integers keep their JSON type and other values become strings, so tests can
      // compare numbers directly.
      for (int i = 0; i < query.getColumnCount(); ++i) {
        const SQLite::Column column = query.getColumn(i);
        if (column.isNull())
          row[column.getName()] = nullptr;
        else if (column.isInteger())
          row[column.getName()] = column.getInt64();
        else
          row[column.getName()] = column.getString();
      }
      out.push_back(row);
    }
    return out;
  }
  // Gives the first matching row's state, or "(none)" when there is no such row or no queue file.
  std::string stateOf(const std::string& photoId) const {
    for (const Json& row : rows())
      if (row["photo_id"] == photoId) return row["state"];
    return "(none)";
  }

  void serverPhoto(const std::string& id, const std::string& plantId, const std::string& category,
                   const std::string& bytes) {
    peers::SyncServiceState::Photo photo;
    photo.id = id;
    photo.plantId = plantId;
    photo.category = category;
    photo.metadata = Json{{"credit", "A. Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}};
    server().putPhoto(photo, bytes, "other-device");
  }
  // PNG bytes that differ by `n`, `extra` bytes longer.
  static std::string image(int n, size_t extra = 0) {
    // The letter and its count both depend on n: image(1) ends in "b", image(2) in "cc". With
    // extra 2, image(1) goes on with the bytes 1 and 14.
    std::string bytes = tinyPng() + std::string(size_t(n), char('a' + n % 26));
    for (size_t i = 0; i < extra; ++i) bytes.push_back(char((i * 13 + size_t(n)) & 0xff));
    return bytes;
  }

  StandinFixture standin;
  std::string token;
  bool authorized = true;
  std::function<bool()> authorizedAlso;
  std::vector<std::string> progress;
  std::unique_ptr<OpenedLibrary> lib = std::make_unique<OpenedLibrary>();
};

}  // namespace hvl::test
