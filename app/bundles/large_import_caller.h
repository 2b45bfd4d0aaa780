#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "app/bundles/file_backed_import.h"
#include "app/bundles/import_preview.h"
#include "app/bundles/zip_import_workflow.h"
#include "app/sync/generation_swap.h"

namespace hvl {

class PlantStorage;

// An opened large-library import, kept by the caller between the review and
// its completion. Its folders are never removed by the system.
struct LargeImportJob {
  std::filesystem::path backupRoot;  // receives the pre-import copy
  std::filesystem::path importRoot;  // receives the imported generation
  FileImportPreview preview;
};

// The home screen's entry points of the large-library import: the archive is
// extracted beside the library and inspected on disk, never read into memory.
class LargeImportCaller {
 public:
  static constexpr const char* kUnavailable = "Disposable import caller unavailable";

  explicit LargeImportCaller(PlantStorage& storage) : _storage(storage) {}

  // Whether the library folder is the marked production library beside which
  // this road works; false on any failure.
  bool disposableImportCallerAvailable() const;
  // Checks the user's ZIP folder, creates the extraction root and the two
  // candidate roots, and extracts and inspects backup.zip.
  LargeImportJob openDisposableImportJob(const std::filesystem::path& zipFolder);
  // The review model of an opened job: every incoming entry the library
  // already holds is listed with its photograph counts.
  ImportPreview reviewDisposableImportJob(const LargeImportJob& job);

  // Prepares the approved import, asks `approval` (shown the prepared import,
  // true only when the user confirms) and activates the merged copy. Every
  // folder of the job stays, the pre-import backup among them.
  SwapRecoveryResult completeDisposableImportJob(const std::set<std::string>& approvedIds,
                                                 const std::function<bool(const PreparedImport&)>& approval,
                                                 const LargeImportJob& job);
  // The two halves of the completion around its approval, for a caller that
  // asks on another thread than it works on.
  PreparedImport _prepareCompletion(const std::set<std::string>& approvedIds, const LargeImportJob& job);
  SwapRecoveryResult _activateCompletion(const PreparedImport& prepared, const std::string& bindingSha256);

  // A new marked folder directly in the system temporary folder.
  std::filesystem::path _newImportRoot(std::string_view prefix, std::string_view markerName,
                                       std::string_view markerText);

 private:
  PlantStorage& _storage;
};

}  // namespace hvl
