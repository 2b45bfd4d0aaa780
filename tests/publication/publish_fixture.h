#pragma once

// A persistent library opened as start-up opens it, synchronised once with
// the NAS stand-in (read and write side, real HTTPS), with local changes on
// top and the approval the review panel would give for them. Shared by the
// publication tests, the crash rows of a publication and its benchmark.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/text.h"
#include "app/core/storage.h"
#include "app/platform/fs.h"
#include "app/publication/nas_library.h"
#include "app/publication/outbox_store.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/library_fixture.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

// What the review panel approved: the inspection, new photographs and changed entries.
struct PublishApproval {
  std::string inspection;
  std::set<std::string> photos;
  Json entries = Json::array();
};

class PublishSite {
 public:
  static constexpr const char* kAccessId = "access-client.hvl";
  static constexpr const char* kAccessSecret = "access-secret-0123456789";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long test password";

  PublishSite() {
    peers::AuthConfig config;
    config.accessClientId = kAccessId;
    config.accessClientSecret = kAccessSecret;
    standin.addAuth(config).addAccount(kUser, kPassword);
    standin.addSyncWrite();
    port = standin.start();
    token = standinLogin(kUser, kPassword, kAccessId, kAccessSecret);
  }

  NasLibrary& nas() { return *lib->nas; }
  PlantStorage& store() { return lib->nas->storage(); }
  peers::SyncServiceState& server() { return *standin.state; }
  std::filesystem::path workspace() const { return lib->ws.workspace(); }
  std::filesystem::path library() const { return lib->ws.library(); }
  // Changes an entry's common name in the database file itself, around the
  // store and its write gate (what another program could do).
  void editAroundTheStore(const std::string& id, const std::string& common) const {
    SQLite::Database db((library() / "plants.sqlite").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE plants SET common=? WHERE id=?");
    update.bind(1, common);
    update.bind(2, id);
    update.exec();
  }

  // Rewrites every occurrence of a text in the database file in place, with
  // the same length, keeping its header (and so SQLite's change counter) and
  // its modification time: only its change time moves.
  void rewriteAroundTheStore(const std::string& from, const std::string& to) const {
    const std::filesystem::path file = library() / "plants.sqlite";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = platform::readFile(file);
    size_t replaced = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++replaced)
      bytes.replace(at, from.size(), to);
    ASSERT_GT(replaced, 0u);
    {
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  static std::string origin() { return "https://" + std::string(edition::syncHost) + "/"; }
  std::unique_ptr<RevisionSyncReadOnly> client(const std::string& endpoint = origin()) const {
    return std::make_unique<RevisionSyncReadOnly>(token, kAccessId, kAccessSecret, endpoint);
  }

  void download() {
    auto read = client();
    nas().prepare([](const std::string&) {}, *read, [this] { return authorized; });
    nas().apply(false, [this] { return authorized; });
  }
  // The server's first state, downloaded: two entries, one with a photograph.
  void syncFirstState() {
    serverPlant("s-keep", "Acer rubrum", "Red maple");
    serverPlant("s-change", "Quercus alba", "White oak");
    serverPhoto("p-keep", "s-keep", "leaf", image(1));
    download();
  }
  // Local changes on top: one entry edited, one new entry with a new photograph.
  std::string changeLocally() {
    Plant changed = *store().byId("s-change");
    changed.common = "Changed here";
    store().save(changed, "update");
    Plant added = Plant::empty("l-new", store().deviceId());
    added.latin = "Asimina triloba";
    added.common = "Pawpaw";
    store().save(added, "create");
    return store().addPhoto(added, "flower", image(7), "png", "A. Grower", "own photograph").id();
  }

  // What the panel would approve for the library as it is now.
  PublishApproval approval() {
    const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store());
    PublishApproval approved;
    approved.inspection = inspection.inspectionFingerprint();
    for (const PhotoMapping& photo : nas().newPhotographs(inspection)) approved.photos.insert(photo.id);
    approved.entries = nas().changedEntryList(inspection);
    return approved;
  }
  std::string publish(const PublishApproval& approved) {
    auto read = client();
    return nas().publishTestPlants(
        approved.inspection, approved.photos, approved.entries,
        [this](const std::string& text) { progress.push_back(text); }, *read, [this] { return authorized; });
  }

  // A fresh start of the program on the same workspace.
  void restart() {
    lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
    lib->nas = NasLibrary::openPersistent();
  }

  // Outbox folders of the workspace.
  std::vector<OutboxStore> outboxes() const {
    std::vector<OutboxStore> found;
    for (const std::string& name : platform::listNames(workspace()))
      if (text::startsWith(name, OutboxStore::folderPrefix)) found.emplace_back(workspace() / name);
    return found;
  }
  std::vector<std::string> namesWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& name : platform::listNames(workspace()))
      if (text::startsWith(name, prefix)) found.push_back(name);
    return found;
  }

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
  int port = 0;
  std::string token;
  bool authorized = true;
  std::vector<std::string> progress;
  std::unique_ptr<OpenedLibrary> lib = std::make_unique<OpenedLibrary>();
};

}  // namespace hvl::test
