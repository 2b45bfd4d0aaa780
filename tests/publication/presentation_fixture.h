#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/plant.h"
#include "app/core/storage.h"
#include "app/publication/photo_presentation_sync.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

inline const std::string kLayoutAccessId = "access-client.layouts";
inline const std::string kLayoutAccessSecret = "access-secret-layouts-0123";

// The NAS stand-in with the sync write side over real HTTPS, signed in.
struct PresentationNas : StandinFixture {
  std::string token;

  PresentationNas() {
    peers::AuthConfig config;
    config.accessClientId = kLayoutAccessId;
    config.accessClientSecret = kLayoutAccessSecret;
    // Login and sync-write support are added before start(), and the token is fetched last because
    // signing in needs the running server.
    addAuth(config).addAccount("grower", "a long layout password");
    addSyncWrite();
    start();
    token = standinLogin("grower", "a long layout password", kLayoutAccessId, kLayoutAccessSecret);
  }

  static std::string origin() { return "https://" + std::string(edition::syncHost) + "/"; }

  std::unique_ptr<PhotoPresentationSync> sync(
      PlantStorage& storage, std::function<bool()> authorized = [] { return true; }) const {
    RevisionSyncReadOnly client(token, kLayoutAccessId, kLayoutAccessSecret, origin());
    return PhotoPresentationSync::shared(storage, client, std::move(authorized));
  }

  // The entry and its photographs as the server holds them (same ids).
  void mirror(PlantStorage& storage, const Plant& plant) const {
    state->publishPlant(peers::SyncServiceState::samplePlant(plant.id, "Acer rubrum", "Red maple"), "grower");
    for (const auto& photo : storage.photos(plant.id)) {
      peers::SyncServiceState::Photo copy;
      copy.id = photo.id();
      copy.plantId = plant.id;
      copy.category = photo.category();
      copy.metadata = Json{{"credit", "A. Grower"}};
      // The id appended to the image gives every server photograph its own bytes, while the seeded
      // local files share the same tinyPng() content.
      state->putPhoto(copy, tinyPng() + photo.id(), "grower");
    }
  }

  void putLayout(const std::string& plantId, const std::string& category, int64_t revision,
                 const std::vector<std::string>& ids, const std::string& primary) const {
    state->putLayout({plantId, category, revision, ids, primary});
  }
};

// One entry with three leaf and two whole photographs (real files), named by
// their place: ids[category][n].
struct PresentationLibrary {
  Plant plant;
  std::map<std::string, std::vector<std::string>> ids;

  static PresentationLibrary seed(PlantStorage& storage) {
    PresentationLibrary library;
    library.plant = Plant::empty("presentation-entry", storage.deviceId());
    library.plant.latin = "Acer rubrum";
    storage.save(library.plant, "create");
    for (const auto& [category, count] : std::vector<std::pair<std::string, int>>{{"leaf", 3}, {"whole", 2}})
      for (int n = 0; n < count; ++n)
        library.ids[category].push_back(storage.addPhoto(library.plant, category, tinyPng(), "png", "").id());
    return library;
  }

  // Has to match the keys of localLayouts(), the conflict keys and group_id in the baseline table,
  // for example "presentation-entry|leaf".
  std::string key(const std::string& category) const { return plant.id + "|" + category; }

  // Local order by photo positions, the first one primary unless given.
  void arrange(PlantStorage& storage, const std::string& category, const std::vector<int>& order,
               std::optional<int> primary = std::nullopt) const {
    auto placed = pick(category, order);
    storage.reorderPhotos(plant.id, category, placed);
    // The primary is a creation position, not a place in the new order: {2, 0, 1} with primary 1
    // marks the photograph standing last. Without a primary, photograph 2 is taken, so the order
    // must not be empty.
    storage.setPrimaryPhoto(plant.id, category, primary ? ids.at(category)[*primary] : placed.front());
  }

  std::vector<std::string> pick(const std::string& category, const std::vector<int>& order) const {
    std::vector<std::string> out;
    // An unknown category throws through at(), but the position is unchecked and must be below the
    // seeded count: 3 for leaf, 2 for whole.
    for (int n : order) out.push_back(ids.at(category)[n]);
    return out;
  }
};

}  // namespace hvl::test
