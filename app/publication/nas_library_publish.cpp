/*
 * Publishes approved entry changes and new photographs. The run compares the library with the
 * approval, queues the changes into a new outbox, binds that outbox to library, device and
 * inspection, sends one request at a time until all have receipts, and hands over to the receipt
 * check that activates the result. `busy` keeps a second run out, `outboxPending` marks a batch
 * that is not finished, and `blocked` is set by any failure once work on the outbox has begun.
 * Before that point a refusal leaves the object usable.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/archived_publication.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/folder_guard.h"
#include "app/publication/media_ledger.h"
#include "app/publication/nas_library.h"
#include "app/publication/publication_dispatcher.h"
#include "app/publication/publication_enqueue.h"
#include "app/publication/publication_identity.h"
#include "app/sync/https_transport.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_sync_readonly.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnavailable = "Authenticated TEST NAS publication unavailable";

// A new folder directly in the workspace with its marker; the name is fresh,
// so an earlier publication's folder is never reused.
fs::path createMarkedFolder(const std::string& prefix, const std::string& marker, const std::string& text) {
  const fs::path folder = platform::systemTemporaryFolder() / (prefix + newToken());
  platform::createDirectory(folder);
  platform::createExclusive(folder / marker, text);
  return folder;
}

// The outbox is built with its marker and its store under an unplaced name
// and only then moved to its own: a cut while it is built leaves no folder a
// start would have to judge, only one the disposable removal clears.
fs::path createOutbox(const std::string& fingerprint, const Json& baseline, int64_t cursor) {
  const outbox_sql::FolderKind& kind = outbox_sql::kOutboxFolder;
  const fs::path building = platform::systemTemporaryFolder() / (OutboxStore::unplacedPrefix + newToken());
  platform::createDirectory(building);
  faultPoint("publish.outbox_folder_made");
  platform::createExclusive(building / kind.markerName, kind.markerText);
  faultPoint("publish.outbox_marked");
  FileBackedOutbox::initializeFileBacked(OutboxStore(building), fingerprint, baseline, cursor);
  // Flushed before the move, so the final name does not appear ahead of the entries written inside
  // the folder.
  platform::flushDirectory(building);
  faultPoint("publish.outbox_built");
  const fs::path folder = building.parent_path() / (std::string(OutboxStore::folderPrefix) + newToken());
  // The move refuses an existing target, so it never replaces another outbox.
  platform::moveNoReplace(building, folder);
  return folder;
}

std::string approvedOrigin() {
  HvlNasConfiguration::requireNasConfiguration();
  return HvlNasConfiguration::syncOrigin();
}

// Ids of the photographs the accepted snapshot holds.
std::unordered_set<std::string> acceptedPhotoIds(const Json& snapshot) {
  // Records without a text id are passed over, so they cannot make a local photograph count as
  // accepted.
  std::unordered_set<std::string> ids;
  if (snapshot.contains("photos"))
    for (const Json& photo : snapshot["photos"])
      if (photo.is_object() && photo.contains("id") && photo["id"].is_string())
        ids.insert(photo["id"].get<std::string>());
  return ids;
}

struct EntryState {
  std::string latin;
  bool deleted = false;
  bool published = false;
};

// Latin name, deleted flag and whether the server holds a revision, by entry id.
std::unordered_map<std::string, EntryState> entryStates(PlantStorage& storage) {
  return storage._operation([&] {
    std::unordered_map<std::string, EntryState> states;
    SQLite::Statement plants(storage.db(), "SELECT id, latin, deleted FROM plants");
    while (plants.executeStep()) {
      EntryState& state = states[plants.getColumn(0).getString()];
      state.latin = plants.getColumn(1).getString();
      state.deleted = plants.getColumn(2).getInt64() == 1;
    }
    SQLite::Statement revisions(storage.db(), "SELECT plant_id FROM x13_server_revisions");
    while (revisions.executeStep()) {
      // Looked up with find, because indexing would add a nameless entry for a revision whose
      // plant row is gone.
      const auto found = states.find(revisions.getColumn(0).getString());
      if (found != states.end()) found->second.published = true;
    }
    return states;
  });
}

}  // namespace

std::vector<PhotoMapping> NasLibrary::newPhotographs(const LibraryInspection& inspection) const {
  const std::unordered_set<std::string> accepted = acceptedPhotoIds(acceptedSnapshot);
  const auto entries = entryStates(storage());
  std::vector<PhotoMapping> added;
  for (const PhotoMapping& mapping : inspection.photoMappings()) {
    if (accepted.contains(mapping.id)) continue;
    // A deleted entry's photographs the server never had go nowhere.
    const auto entry = entries.find(mapping.plantId);
    // A photograph whose entry is not in the table at all is still listed; only a known, deleted
    // entry drops it.
    if (entry != entries.end() && entry->second.deleted) continue;
    added.push_back(mapping);
  }
  return added;
}

Json NasLibrary::changedEntryList(const LibraryInspection& inspection) const {
  const auto entries = entryStates(storage());
  Json list = Json::array();
  // The order is kept because the list is later compared as JSON text: the same names in another
  // order count as a different approval.
  for (const std::string& id : inspection.changedPlantIds()) {
    const auto entry = entries.find(id);
    if (entry == entries.end()) {
      list.push_back(id);
      continue;
    }
    // A tombstone the server never saw is not published.
    if (entry->second.deleted && !entry->second.published) continue;
    list.push_back(entry->second.latin);
  }
  return list;
}

// Checks come in two groups. Those before `busy` is claimed only read and simply refuse; those
// after it run inside the try block, whose handler decides whether the failure also blocks the
// object.
std::string NasLibrary::publishTestPlants(const std::string& approvedInspectionFingerprint,
                                          const std::set<std::string>& approvedPhotoIds,
                                          const Json& approvedChangedEntries, const Progress& progress,
                                          RevisionSyncReadOnly& client, const Authorized& authorized) {
  need(cursor > 0 && !stagedCandidate && !busy && !blocked && authorized && authorized() &&
           client.endpoint() == approvedOrigin(),
       kUnavailable);
  const Progress report = progress ? progress : Progress([](const std::string&) {});
  PlantStorage& store = storage();
  const fs::path library = store.root();

  // Every inspection of this run shares one hash cache, every use of the
  // outbox one cache of verified values, and every snapshot validation one
  // memo; all are dropped at its end.
  InspectionCache hashes;
  InspectionCache::Scope hashScope(hashes);
  OutboxRunCache batches;
  OutboxRunCache::Scope batchScope(batches);
  PublicationSnapshot::ValidationMemo validations;
  PublicationSnapshot::ValidationMemo::Scope validationScope(validations);

  // The baseline's fingerprint is made beside the first inspection, on the
  // run's memo (which nothing else uses meanwhile), and taken where the
  // publication needs it, with its failure there if it has one.
  const Json baseline = acceptedSnapshot;
  std::string baselineFingerprint;
  std::exception_ptr fingerprintFailure;
  // Declared after the baseline, the memo and both results, so it is destroyed before them. Its
  // destructor joins, so a throw further down cannot leave the thread writing into variables that
  // are gone.
  std::optional<std::jthread> fingerprinting;
  try {
    fingerprinting.emplace([&] {
      // An exception leaving a thread's function would end the process, so it is stored and thrown
      // again where the fingerprint is asked for.
      try {
        PublicationSnapshot::ValidationMemo::Scope memo(validations);
        baselineFingerprint = PublicationSnapshot::fileBackedSnapshotFingerprint(baseline);
      } catch (...) {
        fingerprintFailure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // Made where it is needed instead.
  }
  const auto fingerprintOfBaseline = [&] {
    // Without a thread the fingerprint is computed here. Otherwise the join comes first, since the
    // string and the stored failure may be read only after the thread has ended.
    if (!fingerprinting) return PublicationSnapshot::fileBackedSnapshotFingerprint(baseline);
    fingerprinting->join();
    fingerprinting.reset();
    if (fingerprintFailure) std::rethrow_exception(fingerprintFailure);
    return baselineFingerprint;
  };

  const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store);
  // Either photographs or entries are enough, but an approval of nothing is refused.
  const bool approvedSomething =
      !approvedPhotoIds.empty() || (approvedChangedEntries.is_array() && !approvedChangedEntries.empty());
  need(approvedSomething && inspection.inspectionFingerprint() == approvedInspectionFingerprint,
       "Local plant changes differ from approved review");

  const std::vector<PhotoMapping> added = newPhotographs(inspection);
  // Equal counts and every new id being approved make the two sets the same. Three new photographs
  // against two approved fail on the count; two against two with one other id fail on membership.
  bool additionsMatch = added.size() == approvedPhotoIds.size();
  for (const PhotoMapping& mapping : added) additionsMatch = additionsMatch && approvedPhotoIds.contains(mapping.id);
  std::unordered_map<std::string, const PhotoMapping*> local;
  for (const PhotoMapping& mapping : inspection.photoMappings()) local.emplace(mapping.id, &mapping);
  const Json& acceptedPhotos = acceptedSnapshot["photos"];
  // An accepted photograph that is missing locally is a deletion, which goes through the
  // photograph mutations and not through this path.
  for (const Json& photo : acceptedPhotos)
    additionsMatch = additionsMatch && local.contains(photo.value("id", std::string()));
  need(additionsMatch, "Approved photograph additions differ; existing photos cannot be removed.");

  // The lookup cannot miss, because the check above has found every accepted id among the local
  // ones. A record without a size reads as -1 and so differs from a real file's size.
  for (const Json& photo : acceptedPhotos) {
    const PhotoMapping& mapping = *local.at(photo["id"].get<std::string>());
    need(photo.value("sha256", std::string()) == mapping.sha256 && photo.value("bytes", int64_t(-1)) == mapping.bytes &&
             photo.value("plant_id", std::string()) == mapping.plantId &&
             photo.value("category", std::string()) == mapping.category,
         "Existing photograph replacement requires separate review.");
  }

  // This exchange claims the run; the earlier test of `busy` could be passed by two callers at
  // once. From here every way out has to clear the flag.
  need(!busy.exchange(true), kUnavailable);
  std::unique_ptr<MediaLedger> ledger;
  bool outboxCreated = false;
  try {
    client.verifyHealth();
    const SyncStatus status = client.status();
    // Publishing builds on the accepted snapshot, so the server must still stand at exactly this
    // cursor. Nothing has been created yet, so a refusal here does not block the object.
    need(authorized() && status.latestEventId == cursor,
         "TEST NAS changed. Download and review the latest snapshot first.");

    const int64_t baselineCursor = cursor;
    const std::string fingerprint = fingerprintOfBaseline();
    // Set before the folder is made, so a failure halfway through building the outbox blocks as
    // well.
    outboxCreated = true;
    OutboxStore outbox(createOutbox(fingerprint, baseline, baselineCursor));
    faultPoint("publish.outbox_initialized");

    ledger = MediaLedger::open(createMarkedFolder(std::string(MediaLedger::folderPrefix) + "X21B12_",
                                                  MediaLedger::markerName, MediaLedger::markerText));
    faultPoint("publish.ledger_opened");

    report("Preparing verified plant publication...");
    // The outbox is filled against the baseline and cursor fixed above, and the ledger is passed
    // along with it. Nothing goes out yet: the dispatcher is made only after the checks and the
    // binding that follow.
    const QueuedPublication queued = PublicationEnqueue::queueDisposableStreamingPublication(
        store, fingerprint, baseline, baselineCursor, *ledger, outbox, true,
        std::vector<std::string>(approvedPhotoIds.begin(), approvedPhotoIds.end()));
    // From here the outbox holds a pending batch: library writes wait for
    // its end (or for the recovery of a later start).
    outboxPending = true;
    need(queued.photographCount == int64_t(approvedPhotoIds.size()), "Queued photographs differ from approval");
    faultPoint("publish.queued");

    // Queueing takes time, so the library is inspected again and both the list of entries and the
    // fingerprint are compared with the approval before anything is sent.
    const LibraryInspection again = LibrarySyncRecord::inspectDisposableSyncLibrary(store);
    need(jsonText(changedEntryList(again)) == jsonText(approvedChangedEntries) &&
             again.inspectionFingerprint() == approvedInspectionFingerprint,
         "Approved plant changes differ");

    // Ties the batch to this library, device and inspection. It must come before the first
    // request, because the loop below and the receipt check both require this identity.
    PublicationIdentity::bindPending(outbox, library, PublicationIdentity::pendingBatchFingerprint(outbox),
                                     store.deviceId(), approvedInspectionFingerprint);
    faultPoint("publish.bound");

    PublicationDispatcher dispatcher = PublicationDispatcher::authenticatedTest(
        outbox, HttpsTransport::https(approvedOrigin(), client.transportHeaders(), authorized));

    report("Publishing approved plant records to TEST NAS...");
    // The loop's opens of the outbox share one connection while the store
    // stays as the last one left it.
    std::optional<OutboxRunCache::KeepConnections> keepConnection(std::in_place, batches);
    // Ends only when all operations have their receipts. A turn in which the dispatcher does not
    // succeed throws, so the loop cannot spin without progress.
    while (!ArchivedPublication::archivedOperationsComplete(outbox)) {
      need(authorized(), "Publication authorization expired");
      // Repeated before each request: an edit made between two requests changes the inspection's
      // fingerprint and stops the next one.
      store._operation([&] {
        const LibraryInspection current = LibrarySyncRecord::inspectDisposableSyncLibrary(store);
        PublicationIdentity::requireBoundIdentity(outbox, library, store.deviceId(), current.inspectionFingerprint());
      });
      need(dispatcher.runOne(), "Publication did not complete");
      faultPoint("publish.request_sent");
    }
    // The shared connection is given up before the receipt check hands the outbox on to the
    // activation.
    keepConnection.reset();
    faultPoint("publish.receipted");

    const int64_t published = _finalizeReceiptedPublication(approvedPhotoIds, outbox, report, client, authorized);
    // Cleared only after the receipt check has returned. On a failure it stays set, and library
    // writes stay refused.
    outboxPending = false;
    ledger->close();
    busy = false;
    return "PASS: Authenticated TEST NAS plant publication acknowledged. Cursor " + std::to_string(published) +
           ". Existing photographs preserved.";
  } catch (...) {
    // With an outbox begun, the server may hold part of the batch, so no further publication may
    // start from this object.
    if (outboxCreated) {
      blocked = true;
      faultPoint("publish.blocked");
    }
    // A failure to close is dropped, so the caller gets the exception that ended the run.
    if (ledger) {
      try {
        ledger->close();
      } catch (...) {
      }
    }
    // Cleared after `blocked` is set, so a thread that finds the object idle already sees that it
    // is blocked.
    busy = false;
    throw;
  }
}

}  // namespace hvl
