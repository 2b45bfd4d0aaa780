#pragma once

// A persistent library synchronised with the NAS stand-in (read and write
// sides over real HTTPS), with a local change published through a real outbox
// the way a publication builds one: initialized on the accepted snapshot,
// queued from the library, bound to the library, and sent request by request.
// What the opener finds at the next start and the recovery finishes.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/storage.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/archived_publication.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/media_ledger.h"
#include "app/publication/nas_library.h"
#include "app/publication/outbox_store.h"
#include "app/publication/publication_dispatcher.h"
#include "app/publication/publication_enqueue.h"
#include "app/publication/publication_identity.h"
#include "app/sync/https_transport.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_sync_readonly.h"
#include "edition_constants.h"
#include "tests/support/opened_library.h"
#include "tests/support/standin_fixture.h"
#include "tests/support/standin_login.h"

namespace hvl::test {

class ReceiptedScene {
 public:
  static constexpr const char* kAccessId = "access-client.recovery";
  static constexpr const char* kAccessSecret = "access-secret-recovery-0123";
  static constexpr const char* kUser = "grower";
  static constexpr const char* kPassword = "a long recovery password";

  // The library at the server's first cursor, holding "s-keep".
  ReceiptedScene() {
    token = standin.startSignedIn(kAccessId, kAccessSecret, kUser, kPassword);
    serverPlant("s-keep", "Acer rubrum", "Red maple");
    download();
  }

  static std::string origin() { return "https://" + std::string(edition::syncHost) + "/"; }
  NasLibrary& nas() { return *lib->nas; }
  PlantStorage& store() { return lib->nas->storage(); }
  std::filesystem::path workspace() const { return lib->ws.workspace(); }
  std::unique_ptr<RevisionSyncReadOnly> client() const {
    return std::make_unique<RevisionSyncReadOnly>(token, kAccessId, kAccessSecret, origin());
  }

  void serverPlant(const std::string& id, const std::string& latin, const std::string& common) {
    standin.state->putPlant(peers::SyncServiceState::samplePlant(id, latin, common), "other-device");
  }
  // Prepare and apply of the server's current state.
  void download() {
    auto reader = client();
    nas().prepare([](const std::string&) {}, *reader, [] { return true; });
    nas().apply(false, [] { return true; });
  }
  // A new local entry, written through the store.
  Plant localEntry(const std::string& latin, const std::string& common) {
    Plant plant = Plant::empty(newToken(), store().deviceId());
    plant.latin = latin;
    plant.common = common;
    store().save(plant, "create");
    return plant;
  }

  // An outbox initialized on the accepted snapshot, with the library's
  // changes queued (and its archived publication begun) when `queue`, and
  // bound to the library when `bind`. Nothing is sent.
  OutboxStore makeOutbox(bool queue = true, bool bind = true) {
    const std::filesystem::path folder = workspace() / ("TVN_X10B_X21B12_" + newToken());
    platform::createDirectory(folder);
    platform::createExclusive(folder / "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
    OutboxStore outbox(folder);
    const std::string fingerprint = PublicationSnapshot::fileBackedSnapshotFingerprint(nas().acceptedSnapshot);
    FileBackedOutbox::initializeFileBacked(outbox, fingerprint, nas().acceptedSnapshot, nas().cursor);
    if (!queue) return outbox;
    const std::filesystem::path ledgerFolder = workspace() / ("TVN_X18B_X21B12_" + newToken());
    platform::createDirectory(ledgerFolder);
    platform::createExclusive(ledgerFolder / "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1");
    auto ledger = MediaLedger::open(ledgerFolder);
    PublicationEnqueue::queueDisposableStreamingPublication(store(), fingerprint, nas().acceptedSnapshot, nas().cursor,
                                                            *ledger, outbox, true, {});
    ledger->close();
    if (bind)
      PublicationIdentity::bindPending(
          outbox, store().root(), PublicationIdentity::pendingBatchFingerprint(outbox), store().deviceId(),
          LibrarySyncRecord::inspectDisposableSyncLibrary(store()).inspectionFingerprint());
    return outbox;
  }
  // Sends at most `requests` requests (all when negative); the number sent.
  int send(const OutboxStore& outbox, int requests = -1) {
    auto dispatcher = PublicationDispatcher::authenticatedTest(outbox, transport());
    int sent = 0;
    while ((requests < 0 || sent < requests) && dispatcher.runOne()) ++sent;
    return sent;
  }
  HttpsTransport transport() const {
    return HttpsTransport::https(origin(),
                                 {{"Authorization", "Bearer " + token},
                                  {"CF-Access-Client-Id", kAccessId},
                                  {"CF-Access-Client-Secret", kAccessSecret}},
                                 [] { return true; });
  }

  // A fresh start of the program on the same workspace.
  void stop() {
    lib->nas.reset();
    NasLibrary::releaseWorkspaceLockForTesting();
  }
  void restart() {
    stop();
    lib->nas = NasLibrary::openPersistent();
  }

  // Publication writes the server saw, as "METHOD path".
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : standin.server->requests())
      if (r.method != "GET" && (r.path.rfind("/sync/v1/plants/", 0) == 0 || r.path.rfind("/sync/v1/photo-", 0) == 0))
        out.push_back(r.method + " " + r.path);
    return out;
  }

  StandinFixture standin;
  std::string token;
  std::unique_ptr<OpenedLibrary> lib = std::make_unique<OpenedLibrary>();
};

}  // namespace hvl::test
