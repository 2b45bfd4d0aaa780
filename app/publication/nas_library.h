#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/download_apply.h"
#include "app/publication/outbox_store.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/stage_reconciliation.h"

namespace hvl {

class PlantStorage;
class RevisionSyncReadOnly;

// The download, apply and publish object of the persistent library, made once
// per process by openPersistent. It owns the opened store.
//
// prepare and apply are long: callers run them on one worker thread, never on
// the UI thread. The staged fields change only while `busy` is set, so a
// reader on another thread checks `busy` before it looks at them.
class NasLibrary {
 public:
  using Progress = std::function<void(const std::string&)>;
  using Authorized = std::function<bool()>;

  // Opens the persistent library of the admitted workspace: takes the
  // workspace lock for the life of the process, finishes an interrupted
  // generation activation, checks or rebuilds its accepted baseline and
  // archives its transaction root, opens the store, seeds the sync state of a
  // new library and loads the snapshot accepted at the library's cursor. On
  // failure everything it took is released again.
  static std::unique_ptr<NasLibrary> openPersistent();
  // Whether this process holds the workspace lock.
  static bool workspaceLockHeld();
  // Releases the workspace lock (tests only; the program keeps it until exit).
  static void releaseWorkspaceLockForTesting();

  explicit NasLibrary(std::unique_ptr<PlantStorage> storage);
  ~NasLibrary();

  PlantStorage& storage() const { return *_storage; }

  // Stages a verified server snapshot and reconciles it with the library into
  // a candidate generation; the summary text.
  std::string prepare(const Progress& progress, RevisionSyncReadOnly& client, const Authorized& authorized);
  // Records the new accepted baseline, swaps the staged candidate in and
  // checks the result; the report text. Any failure once files are written
  // blocks further NAS operations of this process.
  std::string apply(bool approveLegacyPhotosForLocalViewing, const Authorized& authorized);
  // Reconciles the photograph mutations the applied snapshot proves; the
  // number reconciled.
  int64_t _finalizeAppliedPhotoMutations(int64_t appliedCursor, const Json& stagedManifest, const Json& stagedSnapshot);

  // Publishing side (nas_library_publish.cpp): approved entry changes and new
  // photographs through a new outbox, finished by the receipt check.
  std::string publishTestPlants(const std::string& approvedInspectionFingerprint,
                                const std::set<std::string>& approvedPhotoIds, const Json& approvedChangedEntries,
                                const Progress& progress, RevisionSyncReadOnly& client, const Authorized& authorized);
  // The inspection's photographs the accepted snapshot does not hold, in the
  // inspection's order.
  std::vector<PhotoMapping> newPhotographs(const LibraryInspection& inspection) const;
  // For each locally changed entry, in the inspection's order, its Latin name
  // (the id when no entry has it); unpublished tombstones are left out. What
  // an approval names and the publication compares as JSON text.
  Json changedEntryList(const LibraryInspection& inspection) const;

  // Photograph mutations (nas_library_photo_mutations.cpp): deletions and
  // replacements of accepted photographs, reviewed and sent through the
  // mutation queue.
  Json reviewPhotoMutations(const LibraryInspection& inspection) const;
  std::string photoMutationReviewFingerprint(const LibraryInspection& inspection) const;
  std::string publishApprovedPhotoMutations(const std::string& userName,
                                            const std::string& approvedInspectionFingerprint,
                                            const std::string& approvedReviewFingerprint, const Progress& progress,
                                            RevisionSyncReadOnly& client, const Authorized& authorized);

  // Receipted publication (nas_library_recovery.cpp, the receipt check
  // and activation in nas_library_finalize.cpp): finishing a
  // publication whose requests all have their server receipts.
  void recoverReceiptedPublication(const Progress& progress, RevisionSyncReadOnly& client,
                                   const Authorized& authorized);
  int64_t _finalizeReceiptedPublication(const std::set<std::string>& approvedPhotoIds, OutboxStore& outbox,
                                        const Progress& progress, RevisionSyncReadOnly& client,
                                        const Authorized& authorized);

  std::unique_ptr<DownloadApply> downloadApply;
  // {"plants":[],"photos":[]} until a server snapshot is accepted.
  Json acceptedSnapshot;
  std::optional<Json> stagedSnapshot;
  // The staged snapshot's text and fingerprint as apply writes them, taken
  // during prepare; apply takes them afresh when prepare could not.
  std::optional<BaselineSnapshot> stagedBaseline;
  std::optional<Json> stagedManifest;
  std::optional<ReconciledCandidate> stagedCandidate;
  // The stage root the staged candidate came from, which holds the staged
  // manifest: an apply's housekeeping keeps it without hashing that again.
  std::optional<std::filesystem::path> stagedStageRoot;
  std::atomic<bool> busy{false};
  std::atomic<bool> blocked{false};
  // The outbox of an earlier run that sent its batch but never saw it
  // activated, found by openPersistent; the recovery screen finishes it.
  std::optional<OutboxStore> receiptedPublication;
  // Whether that outbox still waits for some of its server receipts (the
  // recovery then resumes sending before the receipt check).
  bool receiptedAwaitsReceipts = false;
  // Why that outbox no longer matches this library, device or library state
  // (the text of the failed identity check); it is bound regardless, so the
  // recovery screen can say so instead of the start being refused.
  std::optional<std::string> receiptedIdentityFailure;
  // An outbox of this library holds a batch the server may have applied in
  // part: set by openPersistent when it binds one (and by a publication once
  // its batch is enqueued), cleared once the batch is finalized. While set,
  // the store refuses writes to what the batch's inspection covers.
  std::atomic<bool> outboxPending{false};
  int64_t cursor = 0;

  // What a refused library write says while outboxPending is set.
  static constexpr const char* blockedWriteNotice =
      "Library changes are blocked until the pending TEST publication is finished.";

 private:
  void clearStaged();
  // Makes a sent outbox found at start-up this object's receipted
  // publication and blocks: its cursor must be the library's ("Pending
  // publication cursor differs."); a failed identity check is kept for the
  // recovery screen rather than refusing the start.
  void bindReceiptedPublication(const OutboxStore& outbox, bool receiptsComplete);
  // Sends what an interrupted publication had not sent yet, through a fresh
  // dispatcher, re-checking the session and the outbox's identity before
  // every request.
  void resumeReceiptedPublication(OutboxStore& outbox, const Progress& progress, RevisionSyncReadOnly& client,
                                  const Authorized& authorized);

  std::unique_ptr<PlantStorage> _storage;
};

}  // namespace hvl
