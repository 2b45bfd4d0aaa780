/*
 * Runs the preparation and activation of a downloaded library candidate one at a time, and cleans
 * up the workspace folders such runs leave behind. Both operations pass through the same exclusive
 * gate and share one digest cache held by the object, so an activation can reuse what the
 * preparation checked. The cleanup functions work on the folder that holds the transaction root
 * and do nothing while that root exists. They pick folders by name prefix, confirm them by a
 * marker file, and delete the marker after the other contents so that an interrupted removal can
 * be resumed.
 */
#include "app/publication/download_apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/file_hash.h"
#include "app/platform/fs.h"
#include "app/publication/folder_guard.h"
#include "app/publication/outbox_store.h"
#include "app/sync/generation_activation.h"
#include "app/sync/library_candidate.h"
#include "app/sync/publication_snapshot.h"
#include "app/sync/restart_recovery.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// A folder counts as disposable only when its name starts with the prefix and the marker file
// inside holds the text; the name alone is not enough.
struct DisposableKind {
  std::string_view prefix;
  std::string_view marker;
  std::string_view text;
};
constexpr DisposableKind kStage{"TVN_X17_STAGE_", "X17_STAGE_ONLY.txt", "TVN_X17_VERIFIED_STAGE_ONLY_V1"};
constexpr DisposableKind kCandidate{"TVN_X14_", "X14_CANDIDATE_ONLY.txt", "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1"};
constexpr DisposableKind kLedger{"TVN_X18B_", "X18B_STREAMING_ONLY.txt", "TVN_X18B_DISPOSABLE_STREAMING_MEDIA_V1"};

bool holdsSnapshot(const fs::path& stage, const std::string& evidence) {
  // Without committed evidence there is nothing to match, so no stage is kept on this ground.
  if (evidence.empty()) return false;
  std::error_code error;
  // The error code overload ends the loop on a failure instead of throwing, which lets the return
  // below tell a finished search from a broken one.
  for (auto it = fs::recursive_directory_iterator(stage, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() != "snapshot.json" || platform::kindOf(it->path()) != EntryKind::file) continue;
    if (sha256File(it->path()) == evidence) return true;
  }
  // An unreadable tree is kept rather than guessed about.
  return error ? true : false;
}

