/*
 * Finishes a publication whose requests all have server receipts. Control runs straight forward:
 * the preconditions, a new stage of the server's snapshot, the identity check of the outbox, the
 * activation and the new accepted baseline. The accepted snapshot and the cursor held in memory
 * change only once the activation has returned the staged watermark and the outbox has nothing
 * pending, so a throw before that leaves both as they were.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/archived_publication.h"
#include "app/publication/change_feed.h"
#include "app/publication/nas_library.h"
#include "app/publication/publication_activation.h"
#include "app/publication/publication_identity.h"
#include "app/sync/library_candidate.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// A check that throws counts as one that does not hold: every precondition
// failure gives the one sentence.
bool holds(const std::function<bool()>& check) {
  try {
    return check();
  } catch (const std::exception&) {
    return false;
  }
}

// The name ends in a new token, so each activation gets its own folder, and the marker is written
// before the path is handed out.
fs::path createCandidateOutput() {
  const fs::path root = platform::systemTemporaryFolder() / ("TVN_X14_X21B12_" + newToken());
  platform::createDirectory(root);
  platform::createExclusive(root / std::string(kCandidateFolder.markerName), std::string(kCandidateFolder.markerText));
  return root;
}

// Inspects the library afresh, so the outbox is compared with the library as it is now and not as
// it was when the batch was bound.
void requireApprovedIdentity(PlantStorage& store, const OutboxStore& outbox) {
  const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store).inspectionFingerprint();
  PublicationIdentity::requireBoundIdentity(outbox, store.root(), store.deviceId(), inspection);
}

}  // namespace

int64_t NasLibrary::_finalizeReceiptedPublication(const std::set<std::string>& approvedPhotoIds, OutboxStore& outbox,
                                                  const Progress& progress, RevisionSyncReadOnly& client,
                                                  const Authorized& authorized) {
  // The session is asked last, and an unset `authorized` counts as a refusal instead of being
  // called.
  need(holds([&] { return ArchivedPublication::archivedOperationsComplete(outbox); }) &&
           holds([&] { return outbox.clientCursor() == cursor; }) &&
           holds([&] { return client.endpoint() == HvlNasConfiguration::syncOrigin(); }) &&
           holds([&] { return authorized && authorized(); }),
       "Receipt recovery unavailable.");
  const Progress report = progress ? progress : Progress([](const std::string&) {});
  report("Verifying server receipts and the updated TEST NAS snapshot...");

  PlantStorage& store = storage();
  const fs::path stageRoot = RevisionSyncStage::createStageRoot();
  const RevisionStageResult staged = RevisionSyncStage(client, stageRoot, authorized, report).stage();
  const fs::path ready = staged.path;
  const int64_t watermark = staged.latestEventId;

  // The raw text is kept because activation also takes its hash; hashing a rewritten form of the
  // parsed manifest could give another value.
  const std::string bytes = platform::readFile(ready / "snapshot.json", RevisionSyncStage::maxManifestBytes);
  const Json manifest = parseJson(bytes);
  if (!manifest.is_object()) throw FormatError("Staged manifest is not a JSON object");
  const Json snapshot = StageReconciliation::snapshotFromVerifiedManifest(manifest, true);
  // The feed starts from the old cursor, so this has to come before the cursor moves: with the
  // library at 40 and the server at 43 it is asked for with 40 and 43.
  const std::vector<Json> feed = PublicationActivation::stagedChangeFeed(manifest, cursor, watermark);

  // Staging can take long, so the identity is checked after it, and before a candidate folder
  // exists.
  requireApprovedIdentity(store, outbox);
  const fs::path candidateOutput = createCandidateOutput();
  need(authorized(), "Publication authorization expired");

  PublicationActivationOptions options;
  options.completePlantOnlyTestPublication = true;
  options.approvedTestPhotoIds = approvedPhotoIds;
  const std::optional<int64_t> committed = PublicationActivation::activateDisposablePublication(
      store, ChangeFeed::fingerprint(feed), sha256Hex(bytes),
      PublicationSnapshot::fileBackedSnapshotFingerprint(snapshot), candidateOutput, feed, outbox, snapshot, ready,
      stageRoot, watermark, options);
  need(committed && *committed == watermark && !outbox.hasPending() && outbox.clientCursor() == *committed,
       "Publication receipt remains pending");

  // From here memory names the new position, even if writing the baseline then throws to the
  // caller.
  acceptedSnapshot = snapshot;
  cursor = *committed;
  persistAcceptedBaseline(store, snapshot, *committed);
  faultPoint("receipted.baseline_persisted");
  // Housekeeping after a completed publication, as after a download: every
  // publication leaves a stage and a candidate as large as the library. A
  // folder that cannot be removed only costs space.
  try {
    // Read after the activation, so the removal goes by the evidence hash the library holds now.
    const std::string evidence = store._operation(
        [&] { return store.db().execAndGet("SELECT evidence_sha256 FROM x13_sync_state WHERE id=1").getString(); });
    removeDisposableFolders(store.root(), evidence);
  } catch (const std::exception&) {
  }
  return *committed;
}

}  // namespace hvl
