#pragma once

// A library, a candidate materialised from it and changed as a reconciliation
// changes one, and the accepted baseline of the candidate's cursor: what an
// activation starts from. Shared by the activation tests and crash rows.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/storage.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/publication/accepted_baseline.h"
#include "app/sync/generation_record.h"
#include "app/sync/library_candidate.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/stage_reconciliation.h"
#include "tests/support/library_fixture.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

inline constexpr int64_t kActivationCursor = 7;

// A plant document of a verified snapshot.
inline Json snapshotPlant(const std::string& id, int64_t revision = 1) {
  Json plant = {{"id", id},
                {"deleted", false},
                {"latin", "Acer " + id},
                {"fields", {{"Leaf margin", {"Serrated"}}}},
                {"traits", Json::object()}};
  return {{"id", id}, {"revision", revision}, {"deleted", false}, {"plant", plant}};
}

inline Json snapshotOf(const std::vector<std::string>& ids) {
  Json snapshot = {{"plants", Json::array()}, {"photos", Json::array()}};
  for (const std::string& id : ids) snapshot["plants"].push_back(snapshotPlant(id));
  return snapshot;
}

// The text a stage's snapshot.json would hold for the cursor.
inline std::string stagedManifestText(int64_t cursor) {
  return "{\"format\":\"tvn-v046-nas-stage-4e1\",\"latest_event_id\":" + std::to_string(cursor) +
         ",\"plants\":[],\"photos\":[]}";
}

struct ActivationScene {
  ReconciledCandidate candidate;
  Json snapshot;  // accepted at the candidate's cursor
};

// Seeds the library's sync state at cursor 0 with a few entries and
// photographs, materialises a candidate into workspace/TVN_X14_<name>, then
// moves the candidate's sync state to the new cursor under the manifest digest
// and changes one entry, as reconciliation would. With `writeBaseline` the
// accepted-baseline file of the new cursor is written, as apply does before
// it activates.
inline ActivationScene makeActivationScene(PlantStorage& store, const std::filesystem::path& workspace,
                                           bool writeBaseline = true, const std::string& name = "run") {
  namespace fs = std::filesystem;
  LibrarySyncRecord::initializeDisposableSyncMetadata(store);
  LibrarySyncRecord::recordDisposableServerRevisions(store, LibrarySyncRecord::revisionEvidenceFingerprint(0, {}), 0,
                                                     {});
  EntryGenerator generator(23);
  std::vector<Plant> plants;
  for (int i = 0; i < 3; ++i) {
    Plant plant = generator.next(store.deviceId());
    store.save(plant, "create");
    plants.push_back(plant);
  }
  store.addPhoto(plants[0], "leaf", tinyPng(), "png", "");
  store.addPhoto(plants[1], "flower", tinyPng() + std::string(7, '\0'), "png", "");

  const fs::path output = workspace / ("TVN_X14_" + name);
  fs::create_directories(output);
  writeFile(output / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store).inspectionFingerprint();
  const LibraryCandidate copy =
      CandidateMaterialization::materializeDisposableApplicationCandidate(store, inspection, output);

  const std::string manifest = sha256Hex(stagedManifestText(kActivationCursor));
  {
    SQLite::Database db((copy.directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement state(db, "UPDATE x13_sync_state SET cursor=?, evidence_sha256=? WHERE id=1");
    state.bind(1, kActivationCursor);
    state.bind(2, manifest);
    state.exec();
    SQLite::Statement entry(db, "UPDATE plants SET common='Changed on the server' WHERE id=?");
    entry.bind(1, plants[2].id);
    entry.exec();
  }
  ActivationScene scene;
  scene.candidate =
      ReconciledCandidate{copy.directory, copy.sourceFingerprint, readGeneration(copy.directory).fingerprint,
                          manifest,       kActivationCursor,      0};
  scene.snapshot = snapshotOf({"server-a", "server-b"});
  if (writeBaseline) writeAcceptedBaseline(store.root(), kActivationCursor, manifest, scene.snapshot);
  return scene;
}

// Every entry below a folder (links not followed) with its kind, size and
// SHA-256: what a refusal must leave exactly as it was.
inline std::map<std::string, std::string> listingWithDigests(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path path = it->path();
    const std::string name = fs::relative(path, root).generic_string();
    switch (platform::kindOf(path)) {
      case platform::EntryKind::directory:
        listing[name] = "dir";
        break;
      case platform::EntryKind::file:
        listing[name] = std::to_string(fs::file_size(path)) + ":" + sha256File(path);
        break;
      default:
        listing[name] = "other";
    }
  }
  return listing;
}

}  // namespace hvl::test