// When an archive was completed (or rolled back): the status change time of
// its evidence file, which the evidence rename set. An archive whose
// evidence is gone is a removal that was cut short.
std::optional<std::tuple<int64_t, int64_t>> archivedAt(const fs::path& archive) {
  // The completed name is tried before the pending one. lstat with the regular-file test means a
  // symbolic link under either name is not taken as evidence.
  for (std::string_view name : {kActivationCompletedName, kActivationPendingName}) {
    struct stat info {};
    if (::lstat((archive / std::string(name)).c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return std::tuple<int64_t, int64_t>{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  }
  return std::nullopt;
}

// Unlinking a file whose blocks are on disk frees them within the call, and
// such frees overlap, so a folder's plain files go on a few threads first.
// What is left (the folders, links, anything that failed) goes as before.
void removeEntry(const fs::path& entry) {
  if (platform::kindOf(entry) == EntryKind::directory) platform::unlinkPlainFilesBelow(entry, 4);
  // remove_all removes a link itself, never what it points at.
  fs::remove_all(entry);
}

}  // namespace

void DownloadApply::_enter() {
  // exchange sets the flag and reads its old value in one atomic step, so of two simultaneous
  // callers only one gets past. The loser leaves the flag alone, because it belongs to the running
  // operation.
  need(!running.exchange(true), "Synchronization operation already running");
  if (!storage.databaseOpen() || storage.isSuspended()) {
    // The flag must be cleared by hand here: _exclusive creates its Leave guard only after _enter
    // returns, so a throw from here would otherwise block every later operation.
    running = false;
    throw StateError("An open disposable library is required");
  }
}

ReconciledCandidate DownloadApply::prepare(const std::string& sourceFingerprint,
                                           const std::string& inspectionFingerprint, const std::string& manifestSha256,
                                           const Json& acceptedSnapshot, const fs::path& candidateRoot,
                                           const fs::path& readyStage, const fs::path& stageRoot,
                                           bool prepareLegacyPhotosForLocalReview) {
  return _exclusive([&] {
    const GenerationDigests::Scope digests(_digests);
    // This memo lives for a single call, while _digests is a member and survives until the later
    // activation.
    PublicationSnapshot::ValidationMemo validations;
    const PublicationSnapshot::ValidationMemo::Scope validationScope(validations);
    return StageReconciliation::reconcileDisposableStage(storage, sourceFingerprint, inspectionFingerprint,
                                                         manifestSha256, acceptedSnapshot, candidateRoot, readyStage,
                                                         stageRoot, prepareLegacyPhotosForLocalReview);
  });
}

SwapRecoveryResult DownloadApply::activate(const std::string& candidateFingerprint, const std::string& manifestSha256,
                                           const std::string& sourceFingerprint, const ReconciledCandidate& candidate,
                                           bool approveLegacyPhotosForLocalViewing) {
  return _exclusive([&] {
    // All three texts are compared before activation starts, so an approval given for another
    // candidate changes nothing in the library.
    if (candidateFingerprint != candidate.candidateFingerprint || manifestSha256 != candidate.manifestSha256 ||
        sourceFingerprint != candidate.sourceFingerprint)
      throw FormatError("Candidate approval differs");
    const GenerationDigests::Scope digests(_digests);
    // The completion check fingerprints the baseline snapshot the caller just
    // wrote, which the process-wide fingerprint memo already holds.
    return GenerationActivation::activateDisposableApplication(storage, candidateFingerprint, manifestSha256,
                                                               sourceFingerprint, candidate,
                                                               approveLegacyPhotosForLocalViewing);
  });
}

void removeMarkedFolder(const fs::path& dir, std::string_view marker, const std::vector<std::string>& first) {
  // These entries go before the folder is listed, so a crash right after this loop has already
  // removed them while the marker still stands.
  for (const std::string& name : first)
    if (!platform::isAbsent(dir / name)) fs::remove(dir / name);
  for (const std::string& name : platform::listNames(dir)) {
    if (name == marker) continue;
    removeEntry(dir / name);
    faultPoint("disposable.entry_removed");
  }
  fs::remove(dir / std::string(marker));
  // fs::remove refuses a folder that is not empty, so an entry added after the listing makes this
  // throw instead of being deleted unseen.
  fs::remove(dir);
}

void removeSetAsideFolders(const fs::path& library) {
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  if (!platform::isAbsent(root)) return;
  const fs::path workspace = root.parent_path();
  const std::string rolledBack = RestartRecovery::setAsidePrefix(library);
  const outbox_sql::FolderKind& outbox = outbox_sql::kOutboxFolder;
  for (const std::string& name : platform::listNames(workspace)) {
    const fs::path dir = workspace / name;
    // Only a real directory that resolves to its own path is considered, so a link placed in the
    // workspace cannot lead the removal elsewhere.
    if (platform::kindOf(dir) != EntryKind::directory || !platform::resolvesToItself(dir)) continue;
    std::string_view marker, markerText;
    if (text::startsWith(name, rolledBack)) {
      marker = kActivationRootMarkerName;
      markerText = kActivationRootMarkerText;
    } else if (text::startsWith(name, OutboxStore::unplacedPrefix)) {
      marker = outbox.markerName;
      markerText = outbox.markerText;
    } else {
      continue;
    }
    // Two states qualify: a complete marker, or a folder with nothing in it but a marker cut
    // short. A folder with other content and no valid marker is left in place.
    if (!HvlProductionStorage::markerHolds(dir / std::string(marker), markerText) &&
        !holdsOnlyUnfinishedMarker(dir, marker, markerText))
      continue;
    removeMarkedFolder(dir, marker);
  }
  platform::flushDirectory(workspace);
}

void removeDisposableFolders(const fs::path& library, const std::string& committedEvidence,
                             const std::vector<fs::path>& keep) {
  const fs::path root = GenerationSwap::applicationTransactionRoot(library);
  if (!platform::isAbsent(root)) return;
  removeSetAsideFolders(library);
  const fs::path workspace = root.parent_path();
  const std::vector<std::string> names = platform::listNames(workspace);
  // Only a placed outbox can name a ledger.
  const bool outboxExists = std::any_of(
      names.begin(), names.end(), [](const std::string& n) { return text::startsWith(n, OutboxStore::folderPrefix); });
  auto kept = [&](const fs::path& dir) {
    return std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) {
      // A folder is also kept when a kept path lies inside it. The added slash stops a false match
      // between siblings: keeping TVN_X14_ab/x does not keep TVN_X14_a.
      return k == dir || text::startsWith(k.lexically_normal().string(), dir.lexically_normal().string() + "/");
    });
  };

  const std::string historyPrefix = root.filename().string() + "_history_";
  std::vector<std::pair<std::optional<std::tuple<int64_t, int64_t>>, std::string>> archives;
  for (const std::string& name : names) {
    const fs::path dir = workspace / name;
    if (platform::kindOf(dir) != EntryKind::directory || !platform::resolvesToItself(dir)) continue;
    if (text::startsWith(name, historyPrefix)) {
      // Archives are only collected in this loop, because which one is newest is not known until
      // all of them have been seen.
      if (HvlProductionStorage::markerHolds(dir / std::string(kActivationRootMarkerName), kActivationRootMarkerText))
        archives.emplace_back(archivedAt(dir), name);
      continue;
    }
    const DisposableKind* kind = nullptr;
    for (const DisposableKind* k : {&kStage, &kCandidate, &kLedger})
      if (text::startsWith(name, k->prefix)) kind = k;
    // The backup prefix begins with the candidate prefix TVN_X14_, so backups would match
    // kCandidate and need this explicit exception. Import copies have no such exception and are
    // treated like other candidates.
    if (!kind || kept(dir) || text::startsWith(name, kImportBackupPrefix)) continue;
    if (!HvlProductionStorage::markerHolds(dir / std::string(kind->marker), kind->text)) continue;
    // The comparison is by address, which works because kind points at one of the three constants
    // above.
    if (kind == &kLedger && outboxExists) continue;
    if (kind == &kStage && holdsSnapshot(dir, committedEvidence)) continue;
    removeMarkedFolder(dir, kind->marker);
  }

  // Only the newest archive stays; its evidence goes first when an older one
  // is removed, so a cut-short removal never looks newest.
  std::sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return !a.first.has_value();
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  // Writing i + 1 < size avoids the unsigned underflow of size - 1 on an empty list. With three
  // archives, indexes 0 and 1 are removed and 2 stays; a single archive stays even without
  // evidence.
  for (size_t i = 0; i + 1 < archives.size(); ++i)
    removeMarkedFolder(workspace / archives[i].second, kActivationRootMarkerName,
                       {std::string(kActivationCompletedName), std::string(kActivationPendingName)});
}

}  // namespace hvl
