#include "app/bundles/large_import_caller.h"

#include <algorithm>
#include <map>

#include "app/base/errors.h"
#include "app/bundles/import_activation.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/core/storage.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/token.h"
#include "app/publication/download_apply.h"
#include "app/sync/generation_swap.h"

namespace hvl {
namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view kCandidateMarker = "X14_CANDIDATE_ONLY.txt";
inline constexpr std::string_view kCandidateText = "TVN_X14_APPLICATION_CANDIDATE_ONLY_V1";

// The extraction roots and merged copies earlier imports left (all of them, or
// only those named), each only with its marker; pre-import backups stay.
// Never while an activation stands open.
void removeImportLeftovers(const fs::path& library, const std::vector<fs::path>& only = {}) {
  if (!platform::isAbsent(GenerationSwap::applicationTransactionRoot(library))) return;
  const fs::path workspace = platform::systemTemporaryFolder();
  for (const std::string& name : platform::listNames(workspace)) {
    const fs::path dir = workspace / name;
    if (!only.empty() && std::find(only.begin(), only.end(), dir) == only.end()) continue;
    std::string_view prefix, marker, text;
    if (name.starts_with(large_import::kExtractionPrefix)) {
      prefix = large_import::kExtractionPrefix;
      marker = large_import::kExtractionMarker;
      text = large_import::kExtractionText;
    } else if (name.starts_with(kImportCopyPrefix)) {
      prefix = kImportCopyPrefix;
      marker = kCandidateMarker;
      text = kCandidateText;
    } else {
      continue;
    }
    try {
      FileBackedImport::_importGuard(dir, prefix, marker, text);
      removeMarkedFolder(dir, marker);
    } catch (...) {
      // A folder that is not plainly ours, or will not go, is left.
    }
  }
}

}  // namespace

bool LargeImportCaller::disposableImportCallerAvailable() const {
  try {
    FileBackedImport::_importGuard(_storage.root(), large_import::kLibraryPrefix, large_import::kLibraryMarker,
                                   large_import::kLibraryText);
    return true;
  } catch (...) {
    return false;
  }
}

fs::path LargeImportCaller::_newImportRoot(std::string_view prefix, std::string_view markerName,
                                           std::string_view markerText) {
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  const fs::path folder = platform::systemTemporaryFolder() / (std::string(prefix) + newToken());
  platform::createDirectory(folder);
  FileBackedImport::_importDirectory(folder);
  platform::createExclusive(folder / markerName, std::string(markerText));
  return folder;
}

LargeImportJob LargeImportCaller::openDisposableImportJob(const fs::path& zipFolder) {
  // Nothing of an import is written while a publication batch is pending.
  _storage.requireWritable();
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  FileBackedImport::_importGuard(zipFolder, large_import::kZipPrefix, large_import::kZipMarker, large_import::kZipText);
  removeImportLeftovers(_storage.root());
  const fs::path extraction =
      _newImportRoot(large_import::kExtractionPrefix, large_import::kExtractionMarker, large_import::kExtractionText);
  LargeImportJob job;
  job.backupRoot = _newImportRoot(kImportBackupPrefix, kCandidateMarker, kCandidateText);
  job.importRoot = _newImportRoot(kImportCopyPrefix, kCandidateMarker, kCandidateText);
  job.preview = ZipImportWorkflow::inspectDisposableZipBackup(_storage, zipFolder, extraction);
  return job;
}

