/*
 * Publishes locally approved plant changes and new photographs to the server. publishTestPlants
 * inspects the library, compares it with what was approved and with the accepted snapshot, then
 * queues everything in a fresh outbox and sends it one request at a time. newPhotographs and
 * changedEntryList work out what counts as a change, both from the entry states read from the
 * database. The order is fixed: approval checks, claiming busy, server status, queueing, a second
 * inspection, binding, sending, finalizing. A failure after the outbox folder exists sets blocked.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x18_file_backed_outbox.h"
#include "app/publication/x18b3_application_streaming.h"
#include "app/publication/x18b_streaming_media.h"
#include "app/publication/x21b15_nas_download.h"
#include "app/publication/x21b7_durable_identity.h"
#include "app/publication/x21b_publication_dispatcher.h"
#include "app/sync/r19_k3_x10a_publication.h"
#include "app/sync/r19_x21b4_https_transport.h"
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

// The configuration is demanded before the origin is read, so a caller gets either the configured
// origin or an exception.
std::string approvedOrigin() {
  HvlNasConfiguration::requireNasConfiguration();
  return HvlNasConfiguration::syncOrigin();
}

// Ids of the photographs the accepted snapshot holds.
std::unordered_set<std::string> acceptedPhotoIds(const Json& snapshot) {
  // A photo without a string id is passed over, and a snapshot without a photos member gives an
  // empty set, which makes every local photograph look new.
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
      // The index operator creates the state on first sight, so each row of plants ends up with
      // one entry.
      EntryState& state = states[plants.getColumn(0).getString()];
      state.latin = plants.getColumn(1).getString();
      state.deleted = plants.getColumn(2).getInt64() == 1;
    }
    SQLite::Statement revisions(storage.db(), "SELECT plant_id FROM x13_server_revisions");
    while (revisions.executeStep()) {
      const auto found = states.find(revisions.getColumn(0).getString());
      // A revision whose entry is no longer in plants is ignored, so the map holds only ids that
      // plants lists.
      if (found != states.end()) found->second.published = true;
    }
    return states;
  });
}

}  // namespace

std::vector<X13PhotoMapping> X21B15NasDownload::newPhotographs(const X13LibraryInspection& inspection) const {
  // Takes the local mappings, minus the accepted ids, minus those of deleted entries. With a
  // accepted, b on a deleted entry and c on a live one, only c is returned. Inspection order is
  // kept.
  const std::unordered_set<std::string> accepted = acceptedPhotoIds(acceptedSnapshot);
  const auto entries = entryStates(storage());
  std::vector<X13PhotoMapping> added;
  for (const X13PhotoMapping& mapping : inspection.photoMappings()) {
    if (accepted.contains(mapping.id)) continue;
    // A deleted entry's photographs the server never had go nowhere.
    const auto entry = entries.find(mapping.plantId);
    // A mapping whose entry is not in the database is kept as new; only a known deleted entry
    // drops it.
    if (entry != entries.end() && entry->second.deleted) continue;
    added.push_back(mapping);
  }
  return added;
}

Json X21B15NasDownload::changedEntryList(const X13LibraryInspection& inspection) const {
  // The result mixes two kinds of text: the Latin name for entries found in the database, and the
  // bare id for the others. It keeps the order of changedPlantIds, which matters because
  // publishTestPlants compares the list as text.
  const auto entries = entryStates(storage());
  Json list = Json::array();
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

std::string X21B15NasDownload::publishTestPlants(const std::string& approvedInspectionFingerprint,
                                                 const std::set<std::string>& approvedPhotoIds,
                                                 const Json& approvedChangedEntries, const Progress& progress,
                                                 RevisionSyncReadOnly& client, const Authorized& authorized) {
  // Everything here is tested before any work: a snapshot must have been accepted (cursor above
  // 0), no candidate may be staged, no run may be active or blocked, and the client must point at
  // the configured origin.
  need(cursor > 0 && !stagedCandidate && !busy && !blocked && authorized && authorized() &&
           client.endpoint() == approvedOrigin(),
       kUnavailable);
  // An empty callback is replaced by one that does nothing, so later steps can report without
  // testing it.
  const Progress report = progress ? progress : Progress([](const std::string&) {});
  PlantStorage& store = storage();
  const fs::path library = store.root();

  // Every inspection of this run shares one hash cache, dropped at its end.
  X13InspectionCache hashes;
  X13InspectionCache::Scope hashScope(hashes);

  const X13LibraryInspection inspection = X13ApplicationSync::inspectDisposableSyncLibrary(store);
  // Either kind of approval is enough. A value of approvedChangedEntries that is not an array
  // counts as no approved entries.
  const bool approvedSomething =
      !approvedPhotoIds.empty() || (approvedChangedEntries.is_array() && !approvedChangedEntries.empty());
  need(approvedSomething && inspection.inspectionFingerprint() == approvedInspectionFingerprint,
       "Local plant changes differ from approved review");

  const std::vector<X13PhotoMapping> added = newPhotographs(inspection);
  // Equal sizes plus membership of every new photograph make the two sets equal. For approved p1
  // and p2, a library with only p1 fails on size, and one with p1 and p3 fails on membership.
  bool additionsMatch = added.size() == approvedPhotoIds.size();
  for (const X13PhotoMapping& mapping : added) additionsMatch = additionsMatch && approvedPhotoIds.contains(mapping.id);
  std::unordered_map<std::string, const X13PhotoMapping*> local;
  for (const X13PhotoMapping& mapping : inspection.photoMappings()) local.emplace(mapping.id, &mapping);
  const Json& acceptedPhotos = acceptedSnapshot["photos"];
  // Each accepted photograph must still exist locally, since this publication can add photographs
  // but not remove them.
  for (const Json& photo : acceptedPhotos)
    additionsMatch = additionsMatch && local.contains(photo.value("id", std::string()));
  need(additionsMatch, "Approved photograph additions differ; existing photos cannot be removed.");

  // An accepted photograph must be unchanged in content hash, size, owner and category. A missing
  // bytes member reads as -1, which no real file size equals. The check above has already found
  // each id, so the lookup succeeds.
  for (const Json& photo : acceptedPhotos) {
    const X13PhotoMapping& mapping = *local.at(photo["id"].get<std::string>());
    need(photo.value("sha256", std::string()) == mapping.sha256 && photo.value("bytes", int64_t(-1)) == mapping.bytes &&
             photo.value("plant_id", std::string()) == mapping.plantId &&
             photo.value("category", std::string()) == mapping.category,
         "Existing photograph replacement requires separate review.");
  }

  // The exchange claims the flag in one step, so of two callers that both passed the first busy
  // test only one goes on. It stands outside the try block because the loser must not clear the
  // winner's flag.
  need(!busy.exchange(true), kUnavailable);
  // Declared outside the try block so that the handler can still close it.
  std::unique_ptr<X18BStreamingMedia> ledger;
  bool outboxCreated = false;
  try {
    client.verifyHealth();
    // The server's latest event must be the one the accepted snapshot ends at. With cursor 40 and
    // a server at 41, someone else has published and the baseline is out of date.
    const SyncStatus status = client.status();
    need(authorized() && status.latestEventId == cursor,
         "TEST NAS changed. Download and review the latest snapshot first.");

    // Fingerprint, outbox and queue all work from this one copy and its cursor, so they agree on
    // the baseline.
    const Json baseline = acceptedSnapshot;
    const int64_t baselineCursor = cursor;
    const fs::path outboxFolder = createMarkedFolder(X10BPersistentPublication::folderPrefix,
                                                     "X10B_DISPOSABLE_ONLY.txt", "TVN_X10B_DISPOSABLE_OUTBOX_V1");
    // From here on a failure blocks further publication, because an outbox folder is left behind.
    outboxCreated = true;
    X10BPersistentPublication outbox(outboxFolder);
    const std::string fingerprint = R19K3X10APublication::fileBackedSnapshotFingerprint(baseline);
    X18FileBackedOutbox::initializeFileBacked(outbox, fingerprint, baseline, baselineCursor);
    faultPoint("publish.outbox_initialized");

    ledger =
        X18BStreamingMedia::open(createMarkedFolder(std::string(X18BStreamingMedia::folderPrefix) + "X21B12_",
                                                    X18BStreamingMedia::markerName, X18BStreamingMedia::markerText));
    faultPoint("publish.ledger_opened");

    report("Preparing verified plant publication...");
    const X18B3QueuedPublication queued = X18B3ApplicationStreaming::queueDisposableStreamingPublication(
        store, fingerprint, baseline, baselineCursor, *ledger, outbox, true,
        std::vector<std::string>(approvedPhotoIds.begin(), approvedPhotoIds.end()));
    need(queued.photographCount == int64_t(approvedPhotoIds.size()), "Queued photographs differ from approval");
    faultPoint("publish.queued");

    // The library is inspected again because it may have changed while the photographs were
    // queued. This is also the first comparison of the approved entry list with the real one; the
    // earlier test only asked whether it was empty.
    const X13LibraryInspection again = X13ApplicationSync::inspectDisposableSyncLibrary(store);
    need(jsonText(changedEntryList(again)) == jsonText(approvedChangedEntries) &&
             again.inspectionFingerprint() == approvedInspectionFingerprint,
         "Approved plant changes differ");

    // The binding has to exist before the first send, since the loop below checks it ahead of each
    // request.
    X21B7DurableIdentity::x21b7BindPending(outbox, library, X21B7DurableIdentity::x21b7PendingBatchFingerprint(outbox),
                                           store.deviceId(), approvedInspectionFingerprint);
    faultPoint("publish.bound");

    X21BPublicationDispatcher dispatcher = X21BPublicationDispatcher::authenticatedTest(
        outbox, X21B4HttpsTransport::https(approvedOrigin(), client.transportHeaders(), authorized));

    {
      // The verified pending batch is reused between requests while its rows
      // stay the same, so asking whether the publication is done costs no
      // rebuild of the batch.
      X10BRunCache batches;
      X10BRunCache::Scope batchScope(batches);
      report("Publishing approved plant records to TEST NAS...");
      // Completion is tested first, so a batch that is already complete sends nothing.
      while (!X10DArchivedPublication::archivedOperationsComplete(outbox)) {
        need(authorized(), "Publication authorization expired");
        // A library edit between two requests changes the inspection fingerprint, so the identity
        // check stops the run before the next request.
        store._operation([&] {
          const X13LibraryInspection current = X13ApplicationSync::inspectDisposableSyncLibrary(store);
          X21B7DurableIdentity::x21b7RequireIdentity(outbox, library, store.deviceId(),
                                                     current.inspectionFingerprint());
        });
        need(dispatcher.runOne(), "Publication did not complete");
        faultPoint("publish.request_sent");
      }
    }
    faultPoint("publish.receipted");

    // Reached only when every archived operation is complete; the returned cursor goes into the
    // success message.
    const int64_t published = _finalizeReceiptedPublication(approvedPhotoIds, outbox, report, client, authorized);
    ledger->close();
    busy = false;
    return "PASS: Authenticated TEST NAS plant publication acknowledged. Cursor " + std::to_string(published) +
           ". Existing photographs preserved.";
  } catch (...) {
    // Failures before the outbox exists, such as a failed health check or a moved cursor, leave
    // blocked as it was, so the user can simply try again.
    if (outboxCreated) {
      blocked = true;
      faultPoint("publish.blocked");
    }
    // An error while closing is swallowed so that the caller receives the original failure.
    if (ledger) {
      try {
        ledger->close();
      } catch (...) {
      }
    }
    busy = false;
    throw;
  }
}

}  // namespace hvl
