/*
 * Runs a large-library import as a sequence of steps beside a marked library: open a job, review
 * it, prepare the merged copy, activate it. Opening sweeps old leftovers, creates three marked
 * folders in the system temporary folder and has the archive extracted and inspected. The
 * resulting job carries those paths and the preview into the later steps, so it must be kept until
 * completion. Opening, reviewing and preparing each check the library's marker again instead of
 * relying on an earlier answer. After activation the extraction and the merged copy are removed,
 * while the backup remains.
 */
#include "app/bundles/x18c9_import_caller.h"

#include <algorithm>
#include <map>

#include "app/base/errors.h"
#include "app/bundles/r19_x18c7_zip_workflow.h"
#include "app/bundles/x18c8_import_activation.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/x21b3_download_apply.h"
#include "app/sync/r19_disposable_atomic_swap.h"

namespace hvl {
namespace fs = std::filesystem;

namespace {

// Both the backup folder and the merged copy carry this marker, so the marker cannot tell them
// apart; the folder's name prefix decides which of them a sweep may take.
inline constexpr std::string_view kCandidateMarker = "X14_CANDIDATE_ONLY.txt";
inline constexpr std::string_view kCandidateText = "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1";

// The extraction roots and merged copies earlier imports left (all of them, or
// only those named), each only with its marker; pre-import backups stay.
// Never while an activation stands open.
void removeImportLeftovers(const fs::path& library, const std::vector<fs::path>& only = {}) {
  if (!platform::isAbsent(R19DisposableAtomicSwap::applicationTransactionRoot(library))) return;
  const fs::path workspace = platform::systemTemporaryFolder();
  for (const std::string& name : platform::listNames(workspace)) {
    const fs::path dir = workspace / name;
    // Paths are compared as written, not resolved on disk, so callers naming folders pass them in
    // absolute, normalized form. An empty list means no restriction.
    if (!only.empty() && std::find(only.begin(), only.end(), dir) == only.end()) continue;
    std::string_view prefix, marker, text;
    if (name.starts_with(x18c6::kExtractionPrefix)) {
      prefix = x18c6::kExtractionPrefix;
      marker = x18c6::kExtractionMarker;
      text = x18c6::kExtractionText;
    } else if (name.starts_with(kImportCopyPrefix)) {
      prefix = kImportCopyPrefix;
      marker = kCandidateMarker;
      text = kCandidateText;
    } else {
      // Other names in the shared temporary folder, the pre-import backups among them, are skipped
      // before anything is checked or removed.
      continue;
    }
    try {
      // The guard must come first: it throws when prefix, marker or text do not fit, and the
      // removal is then never reached. Catching inside the loop lets one stubborn folder be left
      // without ending the sweep.
      X18C6FileBackedImport::_x18c6Guard(dir, prefix, marker, text);
      removeMarkedFolder(dir, marker);
    } catch (...) {
      // A folder that is not plainly ours, or will not go, is left.
    }
  }
}

}  // namespace

// Turns the guard's exception into a plain answer, so the same check can serve as a question for
// the UI and as the precondition of the steps below.
bool X18C9ImportCaller::disposableImportCallerAvailable() const {
  try {
    X18C6FileBackedImport::_x18c6Guard(_storage.root(), x18c6::kLibraryPrefix, x18c6::kLibraryMarker,
                                       x18c6::kLibraryText);
    return true;
  } catch (...) {
    return false;
  }
}

// A fresh token in the name keeps imports from sharing a folder. The marker is written last, after
// the new directory has been checked; if a step before it fails, the folder stays unmarked and
// later sweeps leave it alone.
fs::path X18C9ImportCaller::_newImportRoot(std::string_view prefix, std::string_view markerName,
                                           std::string_view markerText) {
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  const fs::path folder = platform::systemTemporaryFolder() / (std::string(prefix) + newToken());
  platform::createDirectory(folder);
  X18C6FileBackedImport::_x18c6Directory(folder);
  platform::createExclusive(folder / markerName, std::string(markerText));
  return folder;
}

X18C9ImportJob X18C9ImportCaller::openDisposableImportJob(const fs::path& zipFolder) {
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  X18C6FileBackedImport::_x18c6Guard(zipFolder, x18c6::kZipPrefix, x18c6::kZipMarker, x18c6::kZipText);
  // Has to run before the new roots are created: called without a list, it would take this job's
  // own extraction and import folders as leftovers.
  removeImportLeftovers(_storage.root());
  const fs::path extraction =
      _newImportRoot(x18c6::kExtractionPrefix, x18c6::kExtractionMarker, x18c6::kExtractionText);
  X18C9ImportJob job;
  job.backupRoot = _newImportRoot(kImportBackupPrefix, kCandidateMarker, kCandidateText);
  job.importRoot = _newImportRoot(kImportCopyPrefix, kCandidateMarker, kCandidateText);
  // If extraction or inspection throws, no job is returned, and the marked extraction and import
  // folders wait for the sweep of the next opening.
  job.preview = X18C7ZipWorkflow::inspectDisposableZipBackup(_storage, zipFolder, extraction);
  return job;
}

ImportPreview X18C9ImportCaller::reviewDisposableImportJob(const X18C9ImportJob& job) {
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  std::map<std::string, Plant> local;
  // Deleted plants are included so that an incoming record with the id of a locally deleted one is
  // reviewed as a change, not announced as new.
  for (Plant& plant : _storage.allPlants(/*includeDeleted=*/true)) local.emplace(plant.id, std::move(plant));
  std::map<std::string, size_t> localPhotos, incomingPhotos;
  for (const Photo& photo : _storage.everyPhoto()) ++localPhotos[photo.plant_id()];
  for (const X18C6ImportPhoto& photo : job.preview.photos) ++incomingPhotos[photo.photo.plant_id()];

  ImportPreview review;
  review.plants = job.preview.plants;
  for (const X18C6ImportPhoto& photo : job.preview.photos) review.photos.push_back(photo.photo);
  for (const Plant& incoming : job.preview.plants) {
    const auto existing = local.find(incoming.id);
    if (existing == local.end()) {
      review.newPlants.push_back(incoming);
      continue;
    }
    // A change is recorded even when describeChanges finds no difference, since the two entries
    // added below are unconditional. The user thus decides on every record the library already
    // holds. A plant without photographs reads as 0, because operator[] creates a missing count
    // with that value.
    PlantChange change{incoming.id, incoming.latin, describeChanges(existing->second, incoming, {}, {})};
    change.differences.push_back({"Photograph records",
                                  std::to_string(localPhotos[incoming.id]) + " existing photograph records",
                                  std::to_string(incomingPhotos[incoming.id]) +
                                      " incoming photograph records; existing records are retained by identity"});
    change.differences.push_back(
        {"Import approval", "Keep existing local record", "Merge approved incoming record and photographs"});
    review.changes.push_back(std::move(change));
  }
  review.newCount = int(review.newPlants.size());
  return review;
}

X18C7PreparedImport X18C9ImportCaller::_prepareCompletion(const std::set<std::string>& approvedIds,
                                                          const X18C9ImportJob& job) {
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  return X18C7ZipWorkflow::prepareDisposableZipImport(_storage, job.backupRoot, job.importRoot, approvedIds,
                                                      job.preview);
}

// The binding must be the one computed from this same prepared import. If activation throws, the
// cleanup below is not reached and the folders stay in place.
R19RecoveryResult X18C9ImportCaller::_activateCompletion(const X18C7PreparedImport& prepared,
                                                         const std::string& bindingSha256) {
  const R19RecoveryResult result = X18C8ImportActivation::activateDisposablePreparedImport(
      _storage, bindingSha256, prepared.imported.candidateFingerprint, prepared.imported.sourceFingerprint, prepared);
  // The extraction and the merged copy served their purpose; the backup stays.
  removeImportLeftovers(_storage.root(), {platform::absoluteNormal(prepared.preview.root),
                                          platform::absoluteNormal(prepared.imported.directory.parent_path())});
  return result;
}

R19RecoveryResult X18C9ImportCaller::completeDisposableImportJob(
    const std::set<std::string>& approvedIds, const std::function<bool(const X18C7PreparedImport&)>& approval,
    const X18C9ImportJob& job) {
  const X18C7PreparedImport prepared = _prepareCompletion(approvedIds, job);
  // The binding is taken before approval is asked, so activation receives the value belonging to
  // the state the user was shown, not one computed afterwards.
  const std::string binding = X18C8ImportActivation::disposableImportBinding(prepared);
  // A missing approval function counts as a refusal. The library has not been activated at this
  // point; the prepared folders are left for a later sweep.
  needFormat(approval && approval(prepared), "Prepared import activation was not approved");
  return _activateCompletion(prepared, binding);
}

}  // namespace hvl
