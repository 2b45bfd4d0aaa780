#pragma once

#include <filesystem>
#include <string_view>

#include "app/bundles/import_preview.h"
#include "app/bundles/r19_x18c6_file_import.h"

namespace hvl {

class PlantStorage;

// An opened large-library import, kept by the caller between the review and
// its completion. Its folders are never removed by the system.
struct X18C9ImportJob {
  std::filesystem::path backupRoot;  // receives the pre-import copy
  std::filesystem::path importRoot;  // receives the imported generation
  X18C6FileImportPreview preview;
};

// The home screen's entry points of the large-library import: the archive is
// extracted beside the library and inspected on disk, never read into memory.
class X18C9ImportCaller {
 public:
  static constexpr const char* kUnavailable = "Disposable import caller unavailable";

  explicit X18C9ImportCaller(PlantStorage& storage) : _storage(storage) {}

  // Whether the library folder is the marked production library beside which
  // this road works; false on any failure.
  bool disposableImportCallerAvailable() const;
  // Checks the user's ZIP folder, creates the extraction root and the two
  // candidate roots, and extracts and inspects backup.zip.
  X18C9ImportJob openDisposableImportJob(const std::filesystem::path& zipFolder);
  // The review model of an opened job: every incoming entry the library
  // already holds is listed with its photograph counts.
  ImportPreview reviewDisposableImportJob(const X18C9ImportJob& job);

  // A new marked folder directly in the system temporary folder.
  std::filesystem::path _newImportRoot(std::string_view prefix, std::string_view markerName,
                                       std::string_view markerText);

 private:
  PlantStorage& _storage;
};

}  // namespace hvl
