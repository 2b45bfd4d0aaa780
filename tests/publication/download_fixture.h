#pragma once

// A persistent library opened as start-up opens it and the NAS stand-in over
// real HTTPS with one account: what a download and apply start from. Shared
// by the download tests and the crash rows of apply.

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/storage.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

class DownloadSite {
 public:
  static constexpr const char* kAccessId = "access-client.hvl";
  static constexpr const char* kAccessSecret = "access-secret-0123456789";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long test password";

  DownloadSite() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    standin.addAuth(config).addAccount(kUser, kPassword);
    standin.addSync();
    standin.start();
    token = standinLogin(kUser, kPassword, kAccessId, kAccessSecret);
  }

  NasLibrary& nas() { return *lib->nas; }
  PlantStorage& store() { return lib->nas->storage(); }
  peers::SyncServiceState& server() { return *standin.state; }
  std::filesystem::path workspace() const { return lib->ws.workspace(); }
  std::filesystem::path library() const { return lib->ws.library(); }

  std::string prepare() {
    RevisionSyncReadOnly client(token, kAccessId, kAccessSecret, "https://" + std::string(edition::syncHost) + "/");
    return nas().prepare([](const std::string&) {}, client, [this] { return authorized; });
  }
  std::string apply(bool approveLegacy = false) {
    return nas().apply(approveLegacy, [this] { return authorized; });
  }
  // A fresh start of the program on the same workspace.
  void restart() {
    lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
    lib->nas = NasLibrary::openPersistent();
  }

  // Server-side changes, as other devices publish them.
  void serverPlant(const std::string& id, const std::string& latin, const std::string& common) {
    server().putPlant(peers::SyncServiceState::samplePlant(id, latin, common), "other-device");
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
  // PNG bytes that differ by `n`.
  static std::string image(int n) { return tinyPng() + std::string(size_t(n), char('a' + n % 26)); }

  StandinFixture standin;
  std::string token;
  bool authorized = true;
  std::unique_ptr<OpenedLibrary> lib = std::make_unique<OpenedLibrary>();
};

}  // namespace hvl::test
