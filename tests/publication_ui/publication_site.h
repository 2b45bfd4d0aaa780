#pragma once

// The NAS stand-in (read and write sides over real HTTPS, one account) and a
// persistent library opened as start-up opens it, synced once: where the
// panel's publication starts from.

#include <memory>
#include <string>
#include <vector>

#include "app/core/storage.h"
#include "app/publication/photo_presentation_sync.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

class PublicationSite {
 public:
  static constexpr const char* kAccessId = "access-client.panel";
  static constexpr const char* kAccessSecret = "access-secret-panel-0123";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long publication password";
  // The entry the server holds and the library accepted, with two leaf photographs.
  static constexpr const char* kMaple = "s-maple";

  PublicationSite() { token = standin.startSignedIn(kAccessId, kAccessSecret, kUser, kPassword); }

  static std::string origin() { return "https://" + std::string(edition::syncHost) + "/"; }
  std::shared_ptr<RevisionSyncReadOnly> client() const {
    return std::make_shared<RevisionSyncReadOnly>(token, kAccessId, kAccessSecret, origin());
  }

  NasLibrary& nas() { return *lib->nas; }
  PlantStorage& store() { return lib->nas->storage(); }
  peers::SyncServiceState& server() { return *standin.state; }

  // The server's entry and photographs, downloaded and applied: cursor >= 1.
  // A legacy photograph has no metadata: the library keeps it for local
  // viewing, and every later download asks for that approval again.
  void syncFirstState(bool withLegacyPhoto = false) {
    server().putPlant(peers::SyncServiceState::samplePlant(kMaple, "Acer rubrum", "Red maple"), "other-device");
    for (const char* id : {"p-leaf-1", "p-leaf-2"}) {
      peers::SyncServiceState::Photo photo;
      photo.id = id;
      photo.plantId = kMaple;
      photo.category = "leaf";
      photo.metadata = Json{{"credit", "A. Grower"}, {"source", "own photograph"}, {"updated_at", 1700000000000000}};
      server().putPhoto(photo, tinyPng() + id, "other-device");
    }
    if (withLegacyPhoto) {
      peers::SyncServiceState::Photo legacy;
      legacy.id = "p-legacy";
      legacy.plantId = kMaple;
      legacy.category = "whole";
      server().putPhoto(legacy, tinyPng() + "legacy", "other-device");
    }
    auto reader = client();
    nas().prepare([](const std::string&) {}, *reader, [] { return true; });
    nas().apply(withLegacyPhoto, [] { return true; });
  }

  void serverLayout(const std::vector<std::string>& ids, const std::string& primary, int64_t revision = 1) {
    server().putLayout({kMaple, "leaf", revision, ids, primary});
  }
  // Local order and primary of the maple's leaf photographs.
  void localLayout(const std::vector<std::string>& ids, const std::string& primary) {
    store().reorderPhotos(kMaple, "leaf", ids);
    store().setPrimaryPhoto(kMaple, "leaf", primary);
  }
  // Records local and server as agreed (what a review does for equal layouts).
  void acceptLayouts() {
    auto reader = client();
    PhotoPresentationSync::shared(store(), *reader, [] { return true; })->review();
  }

  StandinFixture standin;
  std::string token;
  std::unique_ptr<OpenedLibrary> lib = std::make_unique<OpenedLibrary>();
};

}  // namespace hvl::test
