#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/photo_presentation.h"
#include "app/core/plant.h"
#include "app/sync/library_candidate.h"

namespace hvl {

class PlantStorage;

// One incoming photograph: its record and the extracted file it names.
struct FileImportPhoto {
  Photo photo;
  std::filesystem::path file;
  int64_t bytes = 0;
  std::string sha256;
};

// One inspection of an extraction root, taken as a snapshot: the later steps
// inspect again and refuse when anything here changed.
struct FileImportPreview {
  std::filesystem::path root;
  std::string manifestSha256;
  std::string inspectionFingerprint;  // of the live library when the inspection began
  std::vector<Plant> plants;          // manifest order, deleted entries included
  std::vector<FileImportPhoto> photos;
  int64_t mediaBytes = 0;
  std::vector<std::string> overwriteIds;  // incoming ids the library already holds, manifest order
  std::optional<Presentations> presentation;
};

// The guards of the folders and files of the large-library import. Every
// refusal is a FormatError with a fixed sentence.
struct FileBackedImport {
  // A directory, read without following links, whose resolved path is its own;
  // else "Import directory missing or linked".
  static void _importDirectory(const std::filesystem::path& folder);
  // The same for a plain file; else "Import file missing or linked".
  static void _importFile(const std::filesystem::path& file);
  // A folder directly in the system temporary folder on the system drive,
  // named with the prefix, holding the marker file with exactly the marker
  // text (trimmed, at most 1024 bytes).
  static void _importGuard(const std::filesystem::path& folder, std::string_view prefix, std::string_view markerName,
                           std::string_view markerText);
  // SHA-256 of a guarded file, read as a stream (lowercase hex).
  static std::string _importHash(const std::filesystem::path& file);

  static constexpr uint64_t kMaxManifestBytes = 134217728;  // 128 MiB
  static constexpr uint64_t kMaxPhotoBytes = 52428800;      // 50 MiB
  static constexpr uint64_t kMaxMediaBytes = 17179869184;   // 16 GiB
  // What the parsed manifest may take in memory, by the JSON reader's estimate.
  static constexpr uint64_t kMaxManifestMemory = 134217728;
  static constexpr size_t kMaxPlants = 30000;
  static constexpr size_t kMaxPhotos = 200000;

  // Checks the extracted manifest and photographs on disk against the road's
  // limits and the live library, reading each photograph once as a stream.
  // Writes nothing; FormatError with the road's sentences on every refusal.
  static FileImportPreview inspectDisposableFileBackup(PlantStorage& storage,
                                                       const std::filesystem::path& extractionRoot);

  // Inspects again, copies the live generation into importRoot/candidate and
  // merges into that copy, in one transaction, the new entries, the approved
  // overwrites, their photographs and presentation. The live library is only
  // suspended for the copy. Returns the merged copy, fingerprinted afresh.
  static LibraryCandidate prepareDisposableFileImport(PlantStorage& storage, const std::filesystem::path& importRoot,
                                                      const std::set<std::string>& approvedIds,
                                                      const FileImportPreview& preview);
  // Free bytes of the volume that holds the workspace.
  static int64_t _importAvailableSpace();
  // Bytes of the live generation: plants.sqlite, its sidecars and photos/.
  static int64_t _importExistingBytes(PlantStorage& storage);
  // The inspection taken again must show the same bundle, library and media;
  // else `changed` (manifest, library, counts) or `mediaChanged` (a photo).
  static FileImportPreview _reinspect(PlantStorage& storage, const FileImportPreview& approved, const char* changed,
                                      const char* mediaChanged);
};

// The folders of the road and their markers.
namespace large_import {
inline constexpr std::string_view kLibraryPrefix = "TVN_X12_";
inline constexpr std::string_view kLibraryMarker = "X12_DISPOSABLE_ONLY.txt";
inline constexpr std::string_view kLibraryText = "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1";
inline constexpr std::string_view kZipPrefix = "TVN_X18C7_";
inline constexpr std::string_view kZipMarker = "X18C7_ZIP_ONLY.txt";
inline constexpr std::string_view kZipText = "TVN_X18C7_DISPOSABLE_ZIP_V1";
inline constexpr std::string_view kExtractionPrefix = "TVN_X18C6_";
inline constexpr std::string_view kExtractionMarker = "X18C6_IMPORT_ONLY.txt";
inline constexpr std::string_view kExtractionText = "TVN_X18C6_DISPOSABLE_FILE_IMPORT_V1";
}  // namespace large_import

}  // namespace hvl
