/*
 * Finishes a publication whose operations all have receipts: it stages the server's current
 * snapshot, activates it in the local store and records it as the new accepted baseline. Data runs
 * from the staged manifest to a snapshot and a change feed, and from there into the activation.
 * The object's cursor is where the feed starts and is moved forward only after the commit has been
 * checked.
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
#include "app/publication/x10d_archived_publication.h"
#include "app/publication/x11_change_feed.h"
#include "app/publication/x18b6_application_activation.h"
#include "app/publication/x21b15_nas_download.h"
#include "app/publication/x21b7_durable_identity.h"
#include "app/sync/r19_k3_x10a_publication.h"
#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_stage.h"
#include "app/sync/x14_application_candidate.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// A check that throws counts as one that does not hold: every precondition
// failure gives the one sentence.
bool holds(const std::function<bool()>& check) {
  // Only exceptions derived from std::exception count as a failed check; others pass through.
  try {
    return check();
  } catch (const std::exception&) {
    return false;
  }
}

fs::path createCandidateOutput() {
  const fs::path root = platform::systemTemporaryFolder() / ("TVN_X14_X21B12_" + newToken());
  platform::createDirectory(root);
  platform::createExclusive(root / std::string(kCandidateFolder.markerName), std::string(kCandidateFolder.markerText));
  return root;
}

// The inspection is taken from the store at the time of the call, so the identity is compared with
// the library's present state.
void requireApprovedIdentity(PlantStorage& store, const X10BPersistentPublication& outbox) {
  const std::string inspection = X13ApplicationSync::inspectDisposableSyncLibrary(store).inspectionFingerprint();
  X21B7DurableIdentity::x21b7RequireIdentity(outbox, store.root(), store.deviceId(), inspection);
}

}  // namespace

int64_t X21B15NasDownload::_finalizeReceiptedPublication(const std::set<std::string>& approvedPhotoIds,
                                                         X10BPersistentPublication& outbox, const Progress& progress,
                                                         RevisionSyncReadOnly& client, const Authorized& authorized) {
  // The checks run in order and stop at the first that fails, so authorized is called only once
  // the archive, cursor and endpoint agree. An empty authorized fails rather than being called.
  need(holds([&] { return X10DArchivedPublication::archivedOperationsComplete(outbox); }) &&
           holds([&] { return outbox.clientCursor() == cursor; }) &&
           holds([&] { return client.endpoint() == HvlNasConfiguration::syncOrigin(); }) &&
           holds([&] { return authorized && authorized(); }),
       "Receipt recovery unavailable.");
  // An empty callback is replaced by one that does nothing, so the steps below can report without
  // testing it.
  const Progress report = progress ? progress : Progress([](const std::string&) {});
  report("Verifying server receipts and the updated TEST NAS snapshot...");

  PlantStorage& store = storage();
  const fs::path stageRoot = RevisionSyncStage::createStageRoot();
  const RevisionStageResult staged = RevisionSyncStage(client, stageRoot, authorized, report).stage();
  const fs::path ready = staged.path;
  const int64_t watermark = staged.latestEventId;

  // The raw bytes are kept because the activation gets their digest; a digest of the parsed and
  // re-written JSON could differ.
  const std::string bytes = platform::readFile(ready / "snapshot.json", RevisionSyncStage::maxManifestBytes);
  const Json manifest = parseJson(bytes);
  if (!manifest.is_object()) throw FormatError("Staged manifest is not a JSON object");
  const Json snapshot = X17ApplicationReconciliation::snapshotFromVerifiedManifest(manifest, true);
  // Covers the step from the cursor to the staged watermark: with cursor 5 and latest event 9, it
  // is asked for with 5 and 9.
  const std::vector<Json> feed = X18B6ApplicationActivation::stagedChangeFeed(manifest, cursor, watermark);

  requireApprovedIdentity(store, outbox);
  const fs::path candidateOutput = createCandidateOutput();
  // Asked again because staging may have taken long enough for the authorization to lapse; past
  // this point the store is changed.
  need(authorized(), "Publication authorization expired");

  X18B6PublicationOptions options;
  options.completePlantOnlyTestPublication = true;
  options.approvedTestPhotoIds = approvedPhotoIds;
  const std::optional<int64_t> committed = X18B6ApplicationActivation::activateDisposablePublication(
      store, X11ChangeFeed::fingerprint(feed), sha256Hex(bytes),
      R19K3X10APublication::fileBackedSnapshotFingerprint(snapshot), candidateOutput, feed, outbox, snapshot, ready,
      stageRoot, watermark, options);
  // The commit counts only if it reached the staged event and the outbox agrees: for watermark 9,
  // both the result and the outbox cursor must be 9 and nothing may be pending. On failure,
  // acceptedSnapshot and cursor keep their old values.
  need(committed && *committed == watermark && !outbox.hasPending() && outbox.clientCursor() == *committed,
       "Publication receipt remains pending");

  acceptedSnapshot = snapshot;
  cursor = *committed;
  persistAcceptedBaseline(store, snapshot, *committed);
  faultPoint("receipted.baseline_persisted");
  return *committed;
}

}  // namespace hvl