ImportPreview LargeImportCaller::reviewDisposableImportJob(const LargeImportJob& job) {
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  std::map<std::string, Plant> local;
  for (Plant& plant : _storage.allPlants(/*includeDeleted=*/true)) local.emplace(plant.id, std::move(plant));
  const std::vector<Photo> everyLocalPhoto = _storage.everyPhoto();
  std::map<std::string, PhotoById> localPhotos, incomingPhotos;
  for (const Photo& photo : everyLocalPhoto) localPhotos[photo.plant_id()].emplace(photo.id(), photo);
  for (const FileImportPhoto& photo : job.preview.photos)
    incomingPhotos[photo.photo.plant_id()].emplace(photo.photo.id(), photo.photo);
  // Layouts are compared only when the bundle carries one, as the bundle road does.
  std::map<std::string, PhotoPresentation> localLayout, incomingLayout;
  if (job.preview.presentation) {
    for (const PhotoPresentation& record : _storage.readPhotoPresentation(everyLocalPhoto))
      localLayout.emplace(record.photo_id, record);
    for (const PhotoPresentation& record : *job.preview.presentation) incomingLayout.emplace(record.photo_id, record);
  }
  auto layoutOf = [](const PhotoById& photos, const std::map<std::string, PhotoPresentation>& layout) {
    Presentations records;
    for (const auto& [id, photo] : photos)
      if (const auto found = layout.find(id); found != layout.end()) records.push_back(found->second);
    return records;
  };

  ImportPreview review;
  review.plants = job.preview.plants;
  for (const FileImportPhoto& photo : job.preview.photos) review.photos.push_back(photo.photo);
  for (const Plant& incoming : job.preview.plants) {
    const auto existing = local.find(incoming.id);
    if (existing == local.end()) {
      review.newPlants.push_back(incoming);
      continue;
    }
    const PhotoById& mine = localPhotos[incoming.id];
    const PhotoById& theirs = incomingPhotos[incoming.id];
    // A record identical in bundle and library is no change: the bundle road
    // does not list it either, and keeping the local record loses nothing.
    const bool sameLayout =
        !job.preview.presentation ||
        PhotoPresentationTransfer::sameLayout(layoutOf(mine, localLayout), layoutOf(theirs, incomingLayout));
    if (describeChanges(existing->second, incoming, mine, theirs).empty() && sameLayout) continue;
    PlantChange change{incoming.id, incoming.latin, describeChanges(existing->second, incoming, {}, {})};
    change.differences.push_back(
        {"Photograph records", std::to_string(mine.size()) + " existing photograph records",
         std::to_string(theirs.size()) + " incoming photograph records; existing records are retained by identity"});
    change.differences.push_back(
        {"Import approval", "Keep existing local record", "Merge approved incoming record and photographs"});
    review.changes.push_back(std::move(change));
  }
  review.newCount = int(review.newPlants.size());
  return review;
}

PreparedImport LargeImportCaller::_prepareCompletion(const std::set<std::string>& approvedIds,
                                                     const LargeImportJob& job) {
  _storage.requireWritable();
  needFormat(disposableImportCallerAvailable(), kUnavailable);
  return ZipImportWorkflow::prepareDisposableZipImport(_storage, job.backupRoot, job.importRoot, approvedIds,
                                                       job.preview);
}

SwapRecoveryResult LargeImportCaller::_activateCompletion(const PreparedImport& prepared,
                                                          const std::string& bindingSha256) {
  _storage.requireWritable();
  // Once the activation ran, successful or not, the extraction and the merged
  // copy served their purpose; the backup stays. Nothing is removed while a
  // transaction root stands.
  const auto removeCopies = [&] {
    removeImportLeftovers(_storage.root(), {platform::absoluteNormal(prepared.preview.root),
                                            platform::absoluteNormal(prepared.imported.directory.parent_path())});
  };
  // A refused binding is the caller's mistake: the prepared copies stay for
  // the right one. (The activation checks it again.)
  needFormat(ImportActivation::disposableImportBinding(prepared) == bindingSha256, "Approved import binding differs");
  // A bundle that adds and changes nothing leaves a copy equal to the live
  // generation: there is nothing to activate, and the library stands as it is.
  if (prepared.imported.candidateFingerprint == prepared.imported.sourceFingerprint) {
    removeCopies();
    return SwapRecoveryResult::baseline;
  }
  SwapRecoveryResult result = SwapRecoveryResult::baseline;
  try {
    result = ImportActivation::activateDisposablePreparedImport(
        _storage, bindingSha256, prepared.imported.candidateFingerprint, prepared.imported.sourceFingerprint, prepared);
  } catch (...) {
    try {
      removeCopies();
    } catch (...) {
      // The original failure is what the user must see.
    }
    throw;
  }
  removeCopies();
  return result;
}

SwapRecoveryResult LargeImportCaller::completeDisposableImportJob(
    const std::set<std::string>& approvedIds, const std::function<bool(const PreparedImport&)>& approval,
    const LargeImportJob& job) {
  const PreparedImport prepared = _prepareCompletion(approvedIds, job);
  const std::string binding = ImportActivation::disposableImportBinding(prepared);
  needFormat(approval && approval(prepared), "Prepared import activation was not approved");
  return _activateCompletion(prepared, binding);
}

}  // namespace hvl
