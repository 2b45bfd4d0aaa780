#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "app/bundles/file_backed_import.h"

namespace hvl {

class PlantStorage;

// A prepared large-library import: the reviewed preview, the pre-import copy
// of the live generation (source and candidate fingerprints equal) and the
// merged copy that activation will swap in.
struct PreparedImport {
  FileImportPreview preview;
  LibraryCandidate backup;
  LibraryCandidate imported;
  std::set<std::string> approvedIds;
};

// The archive check and extraction of the large-library import: the archive
// is never read into memory, the extraction program unpacks it in a child
// process under a time limit.
struct ZipImportWorkflow {
  static constexpr int64_t kMaxArchiveBytes = 18253611008;  // 17 GiB
  static constexpr const char* kArchiveName = "backup.zip";
  static constexpr const char* kCompletionLine = "X18C7_EXTRACTION_COMPLETE";

  // Checks the library root, the ZIP folder and the fresh extraction root,
  // then extracts the folder's backup.zip into the extraction root and checks
  // that the archive did not change meanwhile. FormatError with the road's
  // sentences on every refusal; files written before a refusal stay.
  static void _extractDisposableZipBackup(const std::filesystem::path& libraryRoot,
                                          const std::filesystem::path& zipFolder,
                                          const std::filesystem::path& extractionRoot);

  // Extracts the folder's backup.zip into the fresh extraction root, then
  // inspects what it holds against the store's library.
  static FileImportPreview inspectDisposableZipBackup(PlantStorage& storage, const std::filesystem::path& zipFolder,
                                                      const std::filesystem::path& extractionRoot);

  // The disk budget, the pre-import backup copy and the merged import copy,
  // each step checking that what an earlier one saw has not changed.
  static PreparedImport prepareDisposableZipImport(PlantStorage& storage, const std::filesystem::path& backupRoot,
                                                   const std::filesystem::path& importRoot,
                                                   const std::set<std::string>& approvedIds,
                                                   const FileImportPreview& preview);

  // Runs the extraction program on one archive and one output root: exit code
  // 0 and the completion line, else "ZIP extraction rejected: " with its
  // error text; killed at 120 s plus 60 s per GiB of archive.
  static void _runExtraction(const std::filesystem::path& archive, const std::filesystem::path& output,
                             int64_t archiveBytes);

  // The time limit for an archive of this size.
  static std::chrono::milliseconds extractionTimeLimit(int64_t archiveBytes);

  // Tests name the program (default: hvl-zip-extract beside the executable)
  // and shorten the time limit; none restores the default.
  static void setExtractorForTesting(std::optional<std::filesystem::path> program);
  static void setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit);
};

}  // namespace hvl
