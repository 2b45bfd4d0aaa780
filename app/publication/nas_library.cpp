#include "app/publication/nas_library.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/file_lock.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/accepted_baseline.h"
#include "app/publication/outbox_finalization.h"
#include "app/publication/outbox_scan.h"
#include "app/publication/publication_identity.h"
#include "app/sync/generation_activation.h"
#include "app/sync/generation_swap.h"
#include "app/sync/library_sync_record.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/restart_recovery.h"
#include "app/sync/revision_sync_stage.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

std::mutex& lockMutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<platform::FileLock>& workspaceLock() {
  static std::unique_ptr<platform::FileLock> lock;
  return lock;
}

constexpr std::string_view kBaselinePrefix = "TVN_X12_X21B11_persistent_rc_baseline_";

int64_t countRows(SQLite::Database& db, const char* table) {
  SQLite::Statement query(db, std::string("SELECT COUNT(*) AS total FROM ") + table);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

struct SyncState {
  int64_t cursor = 0;
  std::string evidence;
};

// Row 1 of the library's x13_sync_state, read through the store.
std::optional<SyncState> syncStateOf(PlantStorage& storage) {
  return storage._operation([&]() -> std::optional<SyncState> {
    SQLite::Statement row(storage.db(), "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
    if (!row.executeStep()) return std::nullopt;
    return SyncState{row.getColumn(0).getInt64(), row.getColumn(1).getString()};
  });
}

// Clears the flag on every way out of the scope.
struct BusyScope {
  std::atomic<bool>& flag;
  ~BusyScope() { flag = false; }
};

fs::path createCandidateRoot() {
  const fs::path root = platform::systemTemporaryFolder() / ("TVN_X14_X21B12_" + newToken());
  platform::createDirectory(root);
  platform::createExclusive(root / "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1");
  return root;
}

// <library>_accepted_<token>.json, published through a pending name so a
// crash never leaves a torn record under the final name.
void writeAcceptedRecord(const fs::path& library, int64_t cursor, const std::string& manifestSha256,
                         const BaselineSnapshot& snapshot) {
  const std::string bytes = acceptedRecordText(cursor, manifestSha256, snapshot);
  const fs::path target = fs::path(library.string() + "_accepted_" + newToken() + ".json");
  const fs::path pending = fs::path(target.string() + ".pending");
  platform::createExclusive(pending, bytes);
  need(platform::readFile(pending) == bytes, "Accepted record verification differs.");
  platform::moveNoReplace(pending, target);
}

}  // namespace

NasLibrary::NasLibrary(std::unique_ptr<PlantStorage> storage)
    : downloadApply(std::make_unique<DownloadApply>(*storage)), _storage(std::move(storage)) {
  acceptedSnapshot = Json::object();
  acceptedSnapshot["plants"] = Json::array();
  acceptedSnapshot["photos"] = Json::array();
  // A pending batch was built from the library as it is now: an edit would
  // make its receipts unverifiable against the library.
  _storage->setWriteGate([this] { need(!outboxPending, blockedWriteNotice); });
}

NasLibrary::~NasLibrary() {
  if (_storage) _storage->setWriteGate({});
}

void NasLibrary::bindReceiptedPublication(const OutboxStore& outbox, bool receiptsComplete) {
  need(outbox.clientCursor() == cursor && cursor >= 1, "Pending publication cursor differs.");
  try {
    const LibraryInspection inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(storage());
    PublicationIdentity::requireBoundIdentity(outbox, storage().root(), storage().deviceId(),
                                              inspection.inspectionFingerprint());
  } catch (const std::exception&) {
    receiptedIdentityFailure = describeFailure(std::current_exception());
  }
  receiptedPublication = outbox;
  receiptedAwaitsReceipts = !receiptsComplete;
  blocked = true;
  outboxPending = true;
}

bool NasLibrary::workspaceLockHeld() {
  std::lock_guard lock(lockMutex());
  return workspaceLock() != nullptr;
}

void NasLibrary::releaseWorkspaceLockForTesting() {
  std::lock_guard lock(lockMutex());
  workspaceLock().reset();
}

std::unique_ptr<NasLibrary> NasLibrary::openPersistent() {
  HvlProductionStorage::requireWorkspace();
  HvlNasConfiguration::requireNasConfiguration();

  std::unique_lock guard(lockMutex());
  need(workspaceLock() == nullptr, "Persistent isolated release candidate required.");

  const fs::path workspace = platform::systemTemporaryFolder();
  need(workspace.filename() == std::string(HvlEditionConfiguration::workspaceName) &&
           HvlProductionStorage::markerHolds(workspace / std::string(HvlEditionConfiguration::workspaceMarkerName),
                                             HvlEditionConfiguration::workspaceMarkerValue),
       "Persistent candidate workspace differs.");

  const fs::path lockFile = workspace / "HVL_V048.lock";
  need(platform::kindOf(lockFile) != EntryKind::link, "Linked workspace lock rejected.");
  std::unique_ptr<platform::FileLock> lock = platform::FileLock::tryAcquire(lockFile);
  if (!lock) throw FileSystemError("Workspace lock is held by another process", lockFile.string(), EAGAIN);

  const fs::path library = workspace / std::string(HvlProductionStorage::libraryName);
  auto storage = std::make_unique<PlantStorage>();
  std::unique_ptr<NasLibrary> made;
  try {
    // An outbox that never held a store and a transaction that never moved
    // the live library are set aside first: the start goes on as if they had
    // never been made, and what they held goes with the set-aside folders.
    OutboxScan::setAsideEmptyOutboxes(workspace);
    const fs::path transactionRoot = GenerationSwap::applicationTransactionRoot(library);
    RestartRecovery::setAsideUnmovedTransaction(library);
    try {
      removeSetAsideFolders(library);
    } catch (const std::exception&) {
      // Left for the removal after the next completed run.
    }
    OutboxScan::Found outboxes = OutboxScan::scan(workspace);

    const bool foundTransaction = !platform::isAbsent(transactionRoot);
    SwapRecoveryResult recovered = SwapRecoveryResult::baseline;
    // The binding digest when the sent outbox's bound activation is the one
    // the transaction root holds: a publication cut off between its swap and
    // its finalization, which this start finishes.
    std::optional<std::string> boundActivation;
    bool publicationFinished = false;
    if (foundTransaction) {
      if (outboxes.receipted) {
        boundActivation = OutboxScan::bindingForTransaction(*outboxes.receipted, transactionRoot);
        need(boundActivation.has_value(), "Unarchived application transaction requires recovery.");
      }
      HvlProductionStorage::requireTransactionRoot(transactionRoot);
      const ActivationEvidence evidence = GenerationActivation::readOpenerEvidence(transactionRoot);
      recovered = RestartRecovery::recoverBeforeOpen(library, evidence.candidateSha256, evidence.manifestSha256,
                                                     evidence.sourceSha256);
    }

    need(!platform::isAbsent(library),
         "Production library initialization or migration must complete before synchronization starts.");
    need(platform::kindOf(library) == EntryKind::directory && platform::resolvesToItself(library) &&
             !platform::isAbsent(library / std::string(HvlProductionStorage::databaseName)),
         "Persistent library database missing or linked.");
    HvlProductionStorage::requireLibrary(library);

    if (foundTransaction) {
      // A committed generation must carry the baseline it was accepted with
      // (rebuilt from the committed evidence when the file was never
      // written); a rolled-back one is the old library, which needs nothing.
      if (recovered == SwapRecoveryResult::candidate) checkRecoveredBaseline(library, transactionRoot);
      if (boundActivation && recovered == SwapRecoveryResult::candidate) {
        // The generation the outbox bound now stands: finalize the outbox
        // against it before the evidence is archived away.
        OutboxFinalization::finalizeActivatedApplication(*outboxes.receipted, *boundActivation);
        faultPoint("opener.outbox_finalized");
        outboxes = {};
        publicationFinished = true;
      }
      // A rolled-back swap leaves the old generation and the outbox as they
      // were before the activation: the outbox stays sent, and its next
      // binding replaces the stale one.
      archiveRecoveredTransaction(transactionRoot);
      faultPoint("opener.transaction_archived");
    }

    storage->open(library);

    bool seeded = storage->_operation([&] {
      SQLite::Database& db = storage->db();
      bool hasState = false, hasRevisions = false;
      {
        SQLite::Statement tables(
            db,
            "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('x13_sync_state','x13_server_revisions')");
        while (tables.executeStep()) {
          const std::string name = tables.getColumn(0).getString();
          if (name == "x13_sync_state") hasState = true;
          if (name == "x13_server_revisions") hasRevisions = true;
        }
      }
      if (hasState && countRows(db, "x13_sync_state") > 0) return true;
      const int64_t rows = countRows(db, "plants") + countRows(db, "photos") +
                           (hasRevisions ? countRows(db, "x13_server_revisions") : 0);
      bool baseline = false;
      for (const std::string& name : platform::listNames(workspace))
        if (text::startsWith(name, kBaselinePrefix)) baseline = true;
      need(rows == 0 && !baseline && !outboxes.receipted,
           "Existing library has incomplete synchronization metadata. Preserve it for recovery.");
      return false;
    });
    if (!seeded) {
      LibrarySyncRecord::initializeDisposableSyncMetadata(*storage);
      LibrarySyncRecord::recordDisposableServerRevisions(*storage,
                                                         LibrarySyncRecord::revisionEvidenceFingerprint(0, {}), 0, {});
    }

    made = std::make_unique<NasLibrary>(std::move(storage));
    NasLibrary* result = made.get();
    std::string evidence;
    result->cursor = result->storage()._operation([&] {
      SQLite::Statement state(result->storage().db(), "SELECT cursor, evidence_sha256 FROM x13_sync_state WHERE id=1");
      int rows = 0;
      int64_t cursor = 0;
      while (state.executeStep()) {
        ++rows;
        cursor = state.getColumn(0).getInt64();
        evidence = state.getColumn(1).getString();
      }
      need(rows == 1, "Recovered synchronization state is unavailable.");
      return cursor;
    });
    if (result->cursor > 0) result->acceptedSnapshot = acceptedSnapshotForCursor(library, result->cursor, evidence);
    // A publication this start finished leaves what a completed one leaves.
    if (publicationFinished) {
      try {
        removeDisposableFolders(library, evidence);
      } catch (const std::exception&) {
      }
    }
    if (outboxes.receipted) result->bindReceiptedPublication(*outboxes.receipted, outboxes.receiptsComplete);
    workspaceLock() = std::move(lock);
    return made;
  } catch (...) {
    PlantStorage* open = storage ? storage.get() : (made ? &made->storage() : nullptr);
    if (open) {
      try {
        open->close();
      } catch (...) {
      }
    }
    throw;
  }
}

void NasLibrary::clearStaged() {
  stagedCandidate.reset();
  stagedSnapshot.reset();
  stagedBaseline.reset();
  stagedManifest.reset();
  stagedStageRoot.reset();
}

std::string NasLibrary::prepare(const Progress& progress, RevisionSyncReadOnly& client, const Authorized& authorized) {
  need(!blocked, "Download unavailable");
  need(!busy.exchange(true), "Download unavailable");
  BusyScope leave{busy};
  clearStaged();

  PlantStorage& store = storage();
  const fs::path library = store.root();
  // What earlier runs left is cleared before this one makes its own folders;
  // a folder that cannot be removed only costs space, never the download.
  if (const auto state = syncStateOf(store)) {
    try {
      removeDisposableFolders(library, state->evidence);
    } catch (const std::exception&) {
    }
  }

  const fs::path stageRoot = RevisionSyncStage::createStageRoot();
  const Progress report = progress ? progress : Progress([](const std::string&) {});
  const RevisionStageResult staged = RevisionSyncStage(client, stageRoot, authorized, report).stage();
  need(authorized && authorized(), "NAS session changed");

  const fs::path ready = staged.path;
  const std::string bytes = platform::readFile(ready / "snapshot.json", RevisionSyncStage::maxManifestBytes);
  const std::string manifestSha256 = sha256Hex(bytes);
  Json manifest = parseJson(bytes);
  if (!manifest.is_object()) throw FormatError("Staged manifest is not a JSON object");
  Json snapshot = StageReconciliation::snapshotFromVerifiedManifest(manifest, true);

  ReconciledCandidate candidate;
  std::optional<BaselineSnapshot> baseline;
  {
    // Apply writes the staged snapshot's text and fingerprint into its
    // baseline files: they are taken beside the reconciliation, which does
    // not touch the snapshot, and so is the decode of the first file's text
    // at the stage's cursor, which its read-back then finds by digest. A
    // snapshot refused here is refused again when apply takes it.
    const std::jthread baselineAhead([&] {
      try {
        baseline.emplace(snapshot);
        decodeAcceptedBaselineAhead(staged.latestEventId, manifestSha256, *baseline);
      } catch (...) {
      }
    });
    const fs::path candidateRoot = createCandidateRoot();
    const std::string inspection = LibrarySyncRecord::inspectDisposableSyncLibrary(store).inspectionFingerprint();
    candidate = downloadApply->prepare(StageReconciliation::snapshotFingerprint(acceptedSnapshot), inspection,
                                       manifestSha256, acceptedSnapshot, candidateRoot, ready, stageRoot, true);
  }
  need(authorized(), "NAS session changed");

  stagedCandidate = candidate;
  stagedSnapshot = std::move(snapshot);
  stagedBaseline = std::move(baseline);
  stagedManifest = std::move(manifest);
  stagedStageRoot = stageRoot;
  return "Verified TEST NAS snapshot: " + std::to_string(staged.plants) + " plant records, " +
         std::to_string(staged.photos) + " photos, cursor " + std::to_string(staged.latestEventId) + ". " +
         std::to_string(candidate.legacyPhotoReviewCount) +
         " photographs require attribution review. Review before applying to this isolated library.";
}

std::string NasLibrary::apply(bool approveLegacyPhotosForLocalViewing, const Authorized& authorized) {
  need(stagedCandidate && stagedSnapshot && stagedManifest && !blocked && !busy && authorized && authorized(),
       "Current authenticated review required");
  need(stagedCandidate->legacyPhotoReviewCount == 0 || approveLegacyPhotosForLocalViewing,
       "Explicit approval required for local-only legacy photographs");
  need(!busy.exchange(true), "Current authenticated review required");
  BusyScope leave{busy};

  PlantStorage& store = storage();
  const fs::path library = store.root();
  const ReconciledCandidate candidate = *stagedCandidate;
  const std::vector<fs::path> stage =
      stagedStageRoot ? std::vector<fs::path>{*stagedStageRoot} : std::vector<fs::path>{};
  // The staged values are read in place and taken only once the apply stands:
  // a failed apply leaves them as they were.
  Json manifest;
  try {
    std::optional<BaselineSnapshot> taken;
    const BaselineSnapshot& snapshot = stagedBaseline ? *stagedBaseline : taken.emplace(*stagedSnapshot);
    writeAcceptedBaseline(
        library, candidate.cursor, candidate.manifestSha256, snapshot,
        {"Prepared production baseline verification differs.", "Prepared production baseline destination exists."});
    faultPoint("apply.prepared_baseline_written");
    const SwapRecoveryResult result =
        downloadApply->activate(candidate.candidateFingerprint, candidate.manifestSha256, candidate.sourceFingerprint,
                                candidate, approveLegacyPhotosForLocalViewing);
    need(result == SwapRecoveryResult::candidate, "Download was rolled back");
    faultPoint("apply.activated");
    writeAcceptedRecord(library, candidate.cursor, candidate.manifestSha256, snapshot);
    faultPoint("apply.accepted_record_written");
    persistAcceptedBaseline(store, snapshot, candidate.cursor);
    faultPoint("apply.baseline_persisted");
    const std::optional<SyncState> state = syncStateOf(store);
    need(state && state->cursor == candidate.cursor && state->evidence == candidate.manifestSha256,
         "Activated production synchronization evidence differs.");
    need(platform::isAbsent(GenerationSwap::applicationTransactionRoot(library)),
         "Production activation archive remains pending.");
    acceptedSnapshot = std::move(*stagedSnapshot);
    manifest = std::move(*stagedManifest);
    cursor = candidate.cursor;
    clearStaged();
  } catch (...) {
    blocked = true;
    throw;
  }

  bool finalized = true;
  int64_t reconciled = 0;
  try {
    reconciled = _finalizeAppliedPhotoMutations(cursor, manifest, acceptedSnapshot);
  } catch (...) {
    finalized = false;
    reconciled = 0;
  }
  // Housekeeping after a completed run; the apply itself already stands.
  // The run's own stage holds the committed manifest and stays.
  try {
    removeDisposableFolders(library, candidate.manifestSha256, stage);
  } catch (const std::exception&) {
  }

  std::string report = "PASS: Authenticated TEST NAS snapshot applied. Cursor " + std::to_string(cursor) + ". " +
                       std::to_string(candidate.legacyPhotoReviewCount) +
                       " photographs retained for local attribution review. Completed transaction preserved.\n" +
                       std::to_string(reconciled) + " photograph mutation receipt(s) reconciled.";
  if (!finalized) report += "\nPhotograph receipt finalization remains pending. Persistent recovery records retained.";
  return report;
}

}  // namespace hvl
