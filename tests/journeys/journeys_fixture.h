#pragma once

// Shared pieces of the journeys: one NAS stand-in that several devices (each
// its own data folder, opened as start-up opens it) sign in to, and the whole
// visible state of a library, compared as JSON.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/core/catalog.h"
#include "app/core/storage.h"
#include "app/publication/nas_library.h"
#include "app/publication/shared_presentation.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

// Everything a user sees of a library: each entry as its JSON document, and
// each photograph with its entry, category, credit, source, place in its
// category, primary mark and the digest of its bytes.
inline Json libraryState(PlantStorage& storage) {
  // By id, so two devices that hold the same give the same text.
  std::map<std::string, Json> plants, described;
  for (const Plant& plant : storage.allPlants(/*includeDeleted=*/true)) plants[plant.id] = plant.toJson();
  const std::vector<Photo> photos = storage.everyPhoto();
  std::map<std::string, PhotoPresentation> placed;
  for (const PhotoPresentation& row : storage.readPhotoPresentation(photos)) placed.emplace(row.photo_id, row);
  for (const Photo& photo : photos) {
    const PhotoPresentation& place = placed.at(photo.id());
    described[photo.id()] = Json{{"plant_id", photo.plant_id()},
                                 {"category", photo.category()},
                                 {"credit", photo.credit()},
                                 {"source", photo.source()},
                                 {"order", place.display_order},
                                 {"primary", place.is_primary},
                                 {"sha256", sha256Hex(readFile(storage.photoFile(photo)))}};
  }
  Json state = Json::object();
  state["plants"] = Json::object();
  for (auto& [id, plant] : plants) state["plants"][id] = std::move(plant);
  state["photos"] = Json::object();
  for (auto& [id, photo] : described) state["photos"][id] = std::move(photo);
  return state;
}

// Rows of the local legacy photograph review, 0 when the table is absent.
inline int64_t legacyReviewRows(PlantStorage& storage) {
  return storage._operation([&]() -> int64_t {
    SQLite::Statement table(storage.db(),
                            "SELECT 1 FROM sqlite_master WHERE type='table' AND name='x21b15_local_photo_review'");
    if (!table.executeStep()) return 0;
    return storage.db().execAndGet("SELECT COUNT(*) FROM x21b15_local_photo_review").getInt64();
  });
}

// The NAS stand-in with both sync sides over real HTTPS, one signed-in user,
// and the device currently in use (a fresh data folder each time one is made).
class JourneyNas {
 public:
  static constexpr const char* kAccessId = "access-client.journeys";
  static constexpr const char* kAccessSecret = "access-secret-journeys-0123";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long journey password";

  JourneyNas() { token = standin.startSignedIn(kAccessId, kAccessSecret, kUser, kPassword); }
  ~JourneyNas() { device.reset(); }

  // Another computer: the previous device's data folder is closed and gone
  // (one workspace lock per process), a new one starts from nothing.
  void newDevice() {
    device.reset();
    device = std::make_unique<OpenedLibrary>();
  }
  NasLibrary& nas() { return *device->nas; }
  PlantStorage& store() { return nas().storage(); }
  peers::SyncServiceState& server() { return *standin.state; }

  std::unique_ptr<RevisionSyncReadOnly> client() const {
    return std::make_unique<RevisionSyncReadOnly>(token, kAccessId, kAccessSecret,
                                                  "https://" + std::string(edition::syncHost) + "/");
  }

  // Download and apply as the panel runs them, then the shared layouts. The
  // number of photographs the staged snapshot wanted reviewed (-1: nothing staged).
  int64_t downloadAndApply(bool approveLegacy = false) {
    auto read = client();
    const auto allowed = [this] { return authorized; };
    nas().prepare([](const std::string&) {}, *read, allowed);
    int64_t legacy = -1;
    if (nas().stagedCandidate) {
      legacy = nas().stagedCandidate->legacyPhotoReviewCount;
      nas().apply(approveLegacy, allowed);
    }
    sharedPresentation(nas(), *read, allowed)->download();
    return legacy;
  }

  // A photograph another device published, with the metadata given.
  void serverPhoto(const std::string& id, const std::string& plantId, const std::string& category, int n,
                   const Json& metadata) {
    peers::SyncServiceState::Photo photo;
    photo.id = id;
    photo.plantId = plantId;
    photo.category = category;
    photo.metadata = metadata;
    server().putPhoto(photo, image(n), "other-device");
  }
  void serverPlant(const std::string& id, const std::string& latin, const std::string& common) {
    server().putPlant(peers::SyncServiceState::samplePlant(id, latin, common), "other-device");
  }
  // PNG bytes that differ by `n`.
  static std::string image(int n) { return tinyPng() + std::string(size_t(n), char('a' + n % 26)); }

  StandinFixture standin;
  std::string token;
  bool authorized = true;
  std::unique_ptr<OpenedLibrary> device;
};

}  // namespace hvl::test
